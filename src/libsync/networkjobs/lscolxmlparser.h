#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>

class QNetworkReply;

namespace TBK {

/// File id and size of one listed entry; size -1 when the server gave none.
struct ExtraFolderInfo
{
    QByteArray fileId;
    qint64 size = -1;
};

/// Reads a WebDAV multistatus listing and reports it entry by entry.
class VEDURAZER_EXPORT LsColXMLParser : public QObject
{
    Q_OBJECT
public:
    explicit LsColXMLParser();

    /// Returns true when the body was read completely and held a multistatus.
    bool parse(const QByteArray &xml, QHash<QString, ExtraFolderInfo> *fileInfo, const QString &expectedPath);

signals:
    void directoryListingSubfolders(const QStringList &items);
    void directoryListingIterated(const QString &name, const QMap<QString, QString> &properties);
    void finishedWithError(QNetworkReply *reply);
    void finishedWithoutError();
};

} // namespace TBK
