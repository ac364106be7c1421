/*
 * Runs an HTTP or HTTPS server on a loopback address with libmicrohttpd and answers WebDAV, OCS,
 * login and control requests from a local store. A request lives in an Exchange: uriLog creates
 * it, begin reads the head and picks a route, access collects the body, dispatch runs the route's
 * handler, queue sends the answer and completed frees everything. Connections have their own
 * threads, so shared state sits behind the config, fault, log and stop mutexes or in atomics. The
 * public methods and the /_devserver/ routes act on the same Private object. start opens the store
 * before the daemon listens, and stop ends the request threads before it closes push and store.
 */
#include "devserver.h"

#include "activityhandler.h"
#include "chathandler.h"
#include "davhandler.h"
#include "davnamespaces.h"
#include "devservercert.h"
#include "devserverexchange.h"
#include "devserverpush.h"
#include "devservertokens.h"
#include "e2eehandler.h"
#include "groupfoldershandler.h"
#include "notificationhandler.h"
#include "ocshandler.h"
#include "searchhandler.h"
#include "sharehandler.h"
#include "uploadhandler.h"
#include "userstatushandler.h"
#include "wizardhandler.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <thread>
#include <unistd.h>

// The threshold is QtInfoMsg, so what mhdLogger writes at debug level stays hidden until debug
// output is switched on for this category.
Q_LOGGING_CATEGORY(lcDevServer, "dravik.devserver", QtInfoMsg)

namespace TBK {

// Makes text fit for XML and HTML element content and for quoted attribute values, which is why
// both kinds of quotes are replaced too. The result is UTF-8.
QByteArray xmlEscape(const QString &text)
{
    QByteArray out = text.toUtf8();
    // Text without special characters, the usual case for file names, is returned without the five
    // replace passes.
    if (out.indexOf('&') < 0 && out.indexOf('<') < 0 && out.indexOf('>') < 0 && out.indexOf('"') < 0 &&
        out.indexOf('\'') < 0)
        return out;
    // The ampersand has to go first. "a<b" becomes "a&lt;b"; if "&" were replaced last, the
    // ampersand just written would be escaped again and give "a&amp;lt;b".
    out.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;").replace('"', "&quot;").replace('\'', "&apos;");
    return out;
}

// Builds the XML error body that WebDAV clients read the exception and the message from. Both
// texts are escaped here, so callers pass them plain, even when the message contains a path taken
// from the request.
DevServerReply DevServerReply::error(int status, const QByteArray &exception, const QString &message)
{
    DevServerReply reply;
    reply.status = status;
    reply.addHeader("Content-Type", "application/xml; charset=utf-8");
    reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"" +
        QByteArray(DavNamespaces::server) + "\">\n  <s:exception>" + xmlEscape(QString::fromUtf8(exception)) +
        "</s:exception>\n  <s:message>" + xmlEscape(message) + "</s:message>\n</d:error>\n";
    return reply;
}

// The bytes go out unchanged, so the caller must pass finished JSON, either serialised with
// QJsonDocument or a literal such as "[]" or "{}".
DevServerReply DevServerReply::json(int status, const QByteArray &compactJson)
{
    DevServerReply reply;
    reply.status = status;
    reply.addHeader("Content-Type", "application/json; charset=utf-8");
    reply.body = compactJson;
    return reply;
}

// Splits first and decodes each piece afterwards, so an encoded slash can't pass for a separator:
// "/a%2Fb" is refused instead of becoming two segments. Empty pieces are skipped, so "//a//b/"
// gives "a" and "b" with the trailing slash reported. When it returns false, `segments` keeps what
// was decoded before the bad piece.
bool splitRequestPath(const QByteArray &rawPath, QStringList *segments, bool *trailingSlash)
{
    segments->clear();
    if (!rawPath.startsWith('/'))
        return false;
    *trailingSlash = rawPath.size() > 1 && rawPath.endsWith('/');
    for (const QByteArray &raw : rawPath.split('/')) {
        if (raw.isEmpty())
            continue;
        const QByteArray decoded = QByteArray::fromPercentEncoding(raw);
        // These checks run on the decoded bytes, so "%2e%2e" is caught just like "..". A zero byte
        // is refused as well, because it would end the name early in calls that take C strings.
        if (decoded.contains('/') || decoded.contains('\0') || decoded == "." || decoded == "..")
            return false;
        const QString segment = QString::fromUtf8(decoded);
        // fromUtf8 puts a replacement character where the bytes are invalid, so encoding the
        // result again shows the difference: the byte FF comes back as EF BF BD. Without this
        // check, different broken names could end up as the same segment.
        if (segment.toUtf8() != decoded)
            return false; // not UTF-8
        segments->append(segment);
    }
    return true;
}

namespace {
// The most that one request may hold in memory, 16 MiB or 16777216 bytes; a body of exactly that
// size is still accepted. Bodies streamed to a file are not measured against it.
constexpr qint64 memoryBodyLimit = 16 * 1024 * 1024;
// After an answer is known before the body has arrived (413, 503, 507), this much more
// of the body is read and thrown away, so that the client, still sending, gets to read
// the answer; beyond it the answer goes out and the connection closes.
constexpr qint64 discardLimit = 64 * 1024 * 1024;
// When the log reaches this many entries, logRequest drops the older half in one go, so the cost
// of moving the rest is paid once in 50000 requests and not on each one.
constexpr int requestLogLimit = 100000;

// What is kept of an account. The password itself is not stored, only its hash over the salt.
// addUser fills displayName with the user name when none is given.
struct UserEntry
{
    QByteArray salt;
    QByteArray hash;
    QString displayName;
};

// The salt goes in front of the UTF-8 password. addUser and checkPassword both come through here,
// so a change of the order or the algorithm applies to both.
QByteArray passwordHash(const QByteArray &salt, const QString &password)
{
    return QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256);
}

// The sizes are compared first, which also keeps CRYPTO_memcmp from reading past the shorter
// array. The time CRYPTO_memcmp takes does not depend on where the first difference is. Two empty
// arrays count as equal.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), a.size()) == 0;
}

// Returns hexadecimal text, twice as long as the number of random bytes: 8 bytes give 16
// characters and 16 bytes give 32. The text can therefore go into headers, URLs and forms without
// escaping.
QByteArray randomToken(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = char(QRandomGenerator::system()->bounded(256));
    return raw.toHex();
}

struct Exchange;

// One kind of request the server answers. Routes are tried in order and the first
// whose matcher accepts the request answers it; new protocol parts add routes.
struct Route
{
    enum Access {
        Public, // no credentials needed
        User, // HTTP Basic of a known user
        OwnTree, // HTTP Basic, and the user in the path is the one logged in
        AdminToken, // the admin token in X-Devserver-Token
    };
    const char *name;
    // begin enforces this once the route has matched and before the body is taken in. A handler
    // behind User or OwnTree can therefore rely on request.user being filled in.
    Access access;
    bool inMaintenance; // still answered in maintenance mode
    // Runs before credentials are looked at, and for requests that end up at a later route too. It
    // should therefore only inspect the request and fill the exchange.
    std::function<bool(Exchange &)> matches; // may fill the exchange's user and relPath
    // A null function means that the body stays in memory. It is asked after `matches` and must
    // give the same answer each time, since begin calls it more than once.
    std::function<bool(const Exchange &)> streamsBody; // body to a file instead of memory
    // Runs on the connection's own thread once the whole body is there, so it may block without
    // holding up other connections.
    std::function<DevServerReply(Exchange &)> handle;
};

// Per-connection state of one request, created when the request line arrives.
struct Exchange
{
    // The target as it came in, still percent-encoded and with its query. The URL that the library
    // passes to access is already decoded, and from that an encoded slash could no longer be told
    // from a real one.
    QByteArray rawTarget;
    bool started = false;
    // Set before an answer is queued. From then on access swallows further body data and does not
    // queue a second response.
    bool answered = false;
    DevServerRequest request;
    QString user, relPath; // for requests under a user's file root
    // Points into Private::routes. It stays null when begin answers before a route was found.
    const struct Route *route = nullptr;
    // Open only while a streamed body is being written, otherwise -1. Whoever closes it must set
    // it back to -1, or completed would close the number again after it may have been given to
    // another file.
    int uploadFd = -1;
    bool memoryBody = true;
    // Counts the body bytes that arrived, including those thrown away after an early answer. It
    // becomes request.bodySize at the end.
    qint64 received = 0;
    // -1 means no cut. Otherwise the connection is cut once more than this many bytes of the
    // request body have arrived, or after this many bytes of the answer's body.
    qint64 dropAfter = -1;
    bool dropAnswer = false; // the request is carried out, its answer never sent
    int delayAfterBodyMs = 0; // held this long once the body has arrived, before it is carried out
    // A running number, not a position in the log: entries may be dropped from the front while the
    // request is still going on. logStatus and logBodyReceived turn it into a position.
    qint64 logIndex = -1;
    std::optional<DevServerReply> early; // the answer, known while the body still arrives
    qint64 discarded = 0;
    qint64 heldInMemory = 0; // bytes of this body counted in memoryBodies
    bool counted = false; // in Private::inProgress
    QByteArray countedAs; // its "<verb> <path>" key in Private::inProgress
};

// Compares the segments with a pattern, case-sensitively. {"ocs", nullptr, "cloud",
// "capabilities"} accepts ocs/v1.php/cloud/capabilities but nothing longer. With `prefix` further
// segments may follow, though none are required, so a caller that reads one behind the pattern has
// to check the size itself.
bool segmentsAre(const QStringList &s, std::initializer_list<const char *> expected, bool prefix = false)
{
    if (prefix ? s.size() < int(expected.size()) : s.size() != int(expected.size()))
        return false;
    int i = 0;
    for (const char *e : expected) {
        if (e && s[i] != QLatin1String(e))
            return false; // a null entry matches any segment
        ++i;
    }
    return true;
}

DevServerReply tooLarge()
{
    return DevServerReply::error(413, "Sabre\\DAV\\Exception", QStringLiteral("The request body is too large"));
}

// Answers 503 and not 413, because the same request may well succeed a moment later when other
// bodies have been released. Retry-After tells the client to wait one second.
DevServerReply overloaded()
{
    DevServerReply reply = DevServerReply::error(503, "Sabre\\DAV\\Exception\\ServiceUnavailable",
        QStringLiteral("Too many request bodies are waiting to be handled; try again"));
    reply.addHeader("Retry-After", "1");
    return reply;
}

// The source of an answer that is to break off part-way: the file `fd` from `offset` on, or `body`
// when fd is -1. The response owns it and releases it through dropReaderFree.
struct DropReader
{
    int fd = -1;
    QByteArray body;
    qint64 offset = 0;
    qint64 length = 0;
    qint64 dropAfter = 0;
};

// Delivers the answer up to dropAfter and then fails, while the response has announced the full
// length, so the client sees a body cut short. With length 1000 and dropAfter 300, the calls hand
// out bytes 0 to 299 and the one at position 300 ends the connection. When dropAfter is beyond the
// length, the body ends normally.
ssize_t dropReaderCallback(void *cls, uint64_t pos, char *buf, size_t max)
{
    auto *r = static_cast<DropReader *>(cls);
    if (qint64(pos) >= r->dropAfter)
        return MHD_CONTENT_READER_END_WITH_ERROR; // cut the connection mid-body
    if (qint64(pos) >= r->length)
        return MHD_CONTENT_READER_END_OF_STREAM;
    // The checks above leave at least one byte to deliver, so this is never 0 or negative. It
    // stops at the cut or at the end, whichever comes first, and at what the library's buffer can
    // take.
    const size_t n = size_t(qMin<qint64>(qint64(max), qMin(r->length, r->dropAfter) - qint64(pos)));
    if (r->fd >= 0) {
        // pread takes the position from `pos` and doesn't depend on the descriptor's own offset.
        // Fewer bytes than asked for are fine, since the library comes back with a later position.
        // Zero bytes mean that the file is shorter than announced, which ends the answer with an
        // error.
        const ssize_t got = ::pread(r->fd, buf, n, off_t(r->offset + qint64(pos)));
        return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    memcpy(buf, r->body.constData() + pos, n);
    return ssize_t(n);
}

// The HTTP library's own messages (dropped connections and the like) go to our log.
void mhdLogger(void *, const char *format, va_list args)
{
    // Longer messages are cut off at 511 characters by vsnprintf. trimmed() removes the line break
    // that library messages end with.
    char buffer[512];
    vsnprintf(buffer, sizeof buffer, format, args);
    qCDebug(lcDevServer) << "http:" << QByteArray(buffer).trimmed().constData();
}

// The library calls this when the last reference to the response is gone, so the descriptor stays
// open for as long as the callback may still read from it.
void dropReaderFree(void *cls)
{
    auto *r = static_cast<DropReader *>(cls);
    if (r->fd >= 0)
        ::close(r->fd);
    delete r;
}
} // namespace

// Everything the server holds. Callbacks given to the handlers capture `this`, so the object must
// stay at its address, which the pointer in DevServer ensures.
class DevServer::Private
{
public:
    explicit Private(DevServerOptions o)
        : options(std::move(o))
        , dav(store)
        , uploads(store, dav)
        , push([this](const QString &user, const QString &password, QByteArray *appPasswordId) {
            // Cleared first so that an empty id afterwards means the account's own password was
            // used. Only checkAppPassword fills it in.
            appPasswordId->clear();
            return checkPassword(user, password) || tokens.checkAppPassword(user, password, appPasswordId);
        })
    {
        dav.setDisplayNames([this](const QString &user) {
            std::lock_guard<std::mutex> lock(configMutex);
            const auto it = users.constFind(user);
            // An unknown user is shown under the user id, so a lock property has a name even for
            // an owner without an account here.
            return it == users.constEnd() ? user : it->displayName;
        });
        // Every change of a user's tree, by a request or through the control interface,
        // tells that user's push connections.
        store.setChangeListener([this](const QString &user) { push.send(user, QStringLiteral("notify_file")); });
        dav.setEncryptedCheck([this](qint64 fileId) { return e2ee.isEncrypted(fileId); });
        dav.setFileTags([this](qint64 fileId) { return shares.fileTags(fileId); });
        shares.setUserDirectory([this] {
            std::lock_guard<std::mutex> lock(configMutex);
            // The list is a copy, so whoever receives it can go through it after the mutex has
            // been released.
            QVector<QPair<QString, QString>> list;
            for (auto it = users.cbegin(); it != users.cend(); ++it)
                list.append({it.key(), it->displayName});
            return list;
        });
        // A share made is an activity of the file, listed with the file's other activities.
        shares.setActivitySink([this](const QString &user, const QString &path, qint64 fileId, const QString &subject) {
            activityApp.addFileActivityWithSubject(user, path, fileId, subject, QStringLiteral("shared_user_self"));
        });
        setUpRoutes();
    }

    DevServerOptions options;
    // Members are built in the order of declaration. The store therefore has to stand before dav,
    // uploads, e2ee, shares and unifiedSearch, which are given it when they are constructed.
    DevServerStore store;
    DavHandler dav;
    UploadHandler uploads;
    mutable E2eeHandler e2ee {store};
    ShareHandler shares {store};
    ActivityHandler activityApp;
    GroupFoldersHandler groupFolders;
    NotificationHandler notificationsApp; // ETags and XML answers over activityApp's notifications
    ChatHandler chatApp;
    UserStatusHandler userStatus;
    SearchHandler unifiedSearch {store};
    WizardHandler wizard;
    DevServerTokens tokens;
    DevServerPush push;
    // Not part of `capabilities`: ocsSnapshot adds the locking entries to its copy while this is
    // on, so switching it off makes them disappear from the next answer.
    std::atomic<bool> lockingAnnounced {false};
    std::atomic<bool> pushAnnounced {false};
    // Null while the server is not running. isRunning, a second start and addUser go by it.
    MHD_Daemon *daemon = nullptr;
    // Set only when the options name no data folder. Resetting it deletes the folder with its
    // content, so stop does that after the store is closed.
    std::unique_ptr<QTemporaryDir> tempDir;
    QString dataDir;
    // The port really bound, which start reads back from the daemon. It is 0 until then, and the
    // URLs built from it are usable only after that.
    quint16 port = 0;
    QByteArray certPem, keyPem;
    QByteArray adminToken;

    // Guards the accounts and the settings below that are not atomic. It is not recursive: the
    // display name and user list callbacks lock it, so code holding it must not call anything that
    // leads back to them.
    mutable std::mutex configMutex;
    QHash<QString, UserEntry> users;
    // Empty until start or setCapability fills in the defaults. What tests set here survives a
    // stop and a new start.
    QJsonObject capabilities;
    QString serverVersion;
    std::atomic<bool> maintenance {false};
    std::atomic<bool> refuseCredentials {false};
    std::atomic<bool> serviceUnavailable {false};
    QJsonArray navigationApps; // under configMutex
    // Tells a list deliberately set to empty from one that was never set. For the latter,
    // navigationAppsReply offers two built-in apps.
    bool navigationAppsSet = false; // under configMutex
    // The answer to the GUI's update check; without a version it means "no update".
    QByteArray updateInformation = "<?xml version=\"1.0\"?>\n<tamberlyclient/>\n"; // under configMutex
    QString reportedUserId; // under configMutex
    std::atomic<qint64> memoryBodies {0}; // bytes of request bodies held in memory, all requests together

    mutable std::mutex faultMutex;
    // Searched from the front, so an older fault wins over a newer one that matches the same
    // request.
    QVector<DevServerFault> faults;

    // Set by stop() before it waits for the request threads, so that a request held by an
    // injected delay lets go at once instead of keeping the server up until it ends.
    std::mutex stopMutex;
    // Waited on by delay. Both stop and clearFaults wake every waiting request, as several may be
    // held at once.
    std::condition_variable stopWake;
    bool stopping = false; // under stopMutex
    // Counts clearFaults() calls, under stopMutex: a delay in progress ends when the faults
    // are cleared, so that a test holds a request exactly as long as it needs to.
    quint64 faultsCleared = 0;

    /// Drops the faults not yet taken and ends the delays of those in progress, whether
    /// asked in process or over the control interface.
    void clearFaults()
    {
        {
            // The two mutexes are taken one after the other and never together, so no lock order
            // has to be kept between them.
            std::lock_guard<std::mutex> lock(faultMutex);
            faults.clear();
        }
        {
            // Counting under the mutex that delay waits with means a clear can't slip in between a
            // waiter's check of its condition and its going to sleep.
            std::lock_guard<std::mutex> lock(stopMutex);
            ++faultsCleared;
        }
        stopWake.notify_all();
    }

    /// Waits out an injected delay (or until the faults are cleared); false when the
    /// server began to stop first.
    bool delay(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> lock(stopMutex);
        // Only a clear that comes after the delay began may end it. If the count is 4 here, a
        // clear makes it 5 and the wait ends; clears made earlier are already in the 4.
        const quint64 clearedBefore = faultsCleared;
        stopWake.wait_for(lock, duration, [this, clearedBefore] { return stopping || faultsCleared != clearedBefore; });
        // True after the full time as well as after a clear, so the request goes on in both cases.
        // If the server is already stopping when delay is called, it returns false without
        // waiting.
        return !stopping;
    }

    mutable std::mutex logMutex;
    // One request raises two counters, one under "PUT" and one under "PUT /path" with the path
    // still percent-encoded. Counters fall back to 0 but their keys remain.
    QHash<QByteArray, int> inProgress; // requests by verb, under logMutex
    QHash<QByteArray, int> peakInProgress; // since the log was cleared, under logMutex
    QVector<DevServerRequestRecord> log;
    // How many entries have been removed from the front of `log`. An entry's position is its index
    // minus this, which keeps the index held by a running request meaningful after the log was
    // trimmed or cleared.
    qint64 logBase = 0;

    // Copies what an OCS answer needs under one lock, so the handler works on a consistent state
    // without holding the mutex. Features that can be switched on are laid over the copy and not
    // written back to `capabilities`. Public routes pass an empty user.
    OcsHandler::Snapshot ocsSnapshot(const QString &user) const
    {
        std::lock_guard<std::mutex> lock(configMutex);
        OcsHandler::Snapshot s;
        s.capabilities = capabilities;
        if (lockingAnnounced) {
            s.capabilities = OcsHandler::withValue(
                s.capabilities, {QStringLiteral("files"), QStringLiteral("locking")}, QStringLiteral("1.0"));
            s.capabilities = OcsHandler::withValue(s.capabilities,
                {QStringLiteral("files"), QStringLiteral("api-feature-lock-type")}, QStringLiteral("1.0"));
        }
        // Both conditions are needed: the entry contains the push address, and without a running
        // push server there is none to give.
        if (pushAnnounced && push.isRunning()) {
            const QJsonObject notifyPush {{QStringLiteral("type"),
                                              QJsonArray {QStringLiteral("files"), QStringLiteral("activities"),
                                                  QStringLiteral("notifications")}},
                {QStringLiteral("endpoints"),
                    QJsonObject {{QStringLiteral("websocket"), pushUrl().toString(QUrl::FullyEncoded)}}}};
            s.capabilities = OcsHandler::withValue(s.capabilities, {QStringLiteral("notify_push")}, notifyPush);
        }
        const QJsonObject e2eeCapability = e2ee.capability();
        if (!e2eeCapability.isEmpty())
            s.capabilities =
                OcsHandler::withValue(s.capabilities, {QStringLiteral("end-to-end-encryption")}, e2eeCapability);
        s.version = serverVersion;
        s.maintenance = maintenance;
        s.user = user;
        // Lets the server claim a user id that differs from the login name. When none was set, the
        // two are the same.
        s.reportedUserId = reportedUserId.isEmpty() ? user : reportedUserId;
        s.userExists = users.contains(user);
        // value() returns an empty entry for an unknown user, so the display name is empty then
        // and userExists is false.
        s.displayName = users.value(user).displayName;
        return s;
    }

    // Adds the account or replaces one of the same name, with a new salt. The hash is computed
    // before the mutex is taken, so requests being authenticated don't wait for it.
    void addUser(const QString &user, const QString &password, const QString &displayName)
    {
        UserEntry entry;
        entry.salt = randomToken(8);
        entry.hash = passwordHash(entry.salt, password);
        entry.displayName = displayName.isEmpty() ? user : displayName;
        {
            std::lock_guard<std::mutex> lock(configMutex);
            users.insert(user, entry);
        }
        // Before start the store is not open yet. start itself calls ensureUser for the accounts
        // added until then.
        if (daemon)
            store.ensureUser(user);
    }

    // Knows only the accounts' own passwords; authenticate and the push callback ask for app
    // passwords separately. The mutex is held through the comparison because `it` points into
    // `users`, which addUser may change from another thread.
    bool checkPassword(const QString &user, const QString &password) const
    {
        std::lock_guard<std::mutex> lock(configMutex);
        const auto it = users.constFind(user);
        if (it == users.constEnd()) {
            passwordHash(QByteArrayLiteral("timing"), password); // same work for unknown users
            return false;
        }
        return sameBytes(passwordHash(it->salt, password), it->hash);
    }

    // Returns the first fault that fits the request and uses up one of its counts. An empty verb,
    // depth or path pattern in the fault matches anything.
    std::optional<DevServerFault> takeFault(const QByteArray &method, const QString &path, const QByteArray &depth)
    {
        std::lock_guard<std::mutex> lock(faultMutex);
        for (int i = 0; i < faults.size(); ++i) {
            DevServerFault &f = faults[i];
            if (!f.verb.isEmpty() && f.verb != method)
                continue;
            if (!f.depth.isEmpty() && f.depth != depth)
                continue;
            if (!f.pathPattern.isEmpty()) {
                // The pattern has to match the whole decoded path: "/remote" does not match
                // "/remote.php/dav", while "/remote.*" does.
                const QRegularExpression re(QRegularExpression::anchoredPattern(f.pathPattern));
                if (!re.match(path).hasMatch())
                    continue;
            }
            // The copy is taken before removeAt, after which `f` would no longer refer to this
            // fault.
            DevServerFault taken = f;
            // With a count of 2, the first request lowers it to 1 and the second to 0, which
            // removes the fault. A count of 0 or below is left alone, so such a fault stays until
            // the faults are cleared.
            if (f.count > 0 && --f.count == 0)
                faults.removeAt(i);
            return taken;
        }
        return std::nullopt;
    }

    // Adds the request with its secrets masked and returns the index under which its status is
    // filled in later. The masking works on the record's copy, so the handler still sees the real
    // headers.
    qint64 logRequest(const DevServerRequest &r)
    {
        DevServerRequestRecord rec;
        rec.time = QDateTime::currentDateTimeUtc();
        rec.method = r.method;
        rec.target = r.target;
        rec.path = r.path;
        rec.headers = r.headers;
        for (auto &h : rec.headers) {
            // Keeps the scheme and hides the rest: in "Basic abc" the space is at 5, so the first
            // 6 characters stay and "Basic <masked>" results. Without a space indexOf gives -1,
            // nothing is kept and the whole value is masked.
            if (qstricmp(h.first.constData(), "Authorization") == 0)
                h.second = h.second.left(h.second.indexOf(' ') + 1) + "<masked>";
            if (qstricmp(h.first.constData(), "X-Devserver-Token") == 0)
                h.second = "<masked>";
        }
        std::lock_guard<std::mutex> lock(logMutex);
        // At 100000 entries the oldest 50000 go and logBase grows by 50000. The new entry then
        // lands at position 50000 and gets index 50000 + 50001 - 1 = 100000, so the numbering
        // continues without a gap.
        if (log.size() >= requestLogLimit) {
            log.remove(0, requestLogLimit / 2);
            logBase += requestLogLimit / 2;
        }
        log.append(rec);
        return logBase + log.size() - 1;
    }

    // May be called twice for a request, by queue and again by completed. The flag, tested and
    // cleared under the mutex, makes sure that the counters are lowered once.
    void uncount(Exchange *x)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        if (!x->counted)
            return;
        x->counted = false;
        --inProgress[x->request.method];
        --inProgress[x->countedAs];
    }

    // Does nothing when the entry is gone, because the log was trimmed or cleared meanwhile, or
    // when the request was never logged and its index is still -1. A status of 0 stands for a
    // connection cut without a complete answer.
    void logStatus(qint64 index, int status)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        if (index >= logBase && index - logBase < log.size())
            log[int(index - logBase)].status = status;
    }

    // Also reached for a body that was thrown away because its answer was already known: what
    // counts is that the client sent it to the end.
    void logBodyReceived(qint64 index)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        if (index >= logBase && index - logBase < log.size())
            log[int(index - logBase)].bodyReceived = true;
    }

    // MHD glue
    static void *uriLog(void *cls, const char *uri, MHD_Connection *);
    static MHD_Result access(void *cls, MHD_Connection *connection, const char *url, const char *method,
        const char *version, const char *uploadData, size_t *uploadDataSize, void **conCls);
    static void completed(void *cls, MHD_Connection *, void **conCls, MHD_RequestTerminationCode);

    MHD_Result begin(MHD_Connection *connection, Exchange *x, const char *method);
    MHD_Result queue(MHD_Connection *connection, Exchange *x, DevServerReply reply);
    DevServerReply dispatch(Exchange *x);
    void setUpRoutes();
    // Filled once by the constructor and not changed afterwards. The request threads can therefore
    // read it without a lock, and an exchange can keep a pointer to its route.
    QVector<Route> routes;
    void setUpAdminRoutes();
    DevServerReply navigationAppsReply(const DevServerRequest &r);
    DevServerReply loginFlowPage(const DevServerRequest &r, const QByteArray &loginToken);
    bool authenticate(DevServerRequest &r);
    // An invalid URL while push is not running, otherwise ws or wss, matching the server's own
    // scheme, with the push server's own port.
    QUrl pushUrl() const
    {
        if (!push.isRunning())
            return QUrl();
        QUrl u;
        u.setScheme(options.https ? QStringLiteral("wss") : QStringLiteral("ws"));
        u.setHost(options.host);
        u.setPort(push.port());
        u.setPath(QStringLiteral("/push/ws"));
        return u;
    }
    // The activity app, as the capabilities announce it.
    void announceActivities()
    {
        std::lock_guard<std::mutex> lock(configMutex);
        // Makes repeated calls harmless. If a test has already set its own "activity" capability,
        // both that and "notifications" are left as they are.
        if (capabilities.contains(QStringLiteral("activity")))
            return;
        capabilities = OcsHandler::withValue(capabilities, {QStringLiteral("activity")},
            QJsonObject {{QStringLiteral("apiv2"),
                QJsonArray {QStringLiteral("filters"), QStringLiteral("filters-api"), QStringLiteral("previews"),
                    QStringLiteral("rich-strings")}}});
        // The notifications the tray fetches come with the activity app.
        capabilities = OcsHandler::withValue(capabilities, {QStringLiteral("notifications")},
            QJsonObject {{QStringLiteral("ocs-endpoints"),
                QJsonArray {QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete"),
                    QStringLiteral("delete-all"), QStringLiteral("icons"), QStringLiteral("rich-strings"),
                    QStringLiteral("action-web")}}});
    }
    QByteArray baseUrl() const
    {
        return QByteArray(options.https ? "https" : "http") + "://" + options.host.toLatin1() + ':' +
            QByteArray::number(port) + '/';
    }
};

// Called when the request line has been read. The library passes the returned pointer on as the
// connection state, so access finds it in *conCls, and completed deletes it.
void *DevServer::Private::uriLog(void *, const char *uri, MHD_Connection *)
{
    auto *x = new Exchange;
    x->rawTarget = QByteArray(uri);
    return x;
}

// Called at the end of an exchange whether it was answered, cut off or abandoned by the client,
// which makes it the place to release what the request still holds.
void DevServer::Private::completed(void *cls, MHD_Connection *, void **conCls, MHD_RequestTerminationCode)
{
    auto *x = static_cast<Exchange *>(*conCls);
    if (!x)
        return;
    static_cast<Private *>(cls)->uncount(x); // a request that got no answer
    // The memory stays counted until here, so a body also weighs on the shared limit while its
    // handler is working on it.
    static_cast<Private *>(cls)->memoryBodies -= x->heldInMemory;
    if (x->uploadFd >= 0)
        ::close(x->uploadFd);
    if (!x->request.bodyFile.isEmpty())
        QFile::remove(x->request.bodyFile); // still there only when the upload was not taken
    delete x;
    *conCls = nullptr;
}

// Accepts the account's password or one of its app passwords. The request is changed only on
// success, and appPasswordId stays empty when the account's own password was used, which the app
// password routes rely on.
bool DevServer::Private::authenticate(DevServerRequest &r)
{
    const QByteArray auth = r.header("Authorization").trimmed();
    const int space = auth.indexOf(' ');
    if (space < 0 || qstricmp(auth.left(space).constData(), "Basic") != 0) // scheme names are case-insensitive
        return false;
    const QByteArray decoded = QByteArray::fromBase64(auth.mid(space + 1).trimmed());
    // Splits at the first colon, so a password may contain colons: "ann:a:b" is the user "ann"
    // with the password "a:b". User names can't contain one, and addUser refuses them. An empty
    // name is rejected here too.
    const int colon = decoded.indexOf(':');
    if (colon <= 0)
        return false;
    const QString name = QString::fromUtf8(decoded.left(colon));
    const QString password = QString::fromUtf8(decoded.mid(colon + 1));
    QByteArray appPasswordId;
    if (!checkPassword(name, password) && !tokens.checkAppPassword(name, password, &appPasswordId))
        return false;
    r.user = name;
    r.appPasswordId = appPasswordId;
    return true;
}

// The library calls this several times for one request: first with the head alone, then for each
// piece of the body, and finally with a size of 0. The first call goes to begin, the pieces are
// stored or thrown away, and the last call runs the handler.
MHD_Result DevServer::Private::access(void *cls, MHD_Connection *connection, const char *, const char *method,
    const char *, const char *uploadData, size_t *uploadDataSize, void **conCls)
{
    auto *d = static_cast<Private *>(cls);
    auto *x = static_cast<Exchange *>(*conCls);
    if (!x) {
        x = new Exchange;
        *conCls = x;
    }
    if (!x->started) {
        x->started = true;
        return d->begin(connection, x, method);
    }
    if (*uploadDataSize) {
        // The size is set to 0 in every case, which tells the library that the piece has been
        // consumed. Bytes left over would be offered again in the next call.
        const size_t size = *uploadDataSize;
        *uploadDataSize = 0;
        if (x->answered)
            return MHD_YES;
        // Tested before the piece is taken: with dropAfter 100 and 80 bytes received, a piece of
        // 30 would make 110, so the connection is cut and none of the piece is stored. The log
        // shows status 0.
        if (x->dropAfter >= 0 && x->received + qint64(size) > x->dropAfter) {
            d->logStatus(x->logIndex, 0);
            return MHD_NO; // the fault asked to cut the connection part-way through the body
        }
        x->received += qint64(size);
        // The answer is already decided, so the data is only counted. This comes before the
        // branches that store data, because the body buffer or the upload file may have been given
        // up by then.
        if (x->early) {
            x->discarded += qint64(size);
            if (x->discarded > discardLimit) {
                x->answered = true;
                return d->queue(connection, x, *x->early);
            }
            return MHD_YES;
        }
        if (x->memoryBody) {
            if (x->request.body.size() + qint64(size) > memoryBodyLimit) {
                // Reserves the space and checks it in one atomic step: fetch_add returns the old
                // total, and adding the size gives the new one. Two requests can't both claim the
                // last free bytes this way. If the limit is exceeded, the reservation is taken
                // back.
                x->early = tooLarge();
            } else if (d->memoryBodies.fetch_add(qint64(size)) + qint64(size) > d->options.memoryBodiesLimit) {
                d->memoryBodies -= qint64(size);
                x->early = overloaded();
            } else {
                x->heldInMemory += qint64(size);
                x->request.body.append(uploadData, int(size));
                return MHD_YES;
            }
            // The request won't be carried out, so what it has collected is released now and not
            // when its remaining body has been read through. Setting heldInMemory to 0 keeps
            // completed from subtracting it a second time.
            d->memoryBodies -= x->heldInMemory;
            x->heldInMemory = 0;
            x->request.body = QByteArray();
            return MHD_YES;
        }
        size_t done = 0;
        // write may store only part of a piece, so the loop goes on with the rest. An interruption
        // by a signal is no failure and is tried again.
        while (done < size) {
            const ssize_t n = ::write(x->uploadFd, uploadData + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The rest of the body is read and thrown away before this answer goes out.
                // Closing the file, setting the descriptor to -1 and clearing the name leave
                // nothing for the last call or completed to close or delete again.
                x->early = DevServerReply::error(
                    507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("The upload cannot be stored"));
                ::close(x->uploadFd);
                x->uploadFd = -1;
                QFile::remove(x->request.bodyFile);
                x->request.bodyFile.clear();
                return MHD_YES;
            }
            done += size_t(n);
        }
        return MHD_YES;
    }
    // begin has already answered, or the discard limit was passed. Queuing another response for
    // the same request would be wrong.
    if (x->answered)
        return MHD_YES;
    // The file is complete. It is closed before the handler runs, since the handler opens or moves
    // it by name.
    if (x->uploadFd >= 0) {
        ::close(x->uploadFd);
        x->uploadFd = -1;
    }
    x->request.bodySize = x->received;
    x->answered = true;
    d->logBodyReceived(x->logIndex);
    // Holds a request whose body has fully arrived but which has not been carried out yet. If the
    // server stops meanwhile, the handler doesn't run at all and the client gets 503.
    if (x->delayAfterBodyMs > 0 && !d->delay(std::chrono::milliseconds(x->delayAfterBodyMs)))
        return d->queue(connection, x,
            DevServerReply::error(
                503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("The server is stopping")));
    // An early answer takes the place of the handler. dispatch therefore runs only for requests
    // that begin accepted and whose body was stored completely.
    return d->queue(connection, x, x->early ? *x->early : d->dispatch(x));
}

// Works on the head alone, before any body is read. The order matters: the request is counted and
// logged first so that refused ones show up too, then come injected faults, the route, access, and
// finally room for the body.
MHD_Result DevServer::Private::begin(MHD_Connection *connection, Exchange *x, const char *method)
{
    DevServerRequest &r = x->request;
    r.method = QByteArray(method);
    r.target = x->rawTarget;
    // The query is cut off before decoding, so an encoded question mark, "%3F", remains part of
    // the path.
    const int q = r.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? r.target : r.target.left(q);
    {
        std::lock_guard<std::mutex> lock(logMutex);
        x->countedAs = r.method + ' ' + rawPath;
        // Counts the request under its verb and under verb and path. The peak is raised in the
        // same locked step, so a moment of overlap can't be missed.
        for (const QByteArray &key : {r.method, x->countedAs}) {
            const int now = ++inProgress[key];
            peakInProgress[key] = qMax(peakInProgress.value(key), now);
        }
        x->counted = true;
    }
    if (q >= 0)
        r.query = QUrlQuery(QString::fromUtf8(r.target.mid(q + 1)));
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
            static_cast<HeaderList *>(cls)->append({QByteArray(key), QByteArray(value ? value : "")});
            return MHD_YES;
        },
        &r.headers);
    const bool pathOk = splitRequestPath(rawPath, &r.segments, &r.trailingSlash);
    r.path = QLatin1Char('/') + r.segments.join(QLatin1Char('/'));
    // A request with a bad path is logged as well, with the segments that could be decoded before
    // the bad one. The headers are logged as sent, before a fault may take some away.
    x->logIndex = logRequest(r);

    // Marks the exchange as answered before queuing, so that access ignores body data still to
    // come.
    auto answerNow = [&](DevServerReply reply) {
        x->answered = true;
        return queue(connection, x, std::move(reply));
    };
    // An answer known before the body: sent at once when no body follows, when the client
    // waits for a go-ahead (Expect: 100-continue) or when the body is too large to read
    // through; otherwise once the body has arrived and been thrown away, so that a client
    // that sends its whole body before it reads gets the answer.
    bool lengthKnown = false;
    // lengthKnown stays false when the header is missing or not a number. A chunked body has no
    // length in advance, so its limits are enforced in access while it arrives.
    const qint64 length = r.header("Content-Length").trimmed().toLongLong(&lengthKnown);
    const bool bodyFollows = (lengthKnown && length > 0) || r.header("Transfer-Encoding").toLower().contains("chunked");
    auto answer = [&](DevServerReply reply) {
        if (!bodyFollows || (lengthKnown && length > discardLimit) ||
            r.header("Expect").trimmed().toLower() == "100-continue")
            return answerNow(std::move(reply));
        x->early = std::move(reply);
        return MHD_YES;
    };
    if (!pathOk)
        return answer(DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("The path contains \".\" or \"..\" segments, an encoded slash or invalid characters")));

    // Requests to the control interface are exempt from faults. Otherwise a fault that matches
    // every path would also hit the request meant to clear it.
    const bool isAdmin = segmentsAre(r.segments, {"_devserver"}, true);
    if (!isAdmin) {
        // Faults come before routing and login, so they can hit paths that nothing serves and
        // requests with wrong credentials.
        if (const auto fault = takeFault(r.method, r.path, r.header("Depth").trimmed())) {
            // There are two places to wait: here, with the head read and the body not yet
            // accepted, or in access once the body has arrived. Only this first kind blocks begin.
            if (fault->delayAfterBody)
                x->delayAfterBodyMs = fault->delayMs;
            else if (fault->delayMs > 0 && !delay(std::chrono::milliseconds(fault->delayMs)))
                return answerNow(DevServerReply::error(
                    503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("The server is stopping")));
            // A status makes the fault answer in place of the handler. With a body of its own, the
            // fault's text and content type are sent; without one, a standard XML error.
            if (fault->status > 0) {
                DevServerReply reply = fault->body.isEmpty()
                    ? DevServerReply::error(fault->status, "Sabre\\DAV\\Exception", QStringLiteral("Injected fault"))
                    : DevServerReply();
                reply.status = fault->status;
                if (!fault->body.isEmpty())
                    reply.body = fault->body;
                if (!fault->body.isEmpty() && !fault->contentType.isEmpty())
                    reply.addHeader("Content-Type", fault->contentType);
                // For a fault with an answer, the cut is meant for that answer. It is queued at
                // once, since access would otherwise apply the same limit to the incoming body.
                x->dropAfter = fault->dropAfterBytes;
                // Like any answer known before the body: a client that sends its whole
                // body first (Qt's does) must see this answer, not a closed connection
                // that it would take as a reason to send the request again.
                if (x->dropAfter >= 0)
                    return answerNow(reply);
                if (fault->delayAfterBody) { // answered once the body has arrived and the delay ran out
                    x->early = std::move(reply);
                    return MHD_YES;
                }
                return answer(reply);
            }
            // Without a status the request is really carried out, only with the fault's changes: a
            // cut, a swallowed answer or a missing Range header.
            x->dropAfter = fault->dropAfterBytes;
            x->dropAnswer = fault->dropAnswer;
            if (fault->ignoreRange) {
                // Runs backwards so that removing an entry doesn't shift one not yet looked at.
                // Without its Range header the request is handled like one for the whole file.
                for (int i = r.headers.size() - 1; i >= 0; --i) {
                    if (qstricmp(r.headers[i].first.constData(), "Range") == 0)
                        r.headers.removeAt(i);
                }
            }
        }
    }

    // The first match wins, and `matches` may already have filled in the user and the path that
    // the access check below compares.
    for (const Route &route : routes) {
        if (route.matches(*x)) {
            x->route = &route;
            break;
        }
    }
    if (!x->route)
        return answer(DevServerReply::error(
            404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Nothing is served at %1").arg(r.path)));
    const Route &route = *x->route;

    if (route.access == Route::AdminToken && !sameBytes(r.header("X-Devserver-Token"), adminToken))
        return answer(DevServerReply::error(
            403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("Wrong or missing admin token")));
    // Tested before the login, so in maintenance a client with a wrong password also gets 503 and
    // not 401. Routes marked for it, such as the status page and the admin routes, go on.
    if (maintenance && !route.inMaintenance)
        return answer(DevServerReply::error(
            503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("System in maintenance mode.")));
    if (serviceUnavailable && (route.access == Route::User || route.access == Route::OwnTree))
        return answer(DevServerReply::error(
            503, "Sabre\\DAV\\Exception\\ServiceUnavailable", QStringLiteral("Service unavailable")));
    if (route.access == Route::User || route.access == Route::OwnTree) {
        // While credentials are refused, authenticate isn't asked at all, so correct passwords get
        // the same 401 as wrong ones.
        if (refuseCredentials || !authenticate(r)) {
            DevServerReply reply = DevServerReply::error(401, "Sabre\\DAV\\Exception\\NotAuthenticated",
                QStringLiteral("No public access to this resource., Username or password was incorrect"));
            reply.addHeader("WWW-Authenticate", "Basic realm=\"Dravik development server\", charset=\"UTF-8\"");
            return answer(reply);
        }
        // x->user is the name in the path, filled in by the route's matcher, and r.user is the one
        // who logged in. Ann asking for Bob's tree gets 403.
        if (route.access == Route::OwnTree && x->user != r.user)
            return answer(DevServerReply::error(
                403, "Sabre\\DAV\\Exception\\Forbidden", QStringLiteral("This is not your file tree")));
    }

    // A body too large to hold is refused as soon as its length is known.
    if (lengthKnown && !(route.streamsBody && route.streamsBody(*x))) {
        if (length > memoryBodyLimit)
            return answer(tooLarge());
        // Only a look at the current total, without reserving anything. The actual reservation
        // happens in access piece by piece, so a request that passes here may still be turned away
        // later.
        if (memoryBodies + length > options.memoryBodiesLimit)
            return answer(overloaded());
    }
    if (route.streamsBody && route.streamsBody(*x)) {
        // The file exists from here on, so a PUT without a body gives the handler an empty file
        // and needs no special case. memoryBody is switched off only after the open succeeded.
        r.bodyFile = store.newUploadPath();
        x->uploadFd = ::open(QFile::encodeName(r.bodyFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (x->uploadFd < 0)
            return answer(DevServerReply::error(
                507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("The upload cannot be stored")));
        x->memoryBody = false;
    }
    return MHD_YES;
}

// Turns the reply into a library response by one of three ways: a reader that breaks off, a file
// descriptor or a buffer in memory. The reply's descriptor must not be used by the caller
// afterwards.
MHD_Result DevServer::Private::queue(MHD_Connection *connection, Exchange *x, DevServerReply reply)
{
    MHD_Response *response = nullptr;
    // With nothing to send from the file, it is closed here and the answer goes through the buffer
    // branch below, with whatever reply.body holds.
    if (reply.fd >= 0 && reply.length == 0) {
        ::close(reply.fd);
        reply.fd = -1;
    }
    if (x->dropAnswer) {
        // Done, but the client never learns it: what a connection lost on the way back does.
        if (reply.fd >= 0)
            ::close(reply.fd);
        // The handler has already done its work by now. Returning MHD_NO closes the connection
        // without a response, and 0 in the log marks the missing answer.
        logStatus(x->logIndex, 0);
        uncount(x);
        return MHD_NO;
    }
    // A body in memory that is no longer than the limit is sent normally: with dropAfter 100, an
    // answer of 50 bytes arrives whole. For a file the reader itself decides whether the cut falls
    // inside.
    if (x->dropAfter >= 0 && (reply.fd >= 0 || x->dropAfter < reply.body.size())) {
        auto *reader = new DropReader;
        reader->fd = reply.fd;
        reader->body = reply.body;
        reader->offset = reply.fd >= 0 ? reply.offset : 0;
        reader->length = reply.fd >= 0 ? reply.length : reply.body.size();
        reader->dropAfter = x->dropAfter;
        response = MHD_create_response_from_callback(
            uint64_t(reader->length), 64 * 1024, dropReaderCallback, reader, dropReaderFree);
    } else if (reply.fd >= 0) {
        // The descriptor now belongs to the response, and the library closes it when the response
        // is destroyed.
        response = MHD_create_response_from_fd_at_offset64(uint64_t(reply.length), reply.fd, uint64_t(reply.offset));
    } else {
        // The body is handed over as it is, not copied: listings run to megabytes.
        auto *body = new QByteArray(std::move(reply.body));
        // The array was moved to the heap because it must outlive this call: the library sends
        // from its memory later and has the lambda delete it afterwards.
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            size_t(body->size()), const_cast<char *>(body->constData()),
            [](void *cls) { delete static_cast<QByteArray *>(cls); }, body);
        if (!response)
            delete body;
    }
    if (!response)
        return MHD_NO;
    for (const auto &h : reply.headers)
        MHD_add_response_header(response, h.first.constData(), h.second.constData());
    // Written before the response is queued, so a client that has received the answer already
    // finds the status in the log.
    logStatus(x->logIndex, reply.status);
    // The request stops counting as in progress once its answer is decided, before the
    // client can see it: a client that sends its next request only after the answer is
    // never counted twice because the end of the exchange came later on this thread.
    uncount(x);
    const MHD_Result result = MHD_queue_response(connection, unsigned(reply.status), response);
    // Gives up only this function's own reference. The queued response lives on in the library
    // until it has been sent.
    MHD_destroy_response(response);
    return result;
}

// Builds the table in order of precedence. Narrow routes must come before wide ones: capabilities,
// app passwords, sharing and the other OCS paths stand ahead of "ocs", which accepts whatever
// remains under ocs/v1.php and ocs/v2.php.
void DevServer::Private::setUpRoutes()
{
    // /_devserver/e2ee/...: what the encryption API stores, for tests that play a hostile server.
    routes.append({"admin: end-to-end encryption", Route::AdminToken, true,
        [](Exchange &x) {
            return segmentsAre(x.request.segments, {"_devserver", "e2ee"}, true);
        },
        nullptr, [this](Exchange &x) { return e2ee.admin(x.request, x.request.segments.mid(2)); }});
    // Has to come after the encryption route above, because the last route added here accepts
    // every path under /_devserver/.
    setUpAdminRoutes();
    // The account wizard's probes: moved addresses and a browser-login front page.
    routes.append(
        {"wizard: redirect", Route::Public, false, [this](Exchange &x) { return wizard.matchesRedirect(x.request); },
            nullptr, [this](Exchange &x) { return wizard.redirect(x.request); }});
    routes.append({"wizard: browser-login front page", Route::Public, false,
        [this](Exchange &x) { return wizard.matchesBrowserFrontPage(x.request); }, nullptr,
        [](Exchange &) { return WizardHandler::browserFrontPage(); }});
    // Answered in maintenance mode too, since a client learns from this page that maintenance is
    // on.
    routes.append({"status", Route::Public, true,
        [](Exchange &x) { return segmentsAre(x.request.segments, {"status.php"}); }, nullptr,
        [this](Exchange &x) {
            if (x.request.method != "GET" && x.request.method != "HEAD") {
                DevServerReply reply = DevServerReply::error(
                    405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("status.php answers GET and HEAD"));
                reply.addHeader("Allow", "GET, HEAD");
                return reply;
            }
            return OcsHandler::status(ocsSnapshot(QString()));
        }});
    // The server's front page asks for Basic credentials, which is how clients learn
    // that user name and password are the way to log in here.
    routes.append({"front page", Route::User, false, [](Exchange &x) { return x.request.segments.isEmpty(); }, nullptr,
        [](Exchange &) {
            DevServerReply reply;
            reply.addHeader("Content-Type", "text/plain; charset=utf-8");
            reply.body = "Dravik development server\n";
            return reply;
        }});
    routes.append({"connectivity check", Route::Public, false,
        [](Exchange &x) {
            return segmentsAre(x.request.segments, {"index.php", "204"});
        },
        nullptr,
        [](Exchange &) {
            DevServerReply reply;
            reply.status = 204;
            return reply;
        }});
    // The update information the GUI asks for (TBK_UPDATE_URL=<server>/updates/client/).
    routes.append({"update information", Route::Public, false,
        [](Exchange &x) {
            return x.request.method == "GET" && segmentsAre(x.request.segments, {"updates", "client"});
        },
        nullptr,
        [this](Exchange &) {
            DevServerReply reply;
            reply.addHeader("Content-Type", "application/xml; charset=utf-8");
            std::lock_guard<std::mutex> lock(configMutex);
            reply.body = updateInformation;
            return reply;
        }});
    // Clients read the capabilities before they have logged in.
    routes.append({"capabilities", Route::Public, false,
        [](Exchange &x) {
            // Stands before the general "ocs" route, which would ask for a login. The snapshot is
            // made for an empty user, so the answer isn't tied to an account.
            return segmentsAre(x.request.segments, {"ocs", nullptr, "cloud", "capabilities"});
        },
        nullptr, [this](Exchange &x) { return OcsHandler::ocs(x.request, ocsSnapshot(QString()), store); }});
    // Revokes the app password the request logs in with; a password cannot be revoked here.
    routes.append({"app password", Route::User, false,
        [](Exchange &x) {
            return x.request.method == "DELETE" &&
                segmentsAre(x.request.segments, {"ocs", "v2.php", "core", "apppassword"});
        },
        nullptr,
        [this](Exchange &x) {
            // An empty id means the request logged in with the account's own password, which is
            // nothing this call can revoke.
            if (x.request.appPasswordId.isEmpty() || !tokens.revoke(x.request.appPasswordId))
                return OcsHandler::envelope(
                    403, 403, QStringLiteral("Only an app password can revoke itself"), QJsonArray());
            // A push connection is checked when it logs in, so those opened with the revoked
            // password are closed here explicitly.
            push.closeAppPassword(x.request.appPasswordId);
            return OcsHandler::envelope(200, 200, QStringLiteral("OK"), QJsonArray());
        }});
    // Exchanges a password for an app password, for clients that move away from passwords.
    routes.append({"get app password", Route::User, false,
        [](Exchange &x) {
            return x.request.method == "GET" &&
                segmentsAre(x.request.segments, {"ocs", "v2.php", "core", "getapppassword"});
        },
        nullptr,
        [this](Exchange &x) {
            // Only the account's own password can be exchanged, so an app password can't be used
            // on this route to obtain another one.
            if (!x.request.appPasswordId.isEmpty())
                return OcsHandler::envelope(
                    403, 403, QStringLiteral("The request logs in with an app password already"), QJsonArray());
            return OcsHandler::envelope(200, 200, QStringLiteral("OK"),
                QJsonObject {{QStringLiteral("apppassword"), tokens.createAppPassword(x.request.user)}});
        }});
    routes.append({"login flow", Route::Public, false,
        [](Exchange &x) {
            return x.request.method == "POST" && segmentsAre(x.request.segments, {"index.php", "login", "v2"});
        },
        nullptr,
        [this](Exchange &) {
            // Starts a login in three steps. The client gets two separate tokens: the login token
            // goes into the address opened in a browser, where the user grants access, and the
            // poll token stays with the client, which fetches the app password with it.
            const DevServerTokens::Flow flow = tokens.startFlow();
            const QByteArray base = baseUrl();
            const QJsonObject answer {
                {QStringLiteral("poll"),
                    QJsonObject {{QStringLiteral("token"), QString::fromLatin1(flow.pollToken)},
                        {QStringLiteral("endpoint"), QString::fromLatin1(base + "index.php/login/v2/poll")}}},
                {QStringLiteral("login"), QString::fromLatin1(base + "index.php/login/v2/flow/" + flow.loginToken)}};
            return DevServerReply::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
        }});
    routes.append({"login flow poll", Route::Public, false,
        [](Exchange &x) {
            return x.request.method == "POST" && segmentsAre(x.request.segments, {"index.php", "login", "v2", "poll"});
        },
        nullptr,
        [this](Exchange &x) {
            const QUrlQuery form(QString::fromUtf8(x.request.body));
            QString user, appPassword;
            const auto state = tokens.poll(
                form.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8(), &user, &appPassword);
            // Waiting and unknown flows get the same 404, so a client keeps polling until the
            // answer changes or it gives up.
            if (state != DevServerTokens::PollState::Granted)
                return DevServerReply::json(404, "[]"); // not (yet) granted, or no such flow
            QByteArray server = baseUrl();
            server.chop(1);
            return DevServerReply::json(200,
                QJsonDocument(QJsonObject {{QStringLiteral("server"), QString::fromLatin1(server)},
                                  {QStringLiteral("loginName"), user}, {QStringLiteral("appPassword"), appPassword}})
                    .toJson(QJsonDocument::Compact));
        }});
    // The old login page, for clients that log in inside an embedded web view: a form for
    // user name and password; a good log-in ends by sending the browser to the client's
    // own "pl" scheme with the server, the user and a new app password.
    routes.append({"web login page", Route::Public, false,
        [](Exchange &x) {
            return segmentsAre(x.request.segments, {"index.php", "login", "flow"});
        },
        nullptr,
        [this](Exchange &x) {
            DevServerReply reply;
            if (x.request.method == "POST") {
                // In a form, "+" means a space and a real plus arrives as "%2B". The replacement
                // must happen before decoding: "a%2Bb+c" gives "a+b c". The other way round, the
                // real plus would be lost as well.
                const QUrlQuery form(
                    QString(QString::fromUtf8(x.request.body)).replace(QLatin1Char('+'), QLatin1Char(' ')));
                const QString user = form.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
                const QString password = form.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
                // Only the account's own password is accepted here, because the outcome is a new
                // app password. A failed attempt falls through to the form below, now with status
                // 403 and an error line.
                if (!user.isEmpty() && checkPassword(user, password)) {
                    QByteArray server = baseUrl();
                    server.chop(1);
                    // The address strings its fields together with ":" and "&". Encoding each
                    // value keeps such characters in a name or password from being taken for
                    // separators.
                    const auto part = [](const QString &v) { return QUrl::toPercentEncoding(v); };
                    // 303 makes the browser open the new address with GET instead of posting the
                    // form again.
                    reply.status = 303;
                    reply.addHeader("Location",
                        "pl://login/server:" + part(QString::fromLatin1(server)) + "&user:" + part(user) +
                            "&password:" + part(tokens.createAppPassword(user)));
                    return reply;
                }
                reply.status = 403;
            }
            reply.addHeader("Content-Type", "text/html; charset=utf-8");
            reply.body = "<!DOCTYPE html><html><head><title>Log in</title></head><body>"
                         "<form method=\"post\" action=\"/index.php/login/flow\">"
                         "<input name=\"user\" id=\"user\"><input name=\"password\" id=\"password\" "
                         "type=\"password\"><button id=\"login\" type=\"submit\">Log in</button></form>" +
                QByteArray(reply.status == 403 ? "<p id=\"error\">Wrong user name or password</p>" : "") +
                "</body></html>";
            return reply;
        }});
    routes.append({"login flow page", Route::Public, false,
        [](Exchange &x) {
            // The pattern has exactly five segments, so segments[4], the login token, is there
            // when the handler runs.
            return segmentsAre(x.request.segments, {"index.php", "login", "v2", "flow", nullptr});
        },
        nullptr, [this](Exchange &x) { return loginFlowPage(x.request, x.request.segments[4].toLatin1()); }});
    routes.append({"remote wipe", Route::Public, false,
        [](Exchange &x) {
            const QStringList &s = x.request.segments;
            return x.request.method == "POST" && segmentsAre(s, {"index.php", "core", "wipe", nullptr}) &&
                (s[3] == QLatin1String("check") || s[3] == QLatin1String("success"));
        },
        nullptr,
        [this](Exchange &x) {
            // The token in the form is the app password itself, which is why the route needs no
            // login. A client asks "check" first, deletes its data when told to, and then reports
            // "success".
            const QString token = QUrlQuery(QString::fromUtf8(x.request.body))
                                      .queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
            if (x.request.segments[3] == QLatin1String("success")) {
                // Fails for a token without a wipe to complete, and then no push connection is
                // touched.
                if (!tokens.wipeDone(token))
                    return DevServerReply::json(404, "{}");
                push.closeAppPassword(DevServerTokens::appPasswordId(token)); // revoked with the report
                return DevServerReply::json(200, "{}");
            }
            switch (tokens.wipeState(token)) {
            case DevServerTokens::WipeState::Wipe:
                return DevServerReply::json(200, "{\"wipe\":true}");
            case DevServerTokens::WipeState::NoWipe:
                return DevServerReply::json(200, "{\"wipe\":false}");
            case DevServerTokens::WipeState::UnknownToken:
                break;
            }
            return DevServerReply::json(404, "{}");
        }});
    routes.append({"end-to-end encryption", Route::User, false,
        [](Exchange &x) { return E2eeHandler::matches(x.request.segments); }, nullptr,
        [this](Exchange &x) { return e2ee.handle(x.request); }});
    routes.append({"navigation apps", Route::User, false,
        [](Exchange &x) {
            return x.request.method == "GET" &&
                segmentsAre(x.request.segments, {"ocs", nullptr, "core", "navigation", "apps"});
        },
        nullptr, [this](Exchange &x) { return navigationAppsReply(x.request); }});
    routes.append({"user status", Route::User, false, [](Exchange &x) { return UserStatusHandler::matches(x.request); },
        nullptr, [this](Exchange &x) { return userStatus.handle(x.request); }});
    routes.append({"sharing", Route::User, false, [](Exchange &x) { return ShareHandler::matchesShares(x.request); },
        nullptr, [this](Exchange &x) { return shares.shares(x.request, QUrl(QString::fromLatin1(baseUrl()))); }});
    routes.append({"open local editor", Route::User, false,
        [](Exchange &x) { return ShareHandler::matchesOpenLocalEditor(x.request); }, nullptr,
        [this](Exchange &x) { return shares.openLocalEditor(x.request); }});
    routes.append({"sharees", Route::User, false, [](Exchange &x) { return ShareHandler::matchesSharees(x.request); },
        nullptr, [this](Exchange &x) { return shares.sharees(x.request); }});
    routes.append({"preview", Route::User, false, [](Exchange &x) { return ShareHandler::matchesPreview(x.request); },
        nullptr, [this](Exchange &x) { return shares.preview(x.request); }});
    routes.append(
        {"activity icons", Route::Public, false, [](Exchange &x) { return ActivityHandler::matchesIcon(x.request); },
            nullptr, [](Exchange &x) { return ActivityHandler::icon(x.request); }});
    routes.append(
        {"activities", Route::User, false, [](Exchange &x) { return ActivityHandler::matchesActivities(x.request); },
            nullptr, [this](Exchange &x) { return activityApp.activities(x.request, baseUrl()); }});
    routes.append(
        {"group folders", Route::User, false, [](Exchange &x) { return GroupFoldersHandler::matches(x.request); },
            nullptr, [this](Exchange &x) { return groupFolders.handle(x.request); }});
    routes.append({"notifications", Route::User, false,
        [](Exchange &x) { return ActivityHandler::matchesNotifications(x.request); }, nullptr,
        [this](Exchange &x) {
            return notificationsApp.finish(x.request, activityApp.notifications(x.request, baseUrl()));
        }});
    routes.append({"chat", Route::User, false, [](Exchange &x) { return ChatHandler::matches(x.request); }, nullptr,
        [this](Exchange &x) { return chatApp.handle(x.request); }});
    routes.append({"remote share actions", Route::User, false,
        [](Exchange &x) { return ActivityHandler::matchesRemoteShareAction(x.request); }, nullptr,
        [this](Exchange &x) { return activityApp.remoteShareAction(x.request); }});
    routes.append({"unified search providers", Route::User, false,
        [](Exchange &x) { return SearchHandler::matchesProviders(x.request); }, nullptr,
        [this](Exchange &x) { return unifiedSearch.providers(x.request); }});
    routes.append(
        {"unified search", Route::User, false, [](Exchange &x) { return SearchHandler::matchesSearch(x.request); },
            nullptr, [this](Exchange &x) { return unifiedSearch.search(x.request, baseUrl()); }});
    routes.append({"ocs", Route::User, false,
        [](Exchange &x) {
            const QStringList &s = x.request.segments;
            // Leaves out paths such as ocs/v3.php, which then fall through to the 404 in begin.
            return segmentsAre(s, {"ocs", nullptr}, true) &&
                (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php"));
        },
        nullptr, [this](Exchange &x) { return OcsHandler::ocs(x.request, ocsSnapshot(x.request.user), store); }});
    routes.append({"avatar", Route::User, false,
        [](Exchange &x) {
            const QStringList &s = x.request.segments;
            if (segmentsAre(s, {"remote.php", "dav", "avatars", nullptr, nullptr}) ||
                segmentsAre(s, {"index.php", "avatar", nullptr, nullptr})) {
                // Here `user` is the one whose picture is wanted and not the one logged in, and
                // relPath carries the size. The route asks for a login only, so users can see each
                // other's pictures.
                x.user = s[s.size() - 2];
                x.relPath = s.last();
                return true;
            }
            return false;
        },
        nullptr,
        [this](Exchange &x) {
            // "64.png" and "64" both give 64. A text that isn't a number gives 0.
            QString size = x.relPath;
            if (size.endsWith(QLatin1String(".png")))
                size.chop(4);
            return OcsHandler::avatar(ocsSnapshot(x.user), size.toInt());
        }});
    routes.append({"files", Route::OwnTree, false,
        [](Exchange &x) { return DavHandler::resolve(x.request.segments, &x.user, &x.relPath); },
        [](const Exchange &x) { return x.request.method == "PUT"; },
        [this](Exchange &x) {
            // Makes sure that the user's tree exists before the store is asked about it.
            store.ensureUser(x.user);
            // Comes before PUT and the other methods, so a write that the encryption lock forbids
            // reaches neither handler. The file of a refused PUT is deleted by completed.
            if (auto refused = e2ee.checkWrite(x.request, x.user, x.relPath))
                return *refused;
            if (x.request.method == "PUT")
                return uploads.put(x.request, x.user, x.relPath);
            return dav.handle(x.request, x.user, x.relPath);
        }});
    routes.append({"upload collections", Route::OwnTree, false,
        [](Exchange &x) {
            if (!segmentsAre(x.request.segments, {"remote.php", "dav", "uploads", nullptr}, true))
                return false;
            // Filled in for the access check, which compares it with the logged-in user. The
            // handler gets the segments behind it, so uploads/ann/x/1 becomes x/1.
            x.user = x.request.segments[3];
            return true;
        },
        [](const Exchange &x) { return x.request.method == "PUT"; },
        [this](Exchange &x) {
            store.ensureUser(x.user);
            // Assembling the chunks writes the destination: the same lock rule applies.
            if (x.request.method == "MOVE")
                if (auto refused = e2ee.checkWrite(x.request, x.user, QString()))
                    return *refused;
            return uploads.uploads(x.request, x.user, x.request.segments.mid(4));
        }});
    routes.append({"bulk upload", Route::User, false,
        [](Exchange &x) {
            return segmentsAre(x.request.segments, {"remote.php", "dav", "bulk"});
        },
        [](const Exchange &x) { return x.request.method == "POST"; },
        [this](Exchange &x) {
            // The route accepts any method so that others than POST get a 405 here and not the 404
            // of an unknown path. Only POST has its body streamed, so the file that bulk needs
            // exists only then.
            if (x.request.method != "POST")
                return DevServerReply::error(
                    405, "Sabre\\DAV\\Exception\\MethodNotAllowed", QStringLiteral("Bulk uploads are POSTed"));
            store.ensureUser(x.request.user);
            return uploads.bulk(x.request, x.request.user);
        }});
    routes.append({"upload jobs", Route::OwnTree, false,
        [](Exchange &x) {
            if (!segmentsAre(x.request.segments, {"remote.php", "dav", "jobs", nullptr, nullptr}))
                return false;
            x.user = x.request.segments[3];
            return true;
        },
        nullptr, [this](Exchange &x) { return uploads.jobStatus(x.user, x.request.segments[4]); }});
}

// The navigation apps, with an ETag over the list: a client that sends it back in
// If-None-Match gets 304 without a body while the list is unchanged.
DevServerReply DevServer::Private::navigationAppsReply(const DevServerRequest &r)
{
    // Works on a copy, so the addresses can be rewritten below without the mutex and without
    // changing the list that was set.
    QJsonArray apps;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        apps = navigationApps;
        if (!navigationAppsSet) {
            apps = QJsonArray {
                QJsonObject {{QStringLiteral("id"), QStringLiteral("files")},
                    {QStringLiteral("name"), QStringLiteral("Files")},
                    {QStringLiteral("href"), QStringLiteral("/index.php/apps/files/")},
                    {QStringLiteral("icon"), QStringLiteral("/apps/files/img/app.svg")}, {QStringLiteral("order"), 0}},
                QJsonObject {{QStringLiteral("id"), QStringLiteral("activity")},
                    {QStringLiteral("name"), QStringLiteral("Activity")},
                    {QStringLiteral("href"), QStringLiteral("/index.php/apps/activity/")},
                    {QStringLiteral("icon"), QStringLiteral("/apps/activity/img/activity.svg")},
                    {QStringLiteral("order"), 1}}};
        }
    }
    // "absolute=true" asks for whole addresses; relative ones start at the server's root.
    if (r.query.queryItemValue(QStringLiteral("absolute")) == QLatin1String("true")) {
        QByteArray base = baseUrl();
        base.chop(1);
        for (int i = 0; i < apps.size(); ++i) {
            QJsonObject app = apps.at(i).toObject();
            for (const auto &key : {QStringLiteral("href"), QStringLiteral("icon")}) {
                const QString value = app.value(key).toString();
                if (value.startsWith(QLatin1Char('/')))
                    app.insert(key, QString(QString::fromLatin1(base) + value));
            }
            // at() returned a copy of the entry, so the changed object has to be put back into the
            // array.
            apps[i] = app;
        }
    }
    // Computed after the addresses were rewritten, so the relative and the absolute form of the
    // same list have different tags. QJsonObject keeps its keys sorted, so the same list always
    // gives the same text and the same tag.
    const QByteArray etag = '"' +
        QCryptographicHash::hash(QJsonDocument(apps).toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex() +
        '"';
    DevServerReply reply;
    if (r.header("If-None-Match") == etag) {
        reply.status = 304;
    } else {
        // The first version of OCS reports success as 100 inside the envelope, the second as 200.
        // The HTTP status is 200 for both.
        const bool v2 = r.segments.value(1) == QLatin1String("v2.php");
        reply = OcsHandler::envelope(200, v2 ? 200 : 100, QStringLiteral("OK"), apps);
    }
    // Set at the end because the envelope above replaces the whole reply. The 304 needs the tag as
    // well.
    reply.addHeader("ETag", etag);
    return reply;
}

// The page behind a login flow's link. Access is granted only by posting its form with
// the user's password and the flow's own form token, never by merely opening the link.
DevServerReply DevServer::Private::loginFlowPage(const DevServerRequest &r, const QByteArray &loginToken)
{
    // The policy allows no scripts or other content, no embedding in a frame and forms sent to
    // this server only. "no-store" keeps the page with its form token out of caches.
    auto page = [](int status, const QString &title, const QByteArray &content) {
        DevServerReply reply;
        reply.status = status;
        reply.addHeader("Content-Type", "text/html; charset=utf-8");
        reply.addHeader("Content-Security-Policy", "default-src 'none'; form-action 'self'; frame-ancestors 'none'");
        reply.addHeader("X-Frame-Options", "DENY");
        reply.addHeader("Cache-Control", "no-store");
        reply.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
            "</title></head><body><h1>" + xmlEscape(title) + "</h1>" + content + "</body></html>\n";
        return reply;
    };
    const QByteArray formToken = tokens.formToken(loginToken);
    // An empty token means that there is no such flow. This has to end here, because sameBytes
    // below would take an empty field and an empty token as equal.
    if (formToken.isEmpty())
        return page(404, QStringLiteral("This login link is not valid any more"), QByteArray());
    // The form has no action, so it is posted back to the address it came from, which contains the
    // login token. The user name comes from the request and is therefore escaped.
    auto form = [&](const QString &user, const QByteArray &note) -> QByteArray {
        return note + "<form method=\"post\"><input type=\"hidden\" name=\"requesttoken\" value=\"" + formToken +
            "\"><p><label>User <input name=\"user\" value=\"" + xmlEscape(user) +
            "\"></label></p><p><label>Password <input type=\"password\" name=\"password\"></label></p>"
            "<p><button type=\"submit\">Grant access</button></p></form>";
    };
    if (r.method == "GET" || r.method == "HEAD")
        return page(200, QStringLiteral("Connect to your account"),
            form(r.query.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded),
                "<p>A client asks for access to your files.</p>"));
    if (r.method != "POST")
        return page(405, QStringLiteral("Method not allowed"), QByteArray());
    // "+" is turned into a space while a real plus is still "%2B", and queryItemValue decodes the
    // rest.
    const QUrlQuery fields(QString::fromUtf8(r.body).replace(QLatin1Char('+'), QLatin1Char(' ')));
    const QString user = fields.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded);
    const QString password = fields.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    // The form token is compared before the password, so a request that doesn't come from this
    // page's form learns nothing about the password.
    if (!sameBytes(fields.queryItemValue(QStringLiteral("requesttoken"), QUrl::FullyDecoded).toUtf8(), formToken))
        return page(403, QStringLiteral("The form has expired"), QByteArray());
    if (!checkPassword(user, password))
        return page(403, QStringLiteral("Connect to your account"), form(user, "<p>Wrong user name or password.</p>"));
    // The flow can end between showing the page and posting it, so a failed grant is reported just
    // like an unknown link.
    if (!tokens.grantFlow(loginToken, user))
        return page(404, QStringLiteral("This login link is not valid any more"), QByteArray());
    return page(200, QStringLiteral("Access granted"), "<p>You can close this window.</p>");
}

// Needs x->route. begin gives requests without a route their own answer, so they don't get here.
DevServerReply DevServer::Private::dispatch(Exchange *x)
{
    return x->route->handle(*x);
}

DevServer::DevServer(DevServerOptions options)
    : d(new Private(std::move(options)))
{ }

// Ends the request threads and closes the store while the Private object they work on still
// exists.
DevServer::~DevServer()
{
    stop();
}

// Brings the server up step by step and returns false with a text at the first failure. A call
// while it is running changes nothing and returns true. Accounts and settings made earlier are
// used, so they may be prepared before the start.
bool DevServer::start(QString *error)
{
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        qCWarning(lcDevServer) << text;
        return false;
    };
    if (d->daemon)
        return true;
    {
        std::lock_guard<std::mutex> lock(d->stopMutex);
        // A server that was stopped has this still set. Without the reset every injected delay
        // after a new start would end at once with a 503.
        d->stopping = false;
    }
    if (d->options.dataDir.isEmpty()) {
        d->tempDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/dravik-devserver-XXXXXX"));
        if (!d->tempDir->isValid())
            return fail(QStringLiteral("Cannot create a temporary data folder"));
        d->dataDir = d->tempDir->path();
    } else {
        d->dataDir = d->options.dataDir;
    }
    QString storeError;
    // The store gets `durable` only when the caller chose the data folder, since a temporary one
    // is deleted by stop anyway.
    if (!d->store.open(d->dataDir, &storeError, d->options.ignoreCase, /*durable=*/!d->options.dataDir.isEmpty()))
        return fail(storeError);
    // Done after the store is open and before the daemon starts, so no request can be at work on
    // the uploads.
    d->uploads.recover();
    {
        std::lock_guard<std::mutex> lock(d->configMutex);
        if (d->capabilities.isEmpty())
            d->capabilities = OcsHandler::defaultCapabilities();
        if (d->serverVersion.isEmpty())
            d->serverVersion = d->options.serverVersion;
        // Catches up for accounts added while the store was closed, when addUser skipped this
        // step.
        for (auto it = d->users.cbegin(); it != d->users.cend(); ++it)
            d->store.ensureUser(it.key());
    }
    // Without a token in the options, each start makes a new one of 32 hexadecimal characters, so
    // callers must ask for it after the start.
    d->adminToken = d->options.adminToken.isEmpty() ? randomToken(16) : d->options.adminToken;

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(d->options.port);
    // inet_pton takes numeric addresses only, so "localhost" is refused here just like an IPv6
    // address.
    if (inet_pton(AF_INET, d->options.host.toLatin1().constData(), &addr.sin_addr) != 1)
        return fail(QStringLiteral("Not an IPv4 address: %1").arg(d->options.host));
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127)
        return fail(
            QStringLiteral("The development server only listens on loopback addresses, not %1").arg(d->options.host));

    // With a thread for each connection a handler or an injected delay may block without stopping
    // other requests. It is also the reason why the shared state needs its mutexes.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    if (d->options.https) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            return fail(QStringLiteral("This libmicrohttpd was built without TLS support"));
        if (!d->options.certFile.isEmpty()) {
            QFile cert(d->options.certFile), key(d->options.keyFile);
            if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("Cannot read the certificate %1 or key %2")
                                .arg(d->options.certFile, d->options.keyFile));
            d->certPem = cert.readAll();
            d->keyPem = key.readAll();
        } else {
            QString certError;
            // Without a certificate file a new self-signed pair is made at each start, so clients
            // have to read the certificate again after a restart.
            if (!makeSelfSignedCertificate(&d->certPem, &d->keyPem, &certError))
                return fail(certError);
        }
        flags |= MHD_USE_TLS;
        // Beside the data, so that clients in other processes can be told to trust it.
        QFile certOut(d->dataDir + QStringLiteral("/server-cert.pem"));
        if (certOut.open(QIODevice::WriteOnly | QIODevice::Truncate))
            certOut.write(d->certPem);
    }

    // The options are variable arguments without conversion to the expected type, so the number
    // must be an unsigned int exactly. The memory limit is cast to size_t, and the timeout is
    // written 120u, for the same reason.
    const unsigned int connectionLimit = 256;
    if (d->options.https) {
        // The port argument is 0 because the address option already contains it. Apart from the
        // key and certificate, the options are the same as in the other branch, so a change
        // belongs in both.
        d->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Private::access, d.get(), MHD_OPTION_SOCK_ADDR, &addr,
            MHD_OPTION_URI_LOG_CALLBACK, &Private::uriLog, d.get(), MHD_OPTION_NOTIFY_COMPLETED, &Private::completed,
            d.get(), MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(256 * 1024), MHD_OPTION_CONNECTION_LIMIT,
            connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_EXTERNAL_LOGGER, &mhdLogger, nullptr,
            MHD_OPTION_HTTPS_MEM_KEY, d->keyPem.constData(), MHD_OPTION_HTTPS_MEM_CERT, d->certPem.constData(),
            MHD_OPTION_END);
    } else {
        d->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Private::access, d.get(), MHD_OPTION_SOCK_ADDR, &addr,
            MHD_OPTION_URI_LOG_CALLBACK, &Private::uriLog, d.get(), MHD_OPTION_NOTIFY_COMPLETED, &Private::completed,
            d.get(), MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(256 * 1024), MHD_OPTION_CONNECTION_LIMIT,
            connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_EXTERNAL_LOGGER, &mhdLogger, nullptr,
            MHD_OPTION_END);
    }
    if (!d->daemon)
        return fail(QStringLiteral("Cannot listen on %1:%2").arg(d->options.host).arg(d->options.port));
    // With port 0 in the options the system picks a free one. Only the daemon knows which, and
    // url(), used in the next step, depends on it.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_BIND_PORT);
    d->port = info ? info->port : d->options.port;
    d->dav.setBaseUrl(url().toEncoded());
    QString pushError;
    // A push server that can't start doesn't stop the rest: the capability is then left out and
    // clients go without it.
    if (!d->push.start(d->options.host, d->certPem, d->keyPem, &pushError))
        qCWarning(lcDevServer) << "No push notifications:" << pushError;
    return true;
}

// Can be called on a server that never started or failed half-way: the daemon is stopped only if
// there is one, and the remaining steps run in any case.
void DevServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->stopMutex);
        // Must happen before the daemon is stopped. MHD_stop_daemon waits for the request threads,
        // and one held in a long injected delay would keep it waiting until that delay is over.
        d->stopping = true;
    }
    d->stopWake.notify_all();
    if (d->daemon) {
        MHD_stop_daemon(d->daemon);
        d->daemon = nullptr;
    }
    // After the request threads: their changes still tell the push connections.
    d->push.stop();
    d->store.close();
    // Comes last, since it deletes the folder in which the store had its files.
    d->tempDir.reset();
}

bool DevServer::isRunning() const
{
    return d->daemon != nullptr;
}

QUrl DevServer::url() const
{
    QUrl u;
    u.setScheme(d->options.https ? QStringLiteral("https") : QStringLiteral("http"));
    u.setHost(d->options.host);
    u.setPort(d->port);
    u.setPath(QStringLiteral("/"));
    return u;
}

QUrl DevServer::davUrl(const QString &user) const
{
    QUrl u = url();
    // userRoot returns an already encoded path. StrictMode takes it as such, so a "%20" in it
    // stays one and is not encoded a second time.
    u.setPath(QString::fromLatin1(DavHandler::userRoot(user)), QUrl::StrictMode);
    return u;
}

quint16 DevServer::port() const
{
    return d->port;
}

QByteArray DevServer::adminToken() const
{
    return d->adminToken;
}

QByteArray DevServer::certificatePem() const
{
    return d->certPem;
}

QString DevServer::dataDir() const
{
    return d->dataDir;
}

bool DevServer::addUser(const QString &user, const QString &password, const QString &displayName)
{
    // A "/" would split the name into two path segments, and a ":" would end it early in Basic
    // credentials, so such a user could never log in or reach the tree.
    if (user.isEmpty() || user.contains(QLatin1Char('/')) || user.contains(QLatin1Char(':')))
        return false;
    d->addUser(user, password, displayName);
    return true;
}

QStringList DevServer::users() const
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    QStringList names = d->users.keys();
    // QHash returns its keys in no fixed order; sorting makes the result predictable.
    names.sort();
    return names;
}

void DevServer::setCapability(const QStringList &path, const QJsonValue &value)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    // The defaults are filled in first because start does so only for an empty set. Otherwise a
    // single capability set before the start would remain the only one.
    if (d->capabilities.isEmpty())
        d->capabilities = OcsHandler::defaultCapabilities();
    d->capabilities = OcsHandler::withValue(d->capabilities, path, value);
}

// Shows the stored set only. The locking, push and encryption entries that ocsSnapshot adds for
// clients are not in it.
QJsonObject DevServer::capabilities() const
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    return d->capabilities.isEmpty() ? OcsHandler::defaultCapabilities() : d->capabilities;
}

// A version set before the start wins over the one in the options, which start uses only when none
// is set.
void DevServer::setServerVersion(const QString &version)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->serverVersion = version;
}

void DevServer::setRedirect(const QString &path, int status, const QString &location)
{
    d->wizard.setRedirect(path, status, location.toUtf8());
}

void DevServer::setBrowserLogin(bool on)
{
    d->wizard.setBrowserLogin(on);
}

void DevServer::setMaintenanceMode(bool on)
{
    d->maintenance = on;
}

void DevServer::setEnforceSharePassword(bool on)
{
    d->shares.setEnforcePassword(on);
}

int DevServer::shareCount() const
{
    return d->shares.shareCount();
}

QJsonArray DevServer::shares() const
{
    return d->shares.allShares(url());
}

bool DevServer::setFileTags(
    const QString &user, const QString &path, const QStringList &tags, const QStringList &systemTags)
{
    const auto item = d->store.item(user, path);
    if (!item)
        return false;
    d->shares.setFileTags(item->fileId, tags, systemTags);
    return true;
}

bool DevServer::addFileActivity(const QString &user, const QString &path, const QString &subject)
{
    const auto item = d->store.item(user, path);
    if (!item)
        return false;
    // Goes through activityApp() and not the member directly, so that the activity capability is
    // announced along with it.
    activityApp().addFileActivityWithSubject(user, item->path, item->fileId, subject, QStringLiteral("file_changed"));
    return true;
}

void DevServer::addGroup(const QString &group, const QString &displayName)
{
    d->shares.addGroup(group, displayName);
}

void DevServer::addEditLocallyToken(const QString &user, const QString &path, const QString &token)
{
    d->shares.addEditLocallyToken(user, path, token);
}

void DevServer::setUpdateInformation(const QByteArray &xml)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->updateInformation = xml;
}

QUrl DevServer::updateUrl() const
{
    return QUrl(url().toString() + QStringLiteral("updates/client/"));
}

void DevServer::setNavigationApps(const QJsonArray &apps)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->navigationApps = apps;
    d->navigationAppsSet = true;
}

void DevServer::setRefuseCredentials(bool on)
{
    d->refuseCredentials = on;
}

void DevServer::setServiceUnavailable(bool on)
{
    d->serviceUnavailable = on;
}

void DevServer::setReportedUserId(const QString &id)
{
    std::lock_guard<std::mutex> lock(d->configMutex);
    d->reportedUserId = id;
}

namespace {
// The control interface refuses what the store cannot hold, loudly: a test that slips
// should fail at the slip, not later on an item nobody can reach.
bool controlPathOk(const char *operation, const QString &path, QString *error = nullptr)
{
    QString why;
    if (DevServerStore::validPath(path, &why))
        return true;
    qCWarning(lcDevServer).noquote() << operation << "refused:" << why;
    if (error)
        *error = why;
    return false;
}
} // namespace

// Stores content the way an upload does: it is written to a temporary file first, which
// commitUpload then takes over. The user's tree is created when needed. On failure `error`, if
// given, gets the reason.
bool DevServer::putFile(
    const QString &user, const QString &path, const QByteArray &content, qint64 mtime, QString *error)
{
    if (!controlPathOk("putFile", path, error))
        return false;
    d->store.ensureUser(user);
    DevServerStore::Upload upload;
    upload.tmpFile = d->store.newUploadPath();
    upload.mtime = mtime;
    QFile f(upload.tmpFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size()) {
        if (error)
            *error = f.errorString();
        return false;
    }
    // Closing writes out what QFile still has in its buffer. The store must not take the file over
    // before that.
    f.close();
    const int status = d->store.commitUpload(user, path, upload);
    if (status >= 300) {
        // When a commit fails the temporary file is still there, and no exchange exists here that
        // would delete it later.
        QFile::remove(upload.tmpFile);
        if (error)
            *error = QStringLiteral("Cannot store %1: status %2").arg(path).arg(status);
        return false;
    }
    return true;
}

bool DevServer::mkdir(const QString &user, const QString &path)
{
    if (!controlPathOk("mkdir", path))
        return false;
    d->store.ensureUser(user);
    return d->store.mkcol(user, path) == 201;
}

bool DevServer::remove(const QString &user, const QString &path)
{
    if (!controlPathOk("remove", path))
        return false;
    return d->store.remove(user, path) == 204;
}

bool DevServer::move(const QString &user, const QString &from, const QString &to)
{
    if (!controlPathOk("move", from) || !controlPathOk("move", to))
        return false;
    const int status = d->store.transfer(user, from, to, true, true);
    // As in WebDAV, 201 stands for a new target and 204 for one that was replaced.
    return status == 201 || status == 204;
}

bool DevServer::setPermissions(const QString &user, const QString &path, const QByteArray &permissions)
{
    if (!controlPathOk("setPermissions", path))
        return false;
    return d->store.setPermissions(user, path, permissions);
}

std::optional<DavItem> DevServer::stat(const QString &user, const QString &path) const
{
    return d->store.item(user, path);
}

QVector<DavItem> DevServer::children(const QString &user, const QString &path) const
{
    return d->store.children(user, path);
}

// A missing item, a folder, an unreadable file and an empty file all give an empty array. Use stat
// to tell them apart.
QByteArray DevServer::fileContent(const QString &user, const QString &path) const
{
    const auto item = d->store.item(user, path);
    if (!item || item->isDir)
        return QByteArray();
    QFile f(d->store.blobPath(item->fileId));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray DevServer::publicFileId(qint64 fileId) const
{
    return d->store.publicId(fileId);
}

void DevServer::setAsyncUploads(bool on, int pollsBeforeDone)
{
    d->uploads.setAsync(on, pollsBeforeDone);
}

void DevServer::announceLocking(bool on)
{
    d->lockingAnnounced = on;
}

// Takes the lock through the same method as a LOCK request, so the same rules decide whether it is
// granted.
bool DevServer::lockFile(
    const QString &user, const QString &path, const QString &owner, int type, const QString &editor, qint64 timeoutSecs)
{
    if (!controlPathOk("lockFile", path))
        return false;
    FileLock lock;
    lock.owner = owner;
    lock.type = type;
    lock.editor = editor;
    lock.timeout = timeoutSecs;
    return d->dav.lock(user, path, lock).status == 200;
}

// Looks up who holds the lock and releases it in that name, so it works whoever the holder is.
// Without a lock it returns false.
bool DevServer::unlockFile(const QString &user, const QString &path)
{
    const auto lock = fileLock(user, path);
    return lock && d->dav.unlock(user, path, lock->owner).status == 200;
}

std::optional<FileLock> DevServer::fileLock(const QString &user, const QString &path) const
{
    const auto item = d->store.item(user, path);
    return item ? d->store.lock(item->fileId) : std::nullopt;
}

// Stands in for the user at the login page, without a password. The token is the last part of the
// address without its query: ".../login/v2/flow/abc?user=ann" gives "abc".
bool DevServer::grantLoginFlow(const QString &user, const QString &loginUrl)
{
    return d->tokens.grantFlow(loginUrl.section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0).toLatin1(), user);
}

QString DevServer::createAppPassword(const QString &user)
{
    return d->tokens.createAppPassword(user);
}

int DevServer::appPasswordCount(const QString &user) const
{
    return d->tokens.appPasswordCount(user);
}

int DevServer::orderRemoteWipe(const QString &user, const QString &appPassword)
{
    return d->tokens.orderWipe(user, appPassword);
}

int DevServer::remoteWipesDone(const QString &user) const
{
    return d->tokens.wipesDone(user);
}

void DevServer::announceUserStatus(bool on, bool emoji)
{
    setCapability({QStringLiteral("user_status"), QStringLiteral("enabled")}, on);
    setCapability({QStringLiteral("user_status"), QStringLiteral("supports_emoji")}, emoji);
}

void DevServer::setPredefinedUserStatuses(const QJsonArray &statuses)
{
    d->userStatus.setPredefinedStatuses(statuses);
}

QJsonObject DevServer::userStatus(const QString &user) const
{
    return d->userStatus.status(user);
}

void DevServer::setUserStatus(const QString &user, const QJsonObject &fields)
{
    d->userStatus.setStatus(user, fields);
}

// Takes effect in the capabilities only while the push server runs; ocsSnapshot checks both.
void DevServer::announcePush(bool on)
{
    d->pushAnnounced = on;
}

QUrl DevServer::pushUrl() const
{
    return d->pushUrl();
}

void DevServer::sendPush(const QString &user, const QString &message)
{
    d->push.send(user, message);
}

int DevServer::pushConnections(const QString &user) const
{
    return d->push.connections(user);
}

bool DevServer::setPushAvailable(bool on)
{
    return d->push.setAvailable(on);
}

void DevServer::addFault(const DevServerFault &fault)
{
    std::lock_guard<std::mutex> lock(d->faultMutex);
    d->faults.append(fault);
}

void DevServer::clearFaults()
{
    d->clearFaults();
}

void DevServer::announceEndToEndEncryption(const QString &apiVersion)
{
    d->e2ee.setApiVersion(apiVersion);
}

QByteArray DevServer::e2eeServerPublicKey() const
{
    return d->e2ee.serverPublicKeyPem();
}

QByteArray DevServer::e2eeCertificate(const QString &user) const
{
    return d->e2ee.certificate(user);
}

void DevServer::setE2eeCertificate(const QString &user, const QByteArray &pem)
{
    d->e2ee.setCertificate(user, pem);
}

QByteArray DevServer::e2eePrivateKey(const QString &user) const
{
    return d->e2ee.privateKey(user);
}

void DevServer::setE2eePrivateKey(const QString &user, const QByteArray &wrapped)
{
    d->e2ee.setPrivateKey(user, wrapped);
}

// Either pointer may be null when the caller needs just one of the two. Without metadata for the
// file both are left untouched.
bool DevServer::e2eeMetadata(qint64 fileId, QByteArray *document, QByteArray *signature) const
{
    const auto m = d->e2ee.metadata(fileId);
    if (!m)
        return false;
    if (document)
        *document = m->document;
    if (signature)
        *signature = m->signature;
    return true;
}

void DevServer::setE2eeMetadata(qint64 fileId, const QByteArray &document, const QByteArray &signature)
{
    d->e2ee.setMetadata(fileId, {document, signature});
}

void DevServer::setE2eeEncrypted(qint64 fileId, bool encrypted)
{
    d->e2ee.setEncrypted(fileId, encrypted);
}

QByteArray DevServer::e2eeLockToken(qint64 fileId) const
{
    return d->e2ee.lockToken(fileId);
}

QByteArray DevServer::e2eeLastCertificateRequest(const QString &user) const
{
    return d->e2ee.lastCertificateRequest(user);
}

QByteArray DevServer::e2eeSignRequest(const QString &user, const QByteArray &csrPem) const
{
    return d->e2ee.signRequest(user, csrPem);
}

// Returns a copy, so requests arriving later don't change what the caller is looking at.
QVector<DevServerRequestRecord> DevServer::requestLog() const
{
    std::lock_guard<std::mutex> lock(d->logMutex);
    return d->log;
}

void DevServer::clearRequestLog()
{
    std::lock_guard<std::mutex> lock(d->logMutex);
    // Raising the base keeps old indexes from hitting new entries: after clearing 3 entries the
    // base is 3, so a running request with index 2 is ignored and the next request gets 3.
    d->logBase += d->log.size();
    d->log.clear();
    // Peaks start again from what is going on at this moment and not from zero, because those
    // requests still overlap with whatever comes next.
    d->peakInProgress = d->inProgress;
}

// Takes a verb such as "PUT", or a verb and a path such as "PUT /a%20b" with the path encoded as
// it was sent. For a key never seen it returns 0.
int DevServer::requestsAtOnce(const QByteArray &verb) const
{
    std::lock_guard<std::mutex> lock(d->logMutex);
    return d->peakInProgress.value(verb);
}

// The admin interface: the in-process API over HTTP for tests in other processes, one
// route per operation under /_devserver/. The routes come first in the table, and the
// last of them answers any other path under /_devserver/, so that every request there
// needs the admin token.
void DevServer::Private::setUpAdminRoutes()
{
    // A route for `method` (any when empty) on /_devserver/<op> (and below it with `below`).
    auto admin = [this](const char *name, QByteArray method, const char *op, bool below,
                     std::function<DevServerReply(Exchange &, const QJsonObject &)> handle,
                     std::function<bool(const Exchange &)> streamsBody = nullptr) {
        routes.append({name, Route::AdminToken, true,
            [method, op, below](Exchange &x) {
                // With `below` at least one segment must follow the operation. segmentsAre alone
                // would accept none, and the lock and file handlers read segments[2] without a
                // check of their own.
                return (method.isEmpty() || x.request.method == method) &&
                    segmentsAre(x.request.segments, {"_devserver", op}, below) &&
                    (below ? x.request.segments.size() > 2 : true);
            },
            streamsBody,
            [handle](Exchange &x) {
                // A streamed body isn't parsed as JSON, so its handler gets an empty object. The
                // same happens with a missing or broken JSON body, so handlers see absent fields
                // and not an error.
                return handle(
                    x, x.request.bodyFile.isEmpty() ? QJsonDocument::fromJson(x.request.body).object() : QJsonObject());
            }});
    };
    auto ok = [](const QJsonObject &o = QJsonObject()) {
        return DevServerReply::json(200, QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    auto bad = [](const QString &msg) {
        return DevServerReply::json(
            400, QJsonDocument(QJsonObject {{QStringLiteral("error"), msg}}).toJson(QJsonDocument::Compact));
    };
    // A missing field and one that isn't a string both give an empty text, which the handlers
    // treat as not given.
    auto str = [](const QJsonObject &body, const char *key) { return body.value(QLatin1String(key)).toString(); };
    admin("admin: wizard redirects", QByteArray(), "redirects", false,
        [this](Exchange &x, const QJsonObject &body) { return wizard.adminRedirects(x.request, body); });
    admin("admin: wizard front page", "POST", "frontpage", false,
        [this](Exchange &, const QJsonObject &body) { return wizard.adminFrontPage(body); });

    admin("admin: add user", "POST", "users", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
        const QString user = str(body, "user");
        if (user.isEmpty() || user.contains(QLatin1Char('/')) || user.contains(QLatin1Char(':')))
            return bad(QStringLiteral("a user name without \"/\" and \":\" is needed"));
        addUser(user, str(body, "password"), str(body, "displayName"));
        return ok();
    });
    // Activities and notifications; adding one announces the activity app.
    admin("admin: activities", QByteArray(), "activities", false, [this](Exchange &x, const QJsonObject &body) {
        announceActivities();
        return activityApp.admin(x.request, body);
    });
    // The chat app's calls and the replies posted to it.
    admin("admin: chat", QByteArray(), "chat", false,
        [this](Exchange &x, const QJsonObject &body) { return chatApp.admin(x.request, body); });
    admin("admin: unified search", QByteArray(), "search", false,
        [this](Exchange &x, const QJsonObject &body) { return unifiedSearch.admin(x.request, body); });
    admin("admin: clear faults", "DELETE", "faults", false, [this, ok](Exchange &, const QJsonObject &) {
        clearFaults();
        return ok();
    });
    admin("admin: add fault", "POST", "faults", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
        DevServerFault f;
        f.verb = str(body, "verb").toLatin1();
        f.pathPattern = str(body, "path");
        f.depth = str(body, "depth").toLatin1();
        // One hit is the default, so a test that leaves out the count disturbs a single request.
        // Passing 0 makes the fault stay until the faults are cleared.
        f.count = body.value(QStringLiteral("count")).toInt(1);
        f.status = body.value(QStringLiteral("status")).toInt(0);
        f.delayMs = body.value(QStringLiteral("delayMs")).toInt(0);
        // Read as a double because toInt would not hold offsets beyond the range of int. The
        // default of -1 means no cut, while 0 cuts before the first byte.
        f.dropAfterBytes = qint64(body.value(QStringLiteral("dropAfterBytes")).toDouble(-1));
        f.body = str(body, "body").toUtf8();
        f.contentType = str(body, "contentType").toLatin1();
        f.ignoreRange = body.value(QStringLiteral("ignoreRange")).toBool(false);
        f.dropAnswer = body.value(QStringLiteral("dropAnswer")).toBool(false);
        f.delayAfterBody = body.value(QStringLiteral("delayAfterBody")).toBool(false);
        // Checked now because an invalid pattern never matches anything: the fault would sit in
        // the list without effect and the test would wait for it in vain.
        if (!QRegularExpression(f.pathPattern).isValid())
            return bad(QStringLiteral("path is not a valid regular expression"));
        std::lock_guard<std::mutex> lock(faultMutex);
        faults.append(f);
        return ok();
    });
    admin("admin: list shares", "GET", "shares", false, [this](Exchange &, const QJsonObject &) {
        return DevServerReply::json(
            200, QJsonDocument(shares.allShares(QUrl(QString::fromLatin1(baseUrl())))).toJson(QJsonDocument::Compact));
    });
    admin("admin: file tags", "POST", "tags", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
        const auto item = store.item(str(body, "user"), str(body, "path"));
        if (!item)
            return bad(QStringLiteral("no such file"));
        const auto list = [&](const char *key) {
            QStringList values;
            for (const auto &value : body.value(QLatin1String(key)).toArray())
                values.append(value.toString());
            return values;
        };
        shares.setFileTags(item->fileId, list("tags"), list("systemTags"));
        return ok();
    });
    admin(
        "admin: file activity", "POST", "activities", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
            const auto item = store.item(str(body, "user"), str(body, "path"));
            if (!item)
                return bad(QStringLiteral("no such file"));
            announceActivities();
            activityApp.addFileActivityWithSubject(
                str(body, "user"), item->path, item->fileId, str(body, "subject"), QStringLiteral("file_changed"));
            return ok();
        });
    admin("admin: add group", "POST", "groups", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
        if (str(body, "group").isEmpty())
            return bad(QStringLiteral("group is needed"));
        shares.addGroup(str(body, "group"), str(body, "displayName"));
        return ok();
    });
    admin("admin: maintenance", "POST", "maintenance", false, [this, ok](Exchange &, const QJsonObject &body) {
        maintenance = body.value(QStringLiteral("enabled")).toBool();
        return ok();
    });
    admin(
        "admin: capability", "POST", "capabilities", false, [this, bad, ok, str](Exchange &, const QJsonObject &body) {
            // "files/locking" becomes the path "files", "locking". Empty parts are skipped, so a
            // leading slash makes no difference, and "/" alone counts as no path.
            const QStringList path = str(body, "path").split(QLatin1Char('/'), Qt::SkipEmptyParts);
            if (path.isEmpty())
                return bad(QStringLiteral("path is needed"));
            std::lock_guard<std::mutex> lock(configMutex);
            capabilities = OcsHandler::withValue(capabilities, path, body.value(QStringLiteral("value")));
            return ok();
        });
    admin("admin: clear log", "DELETE", "log", false, [this, ok](Exchange &, const QJsonObject &) {
        std::lock_guard<std::mutex> lock(logMutex);
        logBase += log.size();
        log.clear();
        return ok();
    });
    admin("admin: read log", "GET", "log", false, [this](Exchange &, const QJsonObject &) {
        QJsonArray entries;
        std::lock_guard<std::mutex> lock(logMutex);
        for (const auto &rec : log) {
            QJsonObject headers;
            // A JSON object has one value for each key, so of several headers with the same name
            // the last one is shown.
            for (const auto &h : rec.headers)
                headers.insert(QString::fromLatin1(h.first), QString::fromUtf8(h.second));
            entries.append(QJsonObject {{QStringLiteral("time"), rec.time.toString(Qt::ISODateWithMs)},
                {QStringLiteral("method"), QString::fromLatin1(rec.method)},
                {QStringLiteral("target"), QString::fromUtf8(rec.target)}, {QStringLiteral("path"), rec.path},
                {QStringLiteral("status"), rec.status}, {QStringLiteral("bodyReceived"), rec.bodyReceived},
                {QStringLiteral("headers"), headers}});
        }
        return DevServerReply::json(200, QJsonDocument(entries).toJson(QJsonDocument::Compact));
    });
    admin("admin: asynchronous uploads", "POST", "async", false, [this, ok](Exchange &, const QJsonObject &body) {
        uploads.setAsync(
            body.value(QStringLiteral("enabled")).toBool(), body.value(QStringLiteral("pollsBeforeDone")).toInt());
        return ok();
    });
    // {"unauthorized": bool, "unavailable": bool, "userId": text}: the switches of a server in trouble.
    admin("admin: switches", "POST", "switches", false, [this, ok](Exchange &, const QJsonObject &body) {
        // Only the switches named in the body change, so a test can turn one without knowing the
        // state of the others. The first two are atomic; the user id is a string and needs the
        // mutex.
        if (body.contains(QStringLiteral("unauthorized")))
            refuseCredentials = body.value(QStringLiteral("unauthorized")).toBool();
        if (body.contains(QStringLiteral("unavailable")))
            serviceUnavailable = body.value(QStringLiteral("unavailable")).toBool();
        if (body.contains(QStringLiteral("userId"))) {
            std::lock_guard<std::mutex> lock(configMutex);
            reportedUserId = body.value(QStringLiteral("userId")).toString();
        }
        return ok();
    });
    admin("admin: navigation apps", "POST", "navigation", false, [this, bad, ok](Exchange &, const QJsonObject &body) {
        if (!body.value(QStringLiteral("apps")).isArray())
            return bad(QStringLiteral("apps (an array) is needed"));
        std::lock_guard<std::mutex> lock(configMutex);
        navigationApps = body.value(QStringLiteral("apps")).toArray();
        navigationAppsSet = true;
        return ok();
    });
    admin(
        "admin: update information", "POST", "updateinfo", false, [this, bad, ok](Exchange &, const QJsonObject &body) {
            if (!body.value(QStringLiteral("xml")).isString())
                return bad(QStringLiteral("xml (a text) is needed"));
            std::lock_guard<std::mutex> lock(configMutex);
            updateInformation = body.value(QStringLiteral("xml")).toString().toUtf8();
            return ok();
        });
    admin("admin: features", "POST", "features", false, [this, ok](Exchange &, const QJsonObject &body) {
        if (body.contains(QStringLiteral("locking")))
            lockingAnnounced = body.value(QStringLiteral("locking")).toBool();
        if (body.contains(QStringLiteral("push")))
            pushAnnounced = body.value(QStringLiteral("push")).toBool();
        if (body.contains(QStringLiteral("pushAvailable")))
            push.setAvailable(body.value(QStringLiteral("pushAvailable")).toBool());
        if (body.contains(QStringLiteral("e2ee")))
            e2ee.setApiVersion(body.value(QStringLiteral("e2ee")).toString());
        return ok();
    });
    admin("admin: grant login flow", "POST", "loginflow", false, [this, ok, str](Exchange &, const QJsonObject &body) {
        const QString user = str(body, "user");
        const QByteArray token =
            str(body, "login").section(QLatin1Char('/'), -1).section(QLatin1Char('?'), 0, 0).toLatin1();
        // The answer is 200 even when nothing was granted, so callers have to look at "granted".
        // An empty user is refused before the flow is touched.
        return ok({{QStringLiteral("granted"), !user.isEmpty() && tokens.grantFlow(token, user)}});
    });
    admin("admin: app password", "POST", "apppasswords", false,
        [this, bad, ok, str](Exchange &, const QJsonObject &body) {
            const QString user = str(body, "user");
            if (user.isEmpty())
                return bad(QStringLiteral("user is needed"));
            return ok({{QStringLiteral("appPassword"), tokens.createAppPassword(user)}});
        });
    admin("admin: wipes done", "GET", "wipe", false, [this, ok](Exchange &x, const QJsonObject &) {
        return ok({{QStringLiteral("done"),
            tokens.wipesDone(x.request.query.queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded))}});
    });
    admin("admin: order wipe", "POST", "wipe", false, [this, ok, str](Exchange &, const QJsonObject &body) {
        return ok({{QStringLiteral("ordered"), tokens.orderWipe(str(body, "user"), str(body, "appPassword"))}});
    });
    // {"user": name, "status": {fields}} sets a user's status as another client would;
    // {"predefined": [...]} replaces the predefined statuses.
    admin("admin: user status", "POST", "userstatus", false, [this, ok, str](Exchange &, const QJsonObject &body) {
        // Both parts may come in one body. The predefined list is replaced first, so the status is
        // set with the new list in place, and the answer shows the result.
        if (body.value(QStringLiteral("predefined")).isArray())
            userStatus.setPredefinedStatuses(body.value(QStringLiteral("predefined")).toArray());
        if (body.value(QStringLiteral("status")).isObject())
            userStatus.setStatus(str(body, "user"), body.value(QStringLiteral("status")).toObject());
        return ok({{QStringLiteral("status"), userStatus.status(str(body, "user"))}});
    });
    admin("admin: push", "POST", "push", false, [this, ok, str](Exchange &, const QJsonObject &body) {
        const QString user = str(body, "user");
        push.send(user, str(body, "message"));
        return ok({{QStringLiteral("connections"), push.connections(user)}});
    });
    // /_devserver/locks/<user>/<path>: POST takes a lock as {"owner","type","editor","timeout"},
    // DELETE releases it whoever holds it.
    auto lockResult = [](const DevServerReply &reply) {
        // The caller sees 200 or 409, and the exact status, such as 423 for a lock held by
        // somebody else, is in the JSON.
        return DevServerReply::json(reply.status == 200 ? 200 : 409,
            QJsonDocument(QJsonObject {{QStringLiteral("status"), reply.status}}).toJson(QJsonDocument::Compact));
    };
    admin(
        "admin: take lock", "POST", "locks", true, [this, bad, lockResult, str](Exchange &x, const QJsonObject &body) {
            FileLock lock;
            lock.owner = str(body, "owner");
            lock.type = body.value(QStringLiteral("type")).toInt(FileLock::User);
            lock.editor = str(body, "editor");
            lock.timeout = qint64(body.value(QStringLiteral("timeout")).toDouble(-1));
            if (lock.owner.isEmpty())
                return bad(QStringLiteral("owner is needed"));
            // For /_devserver/locks/ann/docs/a.txt, s[2] is the user "ann" and the rest is joined
            // to "docs/a.txt".
            const QStringList &s = x.request.segments;
            return lockResult(dav.lock(s[2], s.mid(3).join(QLatin1Char('/')), lock));
        });
    admin("admin: release lock", "DELETE", "locks", true, [this, lockResult](Exchange &x, const QJsonObject &) {
        const QStringList &s = x.request.segments;
        const QString user = s[2], path = s.mid(3).join(QLatin1Char('/'));
        const auto item = store.item(user, path);
        // The holder is looked up so that the release is made in the holder's name. Without a lock
        // the request is made as the tree's user, and dav.unlock decides on the answer.
        const auto lock = item ? store.lock(item->fileId) : std::nullopt;
        return lockResult(dav.unlock(user, path, lock ? lock->owner : user));
    });
    // /_devserver/files/<user>/<path>: PUT stores the body, DELETE removes, MKCOL creates a
    // folder, MOVE takes the target path (in the user's tree) from the query item "to".
    admin(
        "admin: files", QByteArray(), "files", true,
        [this, bad](Exchange &x, const QJsonObject &) {
            const DevServerRequest &r = x.request;
            const QString user = r.segments[2];
            const QString path = r.segments.mid(3).join(QLatin1Char('/'));
            const QString to = r.query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
            QString why;
            // The target is checked for MOVE only, as the other methods don't use it. Nothing has
            // been changed when this refuses.
            if (!DevServerStore::validPath(path, &why) || (r.method == "MOVE" && !DevServerStore::validPath(to, &why)))
                return bad(why);
            store.ensureUser(user);
            // What a method other than the four below gets; the store is not changed then.
            int status = 405;
            if (r.method == "PUT") {
                DevServerStore::Upload upload;
                // The body was streamed to this file. If the commit fails, the file is still there
                // and completed deletes it.
                upload.tmpFile = r.bodyFile;
                upload.mtime = r.query.hasQueryItem(QStringLiteral("mtime"))
                    ? r.query.queryItemValue(QStringLiteral("mtime")).toLongLong()
                    : -1;
                status = store.commitUpload(user, path, upload);
            } else if (r.method == "DELETE") {
                status = store.remove(user, path);
            } else if (r.method == "MKCOL") {
                status = store.mkcol(user, path);
            } else if (r.method == "MOVE") {
                status = store.transfer(user, path, to, true, true);
            }
            // Looks up the item after the change, so the answer has the new ETag and id. A move
            // that succeeded is looked up at its target, a failed one at its source. After a
            // delete nothing is found and both fields are missing.
            const auto item = store.item(user, r.method == "MOVE" && status < 300 ? to : path);
            QJsonObject result {{QStringLiteral("status"), status}};
            if (item) {
                result.insert(QStringLiteral("etag"), QString::fromLatin1(item->etag));
                result.insert(QStringLiteral("fileid"), item->fileId);
            }
            return DevServerReply::json(status < 300 ? 200 : 409, QJsonDocument(result).toJson(QJsonDocument::Compact));
        },
        [](const Exchange &x) { return x.request.method == "PUT"; });
    routes.append({"admin: unknown", Route::AdminToken, true,
        [](Exchange &x) { return segmentsAre(x.request.segments, {"_devserver"}, true); }, nullptr,
        [](Exchange &) {
            return DevServerReply::error(
                404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Unknown admin operation"));
        }});
}

// Each call announces the activity app, even one that only reads, because a client would not ask
// for activities without the capability.
ActivityHandler &DevServer::activityApp()
{
    d->announceActivities();
    return d->activityApp;
}

// Announces the group folders in the capabilities as a side effect. The reference stays valid as
// long as the server object exists, also across stop and start.
GroupFoldersHandler &DevServer::groupFoldersApp()
{
    setCapability({QStringLiteral("groupfolders"), QStringLiteral("hasGroupFolders")}, true);
    return d->groupFolders;
}

ChatHandler &DevServer::chatApp()
{
    return d->chatApp;
}

NotificationHandler &DevServer::notificationsApp()
{
    return d->notificationsApp;
}

SearchHandler &DevServer::unifiedSearch()
{
    return d->unifiedSearch;
}

} // namespace TBK
