#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

namespace TBK {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

/// A request as the handlers see it, once its body has arrived.
struct DevServerRequest
{
    QByteArray method;
    QByteArray target; // as sent
    QString path; // decoded, starts with "/"
    QStringList segments; // decoded path segments, none of them empty, "." or ".."
    bool trailingSlash = false;
    QUrlQuery query;
    HeaderList headers;
    QByteArray body; // bodies kept in memory (XML, JSON)
    QString bodyFile; // bodies streamed to a file (uploads)
    qint64 bodySize = 0;
    QString user; // authenticated user, empty when none
    QByteArray appPasswordId; // names the app password the user logged in with; empty for the password

    QByteArray header(const char *name) const
    {
        for (const auto &h : headers)
            if (qstricmp(h.first.constData(), name) == 0)
                return h.second;
        return QByteArray();
    }
    bool hasHeader(const char *name) const
    {
        for (const auto &h : headers)
            if (qstricmp(h.first.constData(), name) == 0)
                return true;
        return false;
    }
};

/// An answer: a status, headers and a body from memory or from an open file.
struct DevServerReply
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    int fd = -1; // owned by the reply once set
    qint64 offset = 0;
    qint64 length = 0;

    void addHeader(const QByteArray &name, const QByteArray &value) { headers.append({name, value}); }

    /// A WebDAV error document naming an exception class, as clients parse it.
    static DevServerReply error(int status, const QByteArray &exception, const QString &message);
    static DevServerReply json(int status, const QByteArray &compactJson);
};

/// Splits a percent-encoded request path into decoded segments. Refuses "." and ".."
/// segments, encoded slashes and NUL bytes, so a decoded path always means what it shows.
bool splitRequestPath(const QByteArray &rawPath, QStringList *segments, bool *trailingSlash);

/// XML text escaping for element content and attribute values.
QByteArray xmlEscape(const QString &text);

} // namespace TBK
