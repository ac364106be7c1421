/*
 * Plays both ends of a sync: the same paths are written into a temporary folder and into an
 * in-process development server, while a journal holds what the two last agreed on. syncedTree()
 * builds that agreed state, later operations make one side differ, and runSync() lets the engine
 * decide what follows. The engine's signals fill the result fields that expect() and
 * checkNothingLost() read. Each run clears those fields first, so a scenario reads them before it
 * starts the next run.
 */
#include "syncenginefixture.h"

#include "config/filesystem.h"
#include "discovery/discoverysingledirectoryjob.h"
#include "testcredentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSignalSpy>

using namespace TBK;

// Setup stops at the first failure and leaves the account, journal and engine null, so a test
// checks setupError() before it uses them. The server starts before the account is made, because
// its URL depends on the port it gets.
SyncEngineFixture::SyncEngineFixture(DevServerOptions options)
    : _server(new DevServer(options))
{
    if (!_dir.isValid()) {
        _setupError = QStringLiteral("no temporary folder");
        return;
    }
    QString error;
    if (!_server->start(&error)) {
        _setupError = QStringLiteral("development server did not start: ") + error;
        return;
    }
    _server->addUser(user(), QStringLiteral("pw"));

    _localRoot = _dir.path() + QStringLiteral("/root/");
    QDir().mkpath(_localRoot);

    _account = Account::create();
    _account->setUrl(_server->url());
    _account->setDavUser(user());
    _account->setCredentials(new TestCredentials(user(), QStringLiteral("pw")));
    refreshCapabilities();

    _journal.reset(new SyncJournalDb(_localRoot + QStringLiteral(".sync_fixture.db")));
    resetEngine();
}

// The engine goes first, since it holds a plain pointer to the journal; the server stops after
// both.
SyncEngineFixture::~SyncEngineFixture()
{
    _engine.reset();
    _journal.reset();
    if (_server)
        _server->stop();
}

void SyncEngineFixture::resetEngine(const SyncOptions &options)
{
    // The old engine is destroyed before its successor is built, so that two engines do not share
    // the journal.
    _engine.reset();
    _engine.reset(new SyncEngine(_account, _localRoot, options, QStringLiteral("/"), _journal.get()));
    connectEngine();
}

void SyncEngineFixture::connectEngine()
{
    // The connections have the engine as their context and end with it, which is why resetEngine()
    // makes them anew for each engine.
    auto engine = _engine.get();
    QObject::connect(engine, &SyncEngine::itemDiscovered, engine, [this](const SyncFileItemPtr &item) {
        ++_reportedItems;
        if (!keepItems)
            return;
        // A rename a>b is filed under both a and b, so expect() finds it by either name, and
        // items() can hold more entries than reportedItemCount() says.
        _items.insert(item->_file, item);
        if (!item->_renameTarget.isEmpty())
            _items.insert(item->_renameTarget, item);
    });
    QObject::connect(
        engine, &SyncEngine::aboutToPropagate, engine, [this](SyncFileItemVector &items) { _propagated = items; });
    QObject::connect(engine, &SyncEngine::syncError, engine,
        [this](const QString &message, ErrorCategory) { _syncErrors.append(message); });
    QObject::connect(engine, &SyncEngine::aboutToRemoveAllFiles, engine,
        [this](SyncFileItem::Direction direction, std::function<void(bool)> callback) {
            _askedToRemoveAll = true;
            callback(removeAllAnswer ? removeAllAnswer(direction) : false);
        });
}

void SyncEngineFixture::refreshCapabilities()
{
    _account->setCapabilities(server().capabilities().toVariantMap());
    _account->setServerVersion(DevServerOptions().serverVersion);
}

void SyncEngineFixture::enableChunking()
{
    _server->setCapability({QStringLiteral("dav"), QStringLiteral("chunking")}, QStringLiteral("1.0"));
    refreshCapabilities();
}

void SyncEngineFixture::enableBulkUpload()
{
    _server->setCapability({QStringLiteral("dav"), QStringLiteral("bulkupload")}, QStringLiteral("1.0"));
    refreshCapabilities();
}

void SyncEngineFixture::enableLocking()
{
    // The switch changes the OCS answer only; the account takes the same values here.
    _server->announceLocking(true);
    _server->setCapability({QStringLiteral("files"), QStringLiteral("locking")}, QStringLiteral("1.0"));
    _server->setCapability({QStringLiteral("files"), QStringLiteral("api-feature-lock-type")}, QStringLiteral("1.0"));
    refreshCapabilities();
}

void SyncEngineFixture::enablePush()
{
    _server->announcePush(true);
    refreshCapabilities();
}

void SyncEngineFixture::writeFile(Side side, const QString &path, const QByteArray &content, qint64 mtime)
{
    // Without a given time, a call takes the next second of a counter that starts 1000 s after
    // baseMtime(): 1700001000, then 1700001001. A rewrite of equal size thus still differs in
    // time.
    if (mtime < 0)
        mtime = _nextMtime++;
    if (side == Side::Local || side == Side::Both) {
        const QString full = _localRoot + path;
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile f(full);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(content);
            f.close();
        }
        FileSystem::setModTime(full, mtime);
    }
    if (side == Side::Server || side == Side::Both) {
        // Parents first, as a client would create them.
        const auto parts = path.split(QLatin1Char('/'));
        QString parent;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            parent = parent.isEmpty() ? parts[i] : parent + QLatin1Char('/') + parts[i];
            if (!_server->stat(user(), parent))
                _server->mkdir(user(), parent);
        }
        _server->putFile(user(), path, content, mtime);
    }
}

void SyncEngineFixture::mkdir(Side side, const QString &path)
{
    if (side == Side::Local || side == Side::Both)
        QDir().mkpath(_localRoot + path);
    if (side == Side::Server || side == Side::Both) {
        const auto parts = path.split(QLatin1Char('/'));
        QString current;
        // Runs through the last part too, unlike the loop in writeFile(), because here the whole
        // path is folders.
        for (const auto &part : parts) {
            current = current.isEmpty() ? part : current + QLatin1Char('/') + part;
            if (!_server->stat(user(), current))
                _server->mkdir(user(), current);
        }
    }
}

void SyncEngineFixture::remove(Side side, const QString &path)
{
    if (side == Side::Local || side == Side::Both) {
        const QString full = _localRoot + path;
        if (QFileInfo(full).isDir())
            QDir(full).removeRecursively();
        else
            QFile::remove(full);
    }
    if (side == Side::Server || side == Side::Both)
        _server->remove(user(), path);
}

void SyncEngineFixture::move(Side side, const QString &from, const QString &to)
{
    if (side == Side::Local || side == Side::Both) {
        QDir().mkpath(QFileInfo(_localRoot + to).absolutePath());
        QDir().rename(_localRoot + from, _localRoot + to);
    }
    if (side == Side::Server || side == Side::Both)
        _server->move(user(), from, to);
}

void SyncEngineFixture::apply(Side side, const QString &ops)
{
    // Operations run left to right, each on the result of the one before. After an optional plus,
    // a leading minus decides first, then a > anywhere, then a trailing slash. Written content can
    // therefore hold no space or >, nor end in a slash; writeFile() takes such content.
    const auto tokens = ops.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (auto token : tokens) {
        if (token.startsWith(QLatin1Char('+')))
            token.remove(0, 1);
        if (token.startsWith(QLatin1Char('-'))) {
            remove(side, token.mid(1));
        } else if (token.contains(QLatin1Char('>'))) {
            move(side, token.section(QLatin1Char('>'), 0, 0), token.section(QLatin1Char('>'), 1));
        } else if (token.endsWith(QLatin1Char('/'))) {
            token.chop(1);
            mkdir(side, token);
        } else {
            // The first = splits the token: a=b=c writes b=c to a, a= writes an empty file, and a
            // bare a writes x.
            const int eq = token.indexOf(QLatin1Char('='));
            const QString path = eq < 0 ? token : token.left(eq);
            const QByteArray content = eq < 0 ? QByteArray("x") : token.mid(eq + 1).toUtf8();
            writeFile(side, path, content);
        }
    }
}

void SyncEngineFixture::syncedTree(const QString &spec)
{
    const auto tokens = spec.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Unlike in apply(), the signs +, - and > have no meaning here and stay part of the name or
    // content.
    for (auto token : tokens) {
        if (token.endsWith(QLatin1Char('/'))) {
            token.chop(1);
            mkdir(Side::Both, token);
        } else {
            const int eq = token.indexOf(QLatin1Char('='));
            const QString path = eq < 0 ? token : token.left(eq);
            const QByteArray content = eq < 0 ? QByteArray("x") : token.mid(eq + 1).toUtf8();
            writeFile(Side::Both, path, content, baseMtime());
        }
    }
    markSynced();
}

// Walks the server's tree breadth first, one listing per folder, from the empty path that stands
// for the root. It returns false when the journal does not open or a listing fails or times out;
// records set before that are not taken back here.
bool SyncEngineFixture::markSynced()
{
    if (!_journal->open())
        return false;
    QStringList folders {QString()};
    while (!folders.isEmpty()) {
        const QString folder = folders.takeFirst();
        auto job = new DiscoverySingleDirectoryJob(_account, folder, QStringLiteral("/"), {});
        QVector<RemoteInfo> entries;
        bool ok = false;
        QObject::connect(
            job, &DiscoverySingleDirectoryJob::finished, job, [&](const HttpResult<QVector<RemoteInfo>> &result) {
                ok = bool(result);
                if (ok)
                    entries = *result;
            });
        // Qt calls slots in the order they were connected, so the lambda above has filled entries
        // by the time the spy notes the signal. The spy must exist before start(), or an early
        // signal would be missed.
        QSignalSpy done(job, &DiscoverySingleDirectoryJob::finished);
        job->start();
        if (done.isEmpty() && !done.wait(120000)) {
            // Stopped here: its answer must not reach this function's variables later.
            delete job;
            return false;
        }
        if (!ok)
            return false;
        for (const auto &e : entries) {
            const QString path = folder.isEmpty() ? e.name : folder + QLatin1Char('/') + e.name;
            const QFileInfo local(_localRoot + path);
            // A path that is missing locally, or is a file on one side and a folder on the other,
            // gets no record, and such a folder is not descended into.
            if (!local.exists() || local.isDir() != e.isDirectory)
                continue;
            SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._type = e.isDirectory ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
            rec._etag = e.etag;
            rec._fileId = e.fileId;
            rec._remotePerm = e.remotePerm;
            rec._checksumHeader = e.checksumHeader;
            // A file's time and size come from the local disk, as checkNothingLost() compares them
            // with the disk later; its etag, id and checksum come from the listing.
            rec._modtime = e.isDirectory ? e.modtime : FileSystem::getModTime(local.filePath());
            rec._fileSize = e.isDirectory ? 0 : local.size();
            // As a run records a file: with its inode and change time.
            FileSystem::getInodeAndChangeTime(local.filePath(), &rec._inode, &rec._changeTime);
            _journal->setFileRecord(rec);
            if (e.isDirectory)
                folders.append(path);
        }
    }
    _journal->commit(QStringLiteral("fixture"));
    return true;
}

bool SyncEngineFixture::runSync(int timeoutMs)
{
    _items.clear();
    _reportedItems = 0;
    _propagated.clear();
    _syncErrors.clear();
    _askedToRemoveAll = false;
    // The spy is in place before startSync() and is looked at before waiting, because a run that
    // finishes inside startSync() would otherwise be waited for until the timeout. A timeout gives
    // the same false as a failed run.
    QSignalSpy finished(_engine.get(), &SyncEngine::finished);
    _engine->startSync();
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return false;
    return finished.first().first().toBool();
}

QString SyncEngineFixture::instructionName(DOdadEnums::SyncInstructions instruction)
{
    const auto meta = QMetaEnum::fromType<DOdadEnums::SyncInstructions>();
    // DODAD_INSTRUCTION_NEW becomes NEW; a value without a key in the enum gives an empty name and
    // falls back to its number.
    QString name = QString::fromLatin1(meta.valueToKey(instruction));
    name.remove(QStringLiteral("DODAD_INSTRUCTION_"));
    return name.isEmpty() ? QString::number(instruction) : name;
}

QString SyncEngineFixture::expect(const QString &path) const
{
    const auto it = _items.value(path);
    if (!it)
        return QStringLiteral("-");
    const auto dirMeta = QMetaEnum::fromType<SyncFileItem::Direction>();
    return instructionName(it->_instruction) + QLatin1Char(' ') +
        QString::fromLatin1(dirMeta.valueToKey(it->_direction));
}

// Counts over the server's request log, which runSync() does not clear; for the requests of one
// run, subtract the count taken before it.
int SyncEngineFixture::requestCount(const QByteArray &method) const
{
    int n = 0;
    for (const auto &r : _server->requestLog())
        if (r.method == method)
            ++n;
    return n;
}

// Judges the items kept from aboutToPropagate against the journal, the disk and the server as they
// stand at the time of this call.
QString SyncEngineFixture::checkNothingLost()
{
    using namespace DOdadEnums;
    QStringList problems;
    for (const auto &item : qAsConst(_propagated)) {
        const QString path = item->_file;
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        const QFileInfo local(_localRoot + path);
        // NEW counts in this direction because a file new on the server may land on a local one
        // the journal does not know; the upload check below leaves it out.
        const bool overwritesLocal = item->_direction == SyncFileItem::Down &&
            (item->_instruction == DODAD_INSTRUCTION_REMOVE || item->_instruction == DODAD_INSTRUCTION_SYNC ||
                item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE);
        // A placeholder holds no user data.
        const bool placeholder = item->_type == ItemTypeVirtualFile || rec.isVirtualFile();
        if (overwritesLocal && !placeholder && local.exists() && local.isFile()) {
            // Size and time must both match the record. A file recorded with 5 bytes at 1700000000
            // and rewritten with 3 bytes at 1700001000 is reported, and so is one without a valid
            // record.
            const bool unchanged = rec.isValid() && rec._fileSize == local.size() &&
                rec._modtime == FileSystem::getModTime(local.filePath());
            if (!unchanged)
                problems.append(QStringLiteral("%1: a local change would be overwritten (%2)")
                                    .arg(path, instructionName(item->_instruction)));
        }
        const bool overwritesServer = item->_direction == SyncFileItem::Up &&
            (item->_instruction == DODAD_INSTRUCTION_REMOVE || item->_instruction == DODAD_INSTRUCTION_SYNC ||
                item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE);
        if (overwritesServer) {
            const auto onServer = _server->stat(user(), path);
            // An etag other than the recorded one means that the server's file changed since the
            // journal's record. A path gone from the server, or a folder there, is not reported.
            if (onServer && !onServer->isDir && (!rec.isValid() || rec._etag != onServer->etag))
                problems.append(QStringLiteral("%1: a server change would be overwritten (%2)")
                                    .arg(path, instructionName(item->_instruction)));
        }
    }
    return problems.join(QLatin1Char('\n'));
}
