#pragma once

#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/lscolxmlparser.h"

namespace TBK {

/// Lists one collection with a PROPFIND of depth 1, entry by entry.
class VEDURAZER_EXPORT LsColJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LsColJob(const AccountPtr &account, const QString &path);
    explicit LsColJob(const AccountPtr &account, const QUrl &url);

    void start() override;

    /// Filled while the reply is parsed: file id and size per entry path.
    QHash<QString, ExtraFolderInfo> folderInfos;

    /// Names are bare DAV names ("getetag") or a namespace URI, ":" and a name.
    void setProperties(const QList<QByteArray> &properties);
    QList<QByteArray> properties() const;

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();

private slots:
    bool finished() override;

private:
    QList<QByteArray> _properties;
    QUrl _url;
};

} // namespace TBK
