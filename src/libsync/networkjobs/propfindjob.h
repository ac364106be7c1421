#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QVariantMap>

class QDomDocument;

namespace TBK {

/// Reads chosen properties of one resource (PROPFIND, depth 0).
class VEDURAZER_EXPORT PropfindJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit PropfindJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void start() override;

    /// Names are bare DAV names ("getetag") or a namespace URI, ":" and a name.
    void setProperties(const QList<QByteArray> &properties);
    QList<QByteArray> properties() const;

    static QVariantMap processPropfindDomDocument(const QDomDocument &domDocument);
    static QStringList processTagsInPropfindDomDocument(const QDomDocument &domDocument);
    static QList<QVariant> processSystemTagsInPropfindDomDocument(const QDomDocument &domDocument);

signals:
    void result(const QVariantMap &values);
    void finishedWithError(QNetworkReply *reply = nullptr);

private slots:
    bool finished() override;

private:
    QList<QByteArray> _properties;
};

} // namespace TBK

#include <functional>

namespace TBK {

/// Finds the link under which the web interface shows a file and hands it to
/// @p callback exactly once (unless @p target is destroyed first).
VEDURAZER_EXPORT void fetchPrivateLinkUrl(const AccountPtr &account, const QString &remotePath,
    const QByteArray &numericFileId, QObject *target, const std::function<void(const QString &url)> &callback);

} // namespace TBK
