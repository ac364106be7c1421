/*
 * Starts a development server process, changes and lists alice's files on it over HTTP, and reads
 * local folders and the server's content into the same kind of path-to-content map, so that a test
 * can compare the two. DevServerProcess has to be started before a ServerClient sends anything,
 * because requests take the base URL and admin token from it by reference; it also has to outlive
 * the client. Admin requests carry that token, while WebDAV requests log in with alice's password.
 * Requests are waited for in a nested event loop, so calls return with the answer at hand.
 */
#pragma once
// End-to-end fixtures of the command-line client: the development server as a process,
// its admin interface, a WebDAV view of a user's tree, local trees, and runs of the
// real dravik_drivecmd program.

#include "davnamespaces.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslError>
#include <QTimer>
#include <QXmlStreamReader>

namespace DriveCmdTest {

/// A tree as path -> content; folders end in "/" and have empty content.
using Tree = QMap<QString, QByteArray>;

// Looks at the whole path, so a file inside a folder with such a name counts as well:
// "a_conflict-1/b.txt" is one.
inline bool isConflictCopy(const QString &path)
{
    return path.contains(QLatin1String("(conflicted copy")) || path.contains(QLatin1String("_conflict-"));
}

/// Files the client keeps for itself in the folder: the journal and transfer leftovers.
inline bool isClientFile(const QString &path)
{
    // Only the last segment is tested. A path ending in "/" would give an empty name and never
    // match, which is why userFiles() cuts the slash off first.
    const QString name = path.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1String(".sync_")) || name.startsWith(QLatin1String("._sync_")) ||
        name.contains(QLatin1String(".~"));
}

/// A tree without conflict copies and the client's own files.
inline Tree userFiles(const Tree &tree)
{
    Tree out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QString path = it.key().endsWith(QLatin1Char('/')) ? it.key().chopped(1) : it.key();
        // The tests use the shortened path, but the entry keeps its original key, so folders stay
        // marked by their "/".
        if (!isConflictCopy(path) && !isClientFile(path))
            out.insert(it.key(), it.value());
    }
    return out;
}

// Walks the folder with hidden and system entries included, and keys everything relative to root.
// A link to a folder is not descended into; it is entered like a file.
inline Tree readLocalTree(const QString &root)
{
    Tree tree;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(root).relativeFilePath(path);
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink()) {
            tree.insert(rel + QLatin1Char('/'), QByteArray());
        } else {
            // A file that cannot be opened keeps its entry with a marker as content, so a
            // comparison shows a difference instead of silently lacking the path.
            QFile f(path);
            tree.insert(rel, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
        }
    }
    return tree;
}

/// A short description of how two trees differ, for failure messages.
inline QString treeDiff(const Tree &a, const Tree &b)
{
    QStringList lines;
    // This pass finds missing and changed entries. Contents are compared, not sizes, so "differs:
    // a.txt (3 vs 3 bytes)" is possible.
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (!b.contains(it.key()))
            lines << QStringLiteral("only in first: ") + it.key();
        else if (b.value(it.key()) != it.value())
            lines << QStringLiteral("differs: %1 (%2 vs %3 bytes)")
                         .arg(it.key())
                         .arg(it.value().size())
                         .arg(b.value(it.key()).size());
    }
    // Common paths were compared above, so only the ones missing from the first tree are left.
    // Equal trees end with an empty string.
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        if (!a.contains(it.key()))
            lines << QStringLiteral("only in second: ") + it.key();
    }
    return lines.join(QLatin1String("; "));
}

/// Deterministic content of a given size for large-file cases.
inline QByteArray patternContent(qint64 size, int seed)
{
    // Builds a 64 KiB block from a chain of SHA-256 digests that starts at the seed (2048 digests
    // of 32 bytes), then repeats it. A size of 150000 is two whole blocks and 18928 bytes of a
    // third. The same seed and size give the same bytes on every run.
    QByteArray block;
    QByteArray h = QByteArray::number(seed);
    while (block.size() < 64 * 1024) {
        h = QCryptographicHash::hash(h, QCryptographicHash::Sha256);
        block += h;
    }
    QByteArray out;
    out.reserve(int(size));
    while (out.size() < size)
        out += block.left(int(qMin<qint64>(block.size(), size - out.size())));
    return out;
}

/// The development server as its own process on loopback.
class DevServerProcess
{
public:
    ~DevServerProcess() { stop(); }

    // Port 0 lets the system choose a free port, so the real address is known only from the
    // "listening on" text the server prints; start() returns true once that has been read.
    bool start(const QString &program, const QString &dataDir, const QStringList &extra, QString *error)
    {
        _token = QByteArray::number(quint64(QDateTime::currentMSecsSinceEpoch()), 16) + "admin";
        // With both channels merged, the announcement is found on either one, and the error text
        // below includes what the server wrote to its error output.
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir,
            QStringLiteral("--user"), QStringLiteral("alice:secret"), QStringLiteral("--admin-token"),
            QString::fromLatin1(_token)};
        args += extra;
        _process.start(program, args);
        if (!_process.waitForStarted(10000)) {
            *error = _process.errorString();
            return false;
        }
        static const QRegularExpression listening(QStringLiteral("listening on (\\S+)"));
        QByteArray output;
        // The ten seconds apply to each wait for output, not to the whole start. The loop gives up
        // when the process ends or stays silent that long.
        while (_process.state() == QProcess::Running && _process.waitForReadyRead(10000)) {
            output += _process.readAll();
            const auto match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                _url = QUrl(match.captured(1));
                // The request builders append paths that begin with "/", so a slash kept here
                // would produce "//remote.php".
                if (_url.path().endsWith(QLatin1Char('/')))
                    _url.setPath(_url.path().chopped(1));
                return true;
            }
        }
        *error = QStringLiteral("the development server did not start: ") + QString::fromUtf8(output);
        return false;
    }

    // Asks the process to end, kills it after ten seconds, and waits again so that it is gone on
    // return. Does nothing when it is not running, so the destructor may follow an explicit
    // stop().
    void stop()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(10000))
                _process.kill();
            _process.waitForFinished(10000);
        }
    }

    /// The base URL, without a trailing "/".
    QUrl url() const { return _url; }
    QByteArray token() const { return _token; }

private:
    QProcess _process;
    QUrl _url;
    QByteArray _token;
};

struct HttpResult
{
    // Stays 0 when no response status arrived, as with a refused connection. A request cut off by
    // the time-out in send() may still show NoError, so the status is what tells success.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

/// Requests to the server as an admin or as alice, one at a time, waited for.
class ServerClient
{
public:
    ServerClient(const DevServerProcess &server, const QString &password)
        : _server(server)
        , _password(password)
    {
        // The test's own requests accept the server's self-signed certificate.
        QObject::connect(&_nam, &QNetworkAccessManager::sslErrors, &_nam,
            [](QNetworkReply *reply, const QList<QSslError> &) { reply->ignoreSslErrors(); });
    }

    HttpResult admin(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray())
    {
        QUrl url = _server.url();
        // QUrl::setPath() would encode a "?" as part of the path, so the query is split off first:
        // "files/alice/a.txt?mtime=5" becomes the path up to "a.txt" and the query "mtime=5".
        const int q = path.indexOf(QLatin1Char('?'));
        url.setPath(url.path() + QStringLiteral("/_devserver/") + (q < 0 ? path : path.left(q)));
        if (q >= 0)
            url.setQuery(path.mid(q + 1));
        QNetworkRequest req(url);
        req.setRawHeader("X-Devserver-Token", _server.token());
        if (body.startsWith('{'))
            req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return send(req, verb, body);
    }

    // The path is relative to alice's root and has no leading "/"; an empty one means the root
    // itself.
    HttpResult dav(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(),
        const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        QUrl url = _server.url();
        url.setPath(url.path() + QStringLiteral("/remote.php/dav/files/alice/") + path);
        QNetworkRequest req(url);
        req.setRawHeader("Authorization", "Basic " + (QStringLiteral("alice:") + _password).toUtf8().toBase64());
        // Set after the login header, so a caller can replace that one too by passing its own
        // "Authorization".
        for (const auto &h : headers)
            req.setRawHeader(h.first, h.second);
        return send(req, verb, body);
    }

    // Changes made on the server as another client would make them.
    bool put(const QString &path, const QByteArray &content, qint64 mtime)
    {
        return admin("PUT", QStringLiteral("files/alice/%1?mtime=%2").arg(path).arg(mtime), content).status == 200;
    }
    bool mkdir(const QString &path) { return admin("MKCOL", QStringLiteral("files/alice/") + path).status == 200; }
    bool remove(const QString &path) { return admin("DELETE", QStringLiteral("files/alice/") + path).status == 200; }
    bool move(const QString &from, const QString &to)
    {
        // The target travels inside the query, where a bare "&" would end the value: "a&b" is sent
        // as "a%26b". Passing both names in one arg() call keeps a "%2" in the first from being
        // taken as the second placeholder.
        return admin("MOVE",
                   QStringLiteral("files/alice/%1?to=%2").arg(from, QString::fromUtf8(QUrl::toPercentEncoding(to))))
                   .status == 200;
    }
    bool addFault(const QJsonObject &fault)
    {
        return admin("POST", QStringLiteral("faults"), QJsonDocument(fault).toJson(QJsonDocument::Compact)).status ==
            200;
    }
    void clearFaults() { admin("DELETE", QStringLiteral("faults")); }
    bool setCapability(const QString &path, const QJsonValue &value)
    {
        const QJsonObject o {{QStringLiteral("path"), path}, {QStringLiteral("value"), value}};
        return admin("POST", QStringLiteral("capabilities"), QJsonDocument(o).toJson(QJsonDocument::Compact)).status ==
            200;
    }
    /// Marks alice's empty folder end-to-end encrypted, as a client with her keys does
    /// (the server announces its encryption API from then on).
    /// Marks the folder end-to-end encrypted through the server's API (only an empty one can
    /// be), or (@p encrypted false) takes the mark off, as a server that drops it would.
    bool encrypt(const QString &path, bool encrypted = true)
    {
        // The feature is switched on before either kind of call, also when the mark is to be taken
        // off.
        if (admin("POST", QStringLiteral("features"), R"({"e2ee":"2.0"})").status != 200)
            return false;
        // The encryption API addresses a folder by its file id, not its path, so the id is looked
        // up first. Depth 0 limits the answer to the folder itself.
        const HttpResult listed = dav("PROPFIND", path,
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:s=\"" + QByteArray(TBK::DavNamespaces::server) +
                "\"><d:prop><s:fileid/></d:prop></d:propfind>",
            {{"Depth", "0"}, {"Content-Type", "application/xml"}});
        QString fileId;
        QXmlStreamReader xml(listed.body);
        while (!xml.atEnd() && fileId.isEmpty()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("fileid"))
                fileId = xml.readElementText();
        }
        // Also reached when the listing failed or was not readable XML, since no id was found
        // then.
        if (fileId.isEmpty())
            return false;
        QUrl url = _server.url();
        url.setPath(url.path() + QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/") + fileId);
        QNetworkRequest req(url);
        req.setRawHeader("Authorization", "Basic " + (QStringLiteral("alice:") + _password).toUtf8().toBase64());
        req.setRawHeader("OCS-APIREQUEST", "true");
        return send(req, encrypted ? "PUT" : "DELETE", QByteArray()).status == 200;
    }

    void clearLog() { admin("DELETE", QStringLiteral("log")); }
    // An answer that is not a JSON array gives an empty array, so a failed request looks like an
    // empty log.
    QJsonArray log() { return QJsonDocument::fromJson(admin("GET", QStringLiteral("log")).body).array(); }

    /// Alice's whole tree, listed folder by folder.
    Tree tree(bool *ok)
    {
        Tree tree;
        *ok = true;
        // Folders still to be listed; the empty string is the root. Each listing uses Depth 1 and
        // adds the subfolders it finds at the end.
        QStringList pending {QString()};
        while (!pending.isEmpty()) {
            const QString folder = pending.takeFirst();
            const HttpResult r = dav("PROPFIND", folder,
                "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/></d:prop></d:propfind>",
                {{"Depth", "1"}, {"Content-Type", "application/xml"}});
            // One failed listing ends the walk. The tree returned then is partial, so callers have
            // to look at *ok before comparing it.
            if (r.status != 207) {
                *ok = false;
                return tree;
            }
            const QString base = QStringLiteral("/remote.php/dav/files/alice/");
            QXmlStreamReader xml(r.body);
            QString href;
            bool collection = false;
            while (!xml.atEnd()) {
                xml.readNext();
                if (xml.isStartElement() && xml.name() == QLatin1String("response")) {
                    href.clear();
                    collection = false;
                } else if (xml.isStartElement() && xml.name() == QLatin1String("href")) {
                    href = QUrl::fromPercentEncoding(xml.readElementText().toUtf8());
                } else if (xml.isStartElement() && xml.name() == QLatin1String("collection")) {
                    collection = true;
                } else if (xml.isEndElement() && xml.name() == QLatin1String("response")) {
                    // Evaluated at the end of a response element, when both its href and its
                    // collection mark are known. Searching for the base, not expecting it at the
                    // start, allows a path prefix in the server's URL.
                    const int at = href.indexOf(base);
                    QString rel = at < 0 ? QString() : href.mid(at + base.size());
                    if (rel.endsWith(QLatin1Char('/')))
                        rel.chop(1);
                    // A Depth 1 listing names the folder itself too. For "docs/" that entry
                    // arrives here as "docs"; without the skip it would be queued again and the
                    // walk would not end.
                    if (rel.isEmpty() || rel == folder || rel + QLatin1Char('/') == folder)
                        continue;
                    if (collection) {
                        tree.insert(rel + QLatin1Char('/'), QByteArray());
                        pending.append(rel + QLatin1Char('/'));
                    } else {
                        const HttpResult get = dav("GET", rel);
                        tree.insert(rel, get.body);
                    }
                }
            }
        }
        return tree;
    }

private:
    // Turns the asynchronous request into a blocking one: the loop runs until the reply finishes
    // or 60 seconds have passed, and whatever has arrived by then is returned.
    HttpResult send(QNetworkRequest req, const QByteArray &verb, const QByteArray &body)
    {
        QNetworkReply *reply = _nam.sendCustomRequest(req, verb, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's receiver, so a timer still pending when this method returns is
        // dropped with it.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        HttpResult r;
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.error = reply->error();
        r.body = reply->readAll();
        reply->deleteLater();
        return r;
    }

    const DevServerProcess &_server;
    const QString _password;
    QNetworkAccessManager _nam;
};

} // namespace DriveCmdTest
