#pragma once

#include "devserverexchange.h"
#include "devserverstore.h"

#include <functional>
#include <optional>

namespace TBK {

/// The WebDAV side of the development server: answers the requests under a user's file
/// root (/remote.php/dav/files/<user>/) from the store.
class DavHandler
{
public:
    explicit DavHandler(DevServerStore &store);
    /// The server's URL ending in "/", for links to files. Set before requests arrive.
    void setBaseUrl(const QByteArray &baseUrl);
    /// How lock owners are named in lock properties. Set before requests arrive.
    void setDisplayNames(std::function<QString(const QString &user)> displayName);
    /// Tells which folders carry the encrypted flag. Set before requests arrive.
    void setEncryptedCheck(std::function<bool(qint64 fileId)> isEncrypted);
    /// The tags and system tags of a file, for the tag properties. Set before requests arrive.
    void setFileTags(std::function<QPair<QStringList, QStringList>(qint64 fileId)> fileTags);

    /// Puts an uploaded file (a plain PUT or an assembled chunked upload) at `relPath`:
    /// checks name, locks and `ifMatch`, takes checksum and modification time from the
    /// request's headers and answers as a PUT does.
    DevServerReply storeUpload(const DevServerRequest &request, const QString &user, const QString &relPath,
        const QString &tmpFile, const std::optional<QByteArray> &ifMatch);
    /// One file of `storeUploads`: `request` carries its headers as a PUT's would.
    struct PendingUpload
    {
        DevServerRequest request;
        QString relPath;
        QString tmpFile;
        std::optional<QByteArray> ifMatch;
    };
    /// Stores several uploads as `storeUpload` does each, in one change of the store (one
    /// transaction, one change notification); one answer per upload, in order. A file
    /// that fails leaves its temporary file for the caller and does not keep the others
    /// from being stored. `items`, when given, gets the stored item of each upload that succeeded.
    QVector<DevServerReply> storeUploads(
        const QString &user, const QVector<PendingUpload> &uploads, QVector<DavItem> *items = nullptr);
    /// The path in `user`'s tree that the request's Destination header names, or the
    /// error to answer.
    static bool destination(
        const DevServerRequest &request, const QString &user, QString *destPath, DevServerReply *error);
    /// The 423 answer for a change of `relPath` (or of something below it) that a lock of
    /// somebody else forbids.
    std::optional<DevServerReply> lockedFor(const QString &user, const QString &relPath);
    /// Takes or changes a lock as `lock.owner` would with LOCK; the answer tells how it went.
    DevServerReply lock(const QString &user, const QString &relPath, FileLock lock);
    DevServerReply unlock(const QString &user, const QString &relPath, const QString &requester);

    /// Answers an authenticated request for `relPath` in `user`'s tree.
    DevServerReply handle(const DevServerRequest &request, const QString &user, const QString &relPath);

    /// The URL path under which a user's files are served, ending in "/" (percent-encoded).
    static QByteArray userRoot(const QString &user);
    /// Maps a decoded path to a user and a path in that user's tree.
    static bool resolve(const QStringList &segments, QString *user, QString *relPath);
    /// Checksum of a file's content in the text form clients use ("" for an unknown type).
    static QByteArray computeChecksum(int fd, const QByteArray &type);
    /// An HTTP date (RFC 1123) for a time in seconds since the epoch.
    static QByteArray httpDate(qint64 secs);
    /// The latest time an HTTP date can show (the last second of the year 9999).
    static constexpr qint64 latestHttpDate = 253402300799LL;

private:
    DevServerReply options();
    DevServerReply propfind(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply proppatch(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply get(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply put(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply mkcol(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply remove(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply transfer(const DevServerRequest &request, const QString &user, const QString &relPath, bool move);
    DevServerReply patch(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply lockRequest(const DevServerRequest &request, const QString &user, const QString &relPath);
    DevServerReply lockReply(int status, const std::optional<FileLock> &lock, const QByteArray &etag);

    struct WantedProp;
    // What one PROPFIND answer needs for each of its entries.
    struct Listing
    {
        int mode = 0;
        QVector<WantedProp> props;
        QByteArray root; // the user's root, percent-encoded
        QByteArray ownerId; // escaped
        QByteArray linkBase; // private links, escaped
        mutable QByteArray found, missing, value; // scratch space, reused for every entry
    };
    void appendResponse(QByteArray &out, const Listing &listing, const ListingEntry &entry);
    bool liveProperty(const Listing &listing, const ListingEntry &entry, int prop, QByteArray *value);
    void itemHeaders(DevServerReply &reply, const DavItem &item);

    DevServerStore &_store;
    QByteArray _baseUrl;
    std::function<QString(const QString &)> _displayName;
    std::function<bool(qint64)> _isEncrypted;
    std::function<QPair<QStringList, QStringList>(qint64)> _fileTags;
};

} // namespace TBK
