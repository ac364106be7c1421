#pragma once

#include "devserverexchange.h"
#include "devserverstore.h"

#include <QMutex>
#include <QUrl>
#include <QVector>

namespace TBK {

/// The sharing calls the client's context menu needs (list a file's shares, create a
/// public link share), file previews and the token check of edit-locally links. Thread-safe; the server owns one.
class ShareHandler
{
public:
    explicit ShareHandler(DevServerStore &store)
        : _store(store)
    { }

    static bool matchesShares(const DevServerRequest &request);
    static bool matchesPreview(const DevServerRequest &request);
    static bool matchesOpenLocalEditor(const DevServerRequest &request);

    DevServerReply shares(const DevServerRequest &request, const QUrl &baseUrl);
    DevServerReply preview(const DevServerRequest &request);
    /// 200 for a token issued for the user and path, 403 otherwise.
    DevServerReply openLocalEditor(const DevServerRequest &request);
    void addEditLocallyToken(const QString &user, const QString &path, const QString &token);

    /// The preview image the server makes for a file id and size (PNG).
    static QByteArray previewImage(qint64 fileId, int width, int height);

    /// Whether link shares need a password (a create without one is refused).
    void setEnforcePassword(bool on);
    int shareCount() const;

private:
    struct Share
    {
        int id = 0;
        QString owner;
        QString path; // with a leading "/"
        int shareType = 3;
        QString label;
        QString token;
        int permissions = 1;
    };

    DevServerStore &_store;
    mutable QMutex _mutex;
    QVector<Share> _shares;
    QVector<QStringList> _editTokens; // user, path with leading "/", token
    int _nextId = 1;
    bool _enforcePassword = false;
};

} // namespace TBK
