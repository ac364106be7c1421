#pragma once

#include "networkjobs/simplefilejob.h"

namespace TBK {

/// Deletes one resource on the server (WebDAV DELETE).
class VEDURAZER_EXPORT DeleteJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    explicit DeleteJob(const AccountPtr &account, const QUrl &url, QObject *parent = nullptr);

    void start() override;

    /// Lock token of an end-to-end-encrypted folder, sent as "e2e-token".
    void setFolderToken(const QByteArray &folderToken);

    /// Removes the resource only while its ETag is still `etag` (as discovery keeps it,
    /// without quotes): sent as "If-Match", so the server answers 412 instead of removing
    /// a version nobody has seen. An empty ETag sends no condition.
    void setIfMatch(const QByteArray &etag);

private:
    QUrl _absoluteUrl;
    QByteArray _e2eFolderToken;
    QByteArray _ifMatch;
};

} // namespace TBK
