// dravik_drivecmd: syncs one local folder with one folder of a server account once,
// running again while the engine asks for another run, and exits 0 when the last
// run succeeded.

#include "cmd.h"

#include "cmdoptions.h"
#include "folderlock.h"
#include "heap.h"
#include "httpcredentialstext.h"
#include "netrcparser.h"
#include "simplesslerrorhandler.h"

#include "account/account.h"
#include "account/capabilitiesreply.h"
#include "account/clientproxy.h"
#include "config/configfile.h"
#include "config/filesystem.h"
#include "config/logger.h"
#include "config/theme.h"
#include "networkjobs/checkserverjob.h"
#include "networkjobs/jsonapijob.h"
#include "propagation/tamberlypropagator.h"

#include "engine/syncengine.h"
#include "engine/syncrootcheck.h"
#include "items/syncoptions.h"

#include "excludedfiles.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSet>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace TBK;

namespace {

Q_LOGGING_CATEGORY(lcCmd, "pellaris.cmd.main", QtInfoMsg)

const char cmdMessagePattern[] =
    "%{time MM-dd hh:mm:ss:zzz} [ %{type} %{category} ]%{if-debug}\t[ %{function} ]%{endif}:\t%{message}";

void dropMessage(QtMsgType type, const QMessageLogContext &, const QString &)
{
    // Silent: nothing is shown, but a fatal message still ends the process.
    if (type == QtFatalMsg)
        std::abort();
}

void writeOut(const QString &text)
{
    fputs(text.toLocal8Bit().constData(), stdout);
    fflush(stdout);
}

void writeErr(const QString &text)
{
    fputs(text.toLocal8Bit().constData(), stderr);
    fflush(stderr);
}

/// Ends the program with a message that the user sees even with --silent.
[[noreturn]] void fail(const QString &message)
{
    qCCritical(lcCmd).noquote() << message;
    writeErr(message + QLatin1Char('\n'));
    std::exit(1);
}

/// Text from the server or the file system, made safe for a terminal: control
/// characters (which could drive the terminal) become "?", and it is cut at a length.
QString printable(const QString &text)
{
    QString out = text.left(500);
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char('?');
    }
    return out;
}

bool isLoopbackHost(const QString &host)
{
    QHostAddress address;
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.startsWith(QLatin1String("localhost."), Qt::CaseInsensitive) ||
        (address.setAddress(host) && address.isLoopback());
}

/// Why a request failed, in words for the console. Never holds a password: the
/// account URL carries none.
QString describeReplyError(QNetworkReply *reply)
{
    if (!reply)
        return QStringLiteral("no reply");
    switch (reply->error()) {
    case QNetworkReply::AuthenticationRequiredError:
        return QStringLiteral("the server refused the user name or password");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the server's certificate is not trusted (--trust accepts it)");
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("the server cannot be reached (%1)").arg(reply->errorString());
    default:
        break;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status > 0)
        return QStringLiteral("HTTP %1 %2")
            .arg(status)
            .arg(printable(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    return printable(reply->errorString());
}

/// Stores the list of folders not to sync and has every folder whose state changed
/// listed again. Goes through the journal's own connection: the journal keeps its
/// database locked for itself, so a second connection would wait for it in vain.
void selectiveSyncFixup(SyncJournalDb *journal, const QStringList &newList)
{
    bool ok = false;
    const QStringList oldList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return;
    const auto oldBlackListSet = QSet<QString>(oldList.begin(), oldList.end());
    const auto newBlackListSet = QSet<QString>(newList.begin(), newList.end());
    const auto changes = (oldBlackListSet - newBlackListSet) + (newBlackListSet - oldBlackListSet);
    for (const auto &path : changes)
        journal->schedulePathForRemoteDiscovery(path);
    journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, newList);
}

QStringList readUnsyncedFolders(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcCmd) << "Could not open file containing the list of unsynced folders: " << fileName;
        return {};
    }
    if (file.size() > MaxUnsyncedFoldersFileSize)
        fail(QStringLiteral("The list of unsynced folders '%1' is too large.").arg(fileName));
    return parseUnsyncedFolders(file.readAll());
}

/// What a run that the engine holds for a question would remove: all files the folder
/// had synced, or some of them where the others only change ("1 of 2 files"), and where.
QString removalText(int removed, int known, SyncFileItem::Direction direction)
{
    const QString what = removed >= known
        ? (removed == 1 ? QStringLiteral("the only file") : QStringLiteral("all %1 files").arg(removed))
        : QStringLiteral("%1 of %2 files").arg(removed).arg(known);
    return what +
        (direction == SyncFileItem::Up ? QStringLiteral(" from the server") : QStringLiteral(" in the local folder"));
}

/// Whether @p path is @p folder or lies below it (paths relative to the sync folder).
bool isBelow(const QString &path, const QString &folder)
{
    return !path.isEmpty() && (path == folder || path.startsWith(folder + QLatin1Char('/')));
}

/// Asks the console whether a run that removes every file may go on. Anything but
/// an explicit yes keeps the files.
bool confirmRemoveAll(const QString &removal)
{
    writeOut(QStringLiteral("This sync would remove %1. Go on and remove them? [y/N] ").arg(removal));
    QString answer;
    if (!readConsoleLine(&answer))
        return false;
    answer = answer.trimmed().toLower();
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

/// Whether a local item that the engine skipped as end-to-end encrypted holds changes
/// the journal has not seen: below a folder, an item without a record, a file whose size
/// or time differ from its record, or a record whose item is gone; a file, when it
/// differs from its record. Without the account's keys such changes are never sent.
bool hasUnsentLocalChanges(const QString &root, const QString &path, bool isDirectory, SyncJournalDb *journal,
    const ExcludedFiles &excludes, bool ignoreHidden)
{
    const auto differs = [&](const QString &relative, const QFileInfo &info) {
        SyncJournalFileRecord record;
        if (!journal->getFileRecord(relative, &record) || !record.isValid())
            return true;
        if (info.isDir() != record.isDirectory())
            return true;
        const QString absolute = root + relative;
        return !info.isDir() &&
            (FileSystem::getSize(absolute) != record._fileSize || FileSystem::getModTime(absolute) != record._modtime);
    };
    // Symbolic links are never sent, by this program or any other client: nothing behind
    // one is the user's content waiting to go up.
    const QFileInfo top(root + path);
    if (top.isSymLink())
        return false;
    if (!isDirectory)
        return top.exists() && differs(path, top);
    bool gone = false;
    const bool listed = journal->getFilesBelowPath(path.toUtf8(),
        [&](const SyncJournalFileRecord &record) { gone = gone || !QFileInfo(root + record.path()).exists(); });
    if (!listed || gone)
        return true;
    // Symbolic links are not followed: what lies behind one is not in the folder.
    QDirIterator it(root + path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString absolute = it.next();
        if (it.fileInfo().isSymLink() || excludes.isExcluded(absolute, root, ignoreHidden))
            continue;
        if (differs(absolute.mid(root.size()), it.fileInfo()))
            return true;
    }
    return false;
}

/// A run error (no path) or an item that failed, for the user.
struct Problem
{
    QString path;
    QString text;
    bool unsyncable = false; // can never sync as it is (its name, its encryption), however the run went
};

struct RunOutcome
{
    int exitCode = 1;
    QVector<Problem> problems;
    QSet<QString> seen; // paths of the items this run decided on (in sync, carried out, or failed)
    /// An item that follows a rename (here, on the server, or a change of case) is this run's
    /// word on its old name too.
    void see(const SyncFileItem &item)
    {
        seen.insert(item._file);
        seen.insert(item._originalFile);
        seen.insert(item.destination());
    }
    QStringList encryptedFolders; // end-to-end encrypted folders left alone: nothing below them was looked at
    QStringList encryptedLeft; // end-to-end encrypted items skipped without anything local to send
    bool unsyncable = false; // an item can never sync as it is (its name, its encryption), however the run went
    bool engineSucceeded = false;
    bool removeAllRefused = false;
    QString wouldRemove; // what, as removalText says it
    SyncRootCheck::Verdict rootVerdict; // why nothing was synced at all, when the root may not sync
};

/// What made the runs of one invocation fail, carried from run to run, so that a run that
/// "succeeds" after one that failed never hides what the earlier one found (an upload that
/// landed in the clear in a folder encrypted meanwhile). A later run's word on an item
/// replaces an earlier one's: it decided on the item (it is in sync, went, or failed again),
/// or on an encrypted folder above it, which names what lies there itself. So does a later
/// run after which nothing is left at the item's path here: nothing of it waits to be sent,
/// and a later run's listing would have brought down what the server has there.
void carryForward(QVector<Problem> *carried, const RunOutcome &run, const QString &sourceDir)
{
    const auto supersedes = [&](const Problem &earlier) {
        if (earlier.path.isEmpty())
            return false;
        if (run.seen.contains(earlier.path))
            return true;
        if (std::any_of(run.encryptedFolders.cbegin(), run.encryptedFolders.cend(),
                [&earlier](const QString &folder) { return isBelow(earlier.path, folder); }))
            return true;
        const QFileInfo local(sourceDir + earlier.path);
        return !local.exists() && !local.isSymLink();
    };
    carried->erase(std::remove_if(carried->begin(), carried->end(), supersedes), carried->end());
    if (run.exitCode == 0)
        return;
    for (const Problem &problem : run.problems) {
        const bool known = std::any_of(carried->cbegin(), carried->cend(),
            [&problem](const Problem &other) { return other.path == problem.path && other.text == problem.text; });
        if (!known)
            carried->append(problem);
    }
}

/// One sync run: journal, options and engine live for this run only.
RunOutcome runOnce(const CmdOptions &options, const AccountPtr &account, const QUrl &journalUrl, const QString &user,
    AnotherSyncNeeded *another)
{
    RunOutcome outcome;

    const QStringList unsynced =
        options.unsyncedFolders.isEmpty() ? QStringList() : readUnsyncedFolders(options.unsyncedFolders);

    Cmd cmd;
    const QString dbPath =
        options.sourceDir + SyncJournalDb::makeDbName(options.sourceDir, journalUrl, options.remotePath, user);
    SyncJournalDb db(dbPath);
    if (!unsynced.isEmpty())
        selectiveSyncFixup(&db, unsynced);

    SyncOptions syncOptions;
    syncOptions.fillFromEnvironmentVariables();
    syncOptions.verifyChunkSizes();

    SyncEngine engine(account, options.sourceDir, syncOptions, options.remotePath, &db);
    engine.setIgnoreHiddenFiles(options.ignoreHiddenFiles);
    engine.setNetworkLimits(options.uplimit, options.downlimit);

    QObject::connect(&engine, &SyncEngine::finished, qApp, [](bool ok) { qApp->exit(ok ? 0 : 1); });
    QObject::connect(&engine, &SyncEngine::transmissionProgress, &cmd, &Cmd::transmissionProgressSlot);
    QObject::connect(&engine, &SyncEngine::syncError, &cmd, [&outcome](const QString &message, ErrorCategory) {
        qCWarning(lcCmd) << "Sync error:" << message;
        outcome.problems.append({QString(), printable(message)});
    });
    struct SkippedItem
    {
        QString path;
        bool isDirectory;
        bool sentInto = false; // named as holding what this program sent into it in the clear
    };
    QVector<SkippedItem> encrypted;
    QObject::connect(
        &engine, &SyncEngine::itemCompleted, &cmd, [&outcome, &encrypted](const SyncFileItemPtr &item, ErrorCategory) {
            switch (item->_status) {
            case SyncFileItem::FatalError:
            case SyncFileItem::NormalError:
            case SyncFileItem::SoftError:
            case SyncFileItem::DetailError:
            case SyncFileItem::BlacklistedError:
                outcome.problems.append(
                    {item->_file, printable(item->_file + QStringLiteral(": ") + item->_errorString)});
                // An encrypted folder that holds what this program sent into it in the clear
                // while it was being encrypted: left alone all the same.
                if (!item->_plainWritesHeld.isEmpty())
                    encrypted.append({item->_file, true, true});
                break;
            case SyncFileItem::FileIgnored:
                // This program never has the account's encryption keys: the engine leaves
                // encrypted folders alone, and the user is told which.
                if (item->isEncrypted())
                    encrypted.append({item->_file, item->isDirectory()});
                // A name the server refuses or this file system cannot encode is left out
                // like a name of the ignore list, but not by the user's choice: the file is
                // not synced, and a run that ended 0 around it would report a failure as
                // success. Its status stays that of an ignored item.
                if (!item->_nameRefused)
                    break;
                Q_FALLTHROUGH();
            case SyncFileItem::FileNameInvalid:
            case SyncFileItem::FileNameInvalidOnServer:
            case SyncFileItem::FileNameClash:
                // Left out of every run until the user renames it: a run that "succeeds"
                // around it would tell a scheduled job that everything is in sync.
                outcome.unsyncable = true;
                outcome.problems.append({item->_file,
                    printable(item->_file + QStringLiteral(": not synced: ") + item->_errorString), true});
                break;
            default:
                break;
            }
        });

    // The engine waits until it hears whether a run that removes every file may go on. It
    // asks when no file stays unchanged, also where some files are only changed: the text
    // says how many of the files the folder had synced would go, and where.
    int removalsUp = 0;
    int removalsDown = 0;
    QObject::connect(&engine, &SyncEngine::itemDiscovered, &cmd, [&](const SyncFileItemPtr &item) {
        if (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_REMOVE && !item->isDirectory())
            ++(item->_direction == SyncFileItem::Up ? removalsUp : removalsDown);
        outcome.see(*item);
    });
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &cmd,
        [&](SyncFileItem::Direction direction, std::function<void(bool)> callback) {
            int known = 0;
            db.getFilesBelowPath(QByteArray(), [&known](const SyncJournalFileRecord &record) {
                if (!record.isDirectory())
                    ++known;
            });
            const QString removal =
                removalText(direction == SyncFileItem::Up ? removalsUp : removalsDown, known, direction);
            const bool goOn = options.interactive && confirmRemoveAll(removal);
            if (!goOn) {
                outcome.removeAllRefused = true;
                outcome.wouldRemove = removal;
            }
            callback(!goOn);
        });

    // The list given with --exclude is the user's wherever it lies and whatever its name (a
    // ".sync-exclude.lst" in the folder too): missing at any pass, it stops the run. The
    // system list counts where it is installed.
    const QString systemList = ConfigFile::excludeFileFromSystem();
    if (!options.exclude.isEmpty())
        engine.excludedFiles().addExcludeFilePath(options.exclude);
    if (QFileInfo(systemList).exists() || QFileInfo(systemList).isSymLink())
        engine.excludedFiles().addExcludeFilePath(systemList);
    // A list the user or the system keeps that cannot be read (refused as a link inside the
    // folder, too long, not a file, not readable) is never taken as empty: what it keeps out
    // would go up.
    if (!engine.excludedFiles().reloadExcludeFiles())
        fail(QStringLiteral("Cannot load system exclude list or list supplied via --exclude: %1")
                 .arg(printable(engine.excludedFiles().loadError())));

    QMetaObject::invokeMethod(&engine, &SyncEngine::startSync, Qt::QueuedConnection);
    outcome.exitCode = QCoreApplication::exec();
    // A folder's own list comes from the server: passed over when it cannot be read, and said.
    for (const auto &[listPath, reason] : engine.excludedFiles().passedOverLists())
        writeErr(QStringLiteral("The exclude list '%1' was not read (%2): its rules were not applied.\n")
                     .arg(printable(listPath), printable(reason)));
    outcome.engineSucceeded = outcome.exitCode == 0;
    outcome.rootVerdict = engine.syncRootVerdict();
    if (!outcome.rootVerdict.maySync())
        return outcome;
    for (const auto &skipped : qAsConst(encrypted)) {
        if (skipped.isDirectory)
            outcome.encryptedFolders.append(skipped.path);
        const QFileInfo localItem(options.sourceDir + skipped.path);
        if (skipped.isDirectory && !localItem.isSymLink() && localItem.exists() && !localItem.isDir()) {
            // A file where the server has the encrypted folder is the user's content too,
            // and no run sends it.
            outcome.unsyncable = true;
            outcome.problems.append({skipped.path,
                printable(skipped.path) +
                    QStringLiteral(": not synced: the server has an end-to-end encrypted folder of this name and "
                                   "this program has no encryption keys; the local file was not sent"),
                true});
        } else if (skipped.sentInto) {
            // Something in it was sent, in the clear, before another computer encrypted it.
            outcome.unsyncable = true;
            outcome.problems.append({skipped.path,
                printable(skipped.path) +
                    QStringLiteral(": not synced: it is end-to-end encrypted and this program has no encryption "
                                   "keys; of the local changes in it, only what is named as stored there in the "
                                   "clear was sent"),
                true});
        } else if (hasUnsentLocalChanges(options.sourceDir, skipped.path, skipped.isDirectory, &db,
                       engine.excludedFiles(), options.ignoreHiddenFiles)) {
            // Left out of every run: a run that "succeeds" around it would tell a
            // scheduled job that the local changes in it are on the server.
            outcome.unsyncable = true;
            outcome.problems.append({skipped.path,
                printable(skipped.path) +
                    QStringLiteral(": not synced: it is end-to-end encrypted and this program has no encryption "
                                   "keys; the local changes in it were not sent"),
                true});
        } else {
            outcome.encryptedLeft.append(printable(skipped.path));
        }
    }
    if (outcome.unsyncable)
        outcome.exitCode = 1;
    *another = engine.isAnotherSyncNeeded();
    return outcome;
}

/// The end-to-end encrypted items left as they are, on standard error even with --silent.
void reportEncryptedLeft(const QStringList &paths)
{
    constexpr int shown = 20;
    for (int i = 0; i < paths.size() && i < shown; ++i)
        writeErr(QStringLiteral("Not synced: %1 is end-to-end encrypted and this program has no encryption keys; "
                                "nothing in it was changed, here or on the server.\n")
                     .arg(paths.at(i)));
    if (paths.size() > shown)
        writeErr(QStringLiteral("Not synced either: %1 more end-to-end encrypted items.\n").arg(paths.size() - shown));
}

/// Why a run synced nothing at all, on standard error even with --silent.
QString rootRefusalText(const SyncRootCheck::Verdict &verdict)
{
    const QString root = printable(verdict.root);
    const QString folder = printable(verdict.folder);
    QString text;
    if (verdict.kind == SyncRootCheck::Verdict::NotAFolder) {
        text = QStringLiteral("The server has a file at %1, not a folder; nothing was synced. --path names the server "
                              "folder to sync.")
                   .arg(folder);
    } else if (verdict.kind == SyncRootCheck::Verdict::StillHoldsEncryptedFiles) {
        text = QStringLiteral("The server lists the folder %1 as not end-to-end encrypted, but it still holds the "
                              "encrypted files it held while it was encrypted; nothing was synced.")
                   .arg(root);
    } else if (verdict.folder == verdict.root) {
        text = QStringLiteral("The server folder %1 is end-to-end encrypted and this program has no encryption keys; "
                              "nothing was synced.")
                   .arg(root);
    } else {
        text = QStringLiteral("The server folder %1 lies inside %2: %2 is end-to-end encrypted and this program has "
                              "no encryption keys; nothing was synced.")
                   .arg(root, folder);
    }
    if (!verdict.plainCopies.isEmpty()) {
        // Every one of them: they can be read on the server by anyone who can read the folder.
        QStringList names;
        for (const QString &name : verdict.plainCopies)
            names << printable(name);
        text += QStringLiteral("\nSent to %1 in the clear while it was being encrypted, and stored there unencrypted: "
                               "%2 (remove them from the server folder to keep them from being read there).")
                    .arg(root, names.join(QStringLiteral(", ")));
    }
    return text;
}

/// The end of an unsuccessful run, on standard error even with --silent.
void reportFailure(const QVector<Problem> &problems, bool onlyUnsyncable)
{
    constexpr int shown = 20;
    QString text = onlyUnsyncable ? QStringLiteral("The sync completed, but some items cannot be synced:")
                                  : QStringLiteral("The sync did not complete.");
    if (problems.isEmpty())
        text += QStringLiteral(" The log has the details.");
    for (int i = 0; i < problems.size() && i < shown; ++i)
        text += QStringLiteral("\n  ") + problems.at(i).text;
    if (problems.size() > shown)
        text += QStringLiteral("\n  ... and %1 more").arg(problems.size() - shown);
    writeErr(text + QLatin1Char('\n'));
}

} // namespace

int main(int argc, char **argv)
{
    TBK::setUpHeap();
    QCoreApplication app(argc, argv);
    // Taken while the process still has its own name: reading the desktop program's
    // settings gives it that program's name, and the server is to see who asks.
    const QByteArray userAgent = Utility::userAgentString();

    // Unlike on other systems, the process keeps the system's OpenSSL configuration
    // and never searches the current folder for libraries.
    CmdOptions options;
    QString usageError;
    switch (parseOptions(QCoreApplication::arguments(), &options, &usageError)) {
    case ParseOutcome::ShowHelp:
        writeOut(helpText());
        return 0;
    case ParseOutcome::ShowVersion:
        writeOut(Theme::instance()->versionSwitchOutput());
        return 0;
    case ParseOutcome::UsageError:
        // A scheduled job must not look successful when it never synced.
        writeErr(usageErrorText(printable(usageError)));
        return 1;
    case ParseOutcome::SourceMissing:
        writeErr(QStringLiteral("Source dir '%1' does not exist.\n").arg(printable(options.sourceDir)));
        return 1;
    case ParseOutcome::SourceNotFolder:
        writeErr(QStringLiteral("Source dir '%1' is not a folder.\n").arg(printable(options.sourceDir.chopped(1))));
        return 1;
    case ParseOutcome::Run:
        break;
    }

    // A missing exclude list would otherwise be skipped silently, and what it
    // excludes would be synced.
    if (!options.exclude.isEmpty() && !QFileInfo::exists(options.exclude)) {
        writeErr(QStringLiteral("Exclude list file '%1' does not exist.\n").arg(options.exclude));
        return 1;
    }

    if (options.logDebug) {
        Logger::instance()->setLogFile(QStringLiteral("-"));
        Logger::instance()->setLogDebug(true);
    }
    if (options.silent) {
        // Nothing is shown, so nothing is made either: with every category off, a log line
        // is not even formatted (a run over a large unchanged folder otherwise spends a
        // fifth of its time writing one line per file for the handler to drop).
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        qInstallMessageHandler(dropMessage);
    } else {
        qSetMessagePattern(QString::fromLatin1(cmdMessagePattern));
    }

    // Held until the program ends: a second client on this folder stops at once
    // instead of waiting on the journal and then racing this one for the same files.
    FolderLock folderLock;
    switch (folderLock.tryLock(options.sourceDir)) {
    case FolderLock::Outcome::Locked:
        break;
    case FolderLock::Outcome::HeldElsewhere:
        writeErr(QStringLiteral("Another sync of the folder %1 is running%2. This one stops without syncing; run it "
                                "again when the other has finished.\n")
                     .arg(printable(options.sourceDir),
                         folderLock.holderPid() > 0 ? QStringLiteral(" (process %1)").arg(folderLock.holderPid())
                                                    : QString()));
        return 1;
    case FolderLock::Outcome::Unsupported:
        qCWarning(lcCmd) << "The file system of" << options.sourceDir
                         << "offers no file locks: another client on this folder would not be noticed";
        break;
    case FolderLock::Outcome::Failed:
        writeErr(
            QStringLiteral("Cannot lock the folder for this sync: %1.\n").arg(printable(folderLock.errorString())));
        return 1;
    }

    AccountPtr account = Account::create();
    if (!account)
        qFatal("Could not initialize account!");

    if (urlNamesDavPath(options.targetUrl)) {
        qCWarning(lcCmd) << "Dav or webdav in server URL.";
        writeErr(QStringLiteral("Error! Please specify only the base URL of your host with username and password. "
                                "Example:\nhttp(s)://username:password@cloud.example.com\n"));
        return 1;
    }

    // The user information leaves the URL here: the account, its keychain entries,
    // the journal's name and every log line see the URL without it.
    QString urlUser;
    QString urlPassword;
    const QUrl url = serverUrlFromArgument(options.targetUrl, &urlUser, &urlPassword);

    std::unique_ptr<NetrcParser> netrc;
    if (options.useNetrc) {
        netrc = std::make_unique<NetrcParser>();
        if (!netrc->parse()) {
            writeErr(QStringLiteral("Warning: the netrc file %1 was not read (%2), so -n gives no user name or "
                                    "password.\n")
                         .arg(printable(netrc->location()), printable(netrc->errorString())));
            netrc.reset();
        } else if (QFile::permissions(netrc->location()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) {
            writeErr(QStringLiteral("Warning: other users can read %1, which holds passwords; "
                                    "\"chmod 600 %1\" keeps it to you.\n")
                         .arg(netrc->location()));
        }
    }
    QString user;
    QString password;
    resolveCredentials(urlUser, urlPassword, options, netrc.get(), url.host(), &user, &password);
    if (netrc) {
        // The netrc file has the last word even where it holds nothing: a user name or
        // password typed on the command line is then dropped, and without this the run
        // would say that none was given, or ask for one, as if it had not been typed.
        const bool userDropped = user.isEmpty() && (!urlUser.isEmpty() || !options.user.isEmpty());
        const bool passwordDropped = password.isEmpty() && (!urlPassword.isEmpty() || !options.password.isEmpty());
        if (userDropped || passwordDropped) {
            const bool both = userDropped && passwordDropped;
            writeErr(QStringLiteral("Warning: with -n the login comes from the netrc file %1 alone, and it has no %2 "
                                    "for %3: %4 not used.\n")
                         .arg(printable(netrc->location()),
                             both              ? QStringLiteral("user name and password")
                                 : userDropped ? QStringLiteral("user name")
                                               : QStringLiteral("password"),
                             printable(url.host()),
                             both              ? QStringLiteral("those given with --user, --password or in the URL are")
                                 : userDropped ? QStringLiteral("the one given with --user or in the URL is")
                                               : QStringLiteral("the one given with --password or in the URL is")));
        }
    }
    netrc.reset();

    if (user.isEmpty() || password.isEmpty()) {
        if (!options.interactive) {
            const QString what = user.isEmpty() ? QStringLiteral("user name") : QStringLiteral("password");
            // A netrc file that parses gives both, or nothing: --user cannot complete it.
            if (options.useNetrc) {
                writeErr(QStringLiteral("No %1 given, and --non-interactive forbids asking for it. Give the user "
                                        "and the password with an entry for %2 in %3, or run without "
                                        "--non-interactive to be asked.\n")
                             .arg(what, printable(url.host()), printable(NetrcParser().location())));
            } else {
                writeErr(QStringLiteral("No %1 given, and --non-interactive forbids asking for it. Give the user "
                                        "and the password in a netrc file entry for the server (-n), or run "
                                        "without --non-interactive to be asked.\n")
                             .arg(what));
            }
            return 1;
        }
        if (user.isEmpty()) {
            writeOut(QStringLiteral("Please enter username: "));
            if (!readConsoleLine(&user) || user.isEmpty()) {
                writeErr(QStringLiteral("\nNo user name was entered.\n"));
                return 1;
            }
        }
        if (password.isEmpty()) {
            bool ok = false;
            password = queryPassword(user, &ok);
            if (!ok) {
                writeErr(QStringLiteral("\nNo password was entered.\n"));
                return 1;
            }
        }
    }

    if (!options.proxy.isEmpty()) {
        QString host;
        quint16 port = 0;
        if (!parseProxy(options.proxy, &host, &port))
            fail(
                QStringLiteral("Could not read httpproxy. The proxy should have the format \"http://hostname:port\"."));
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port));
        // Qt reaches loopback addresses directly, whatever proxy is set.
        if (isLoopbackHost(url.host())) {
            writeErr(QStringLiteral("Note: the proxy %1 is not used: %2 is on this computer and is always reached "
                                    "directly.\n")
                         .arg(printable(options.proxy), printable(url.host())));
        }
    }

    if (options.proxy.isEmpty() && ConfigFile().exists()) {
        // As the help says: without --httpproxy, the proxy the desktop program saved.
        ClientProxy().setupQtProxyFromConfig();
    }

    auto credentials = new HttpCredentialsText(user, password);
    password.clear();
    credentials->setUserAgent(userAgent);
    account->setCredentials(credentials);
    if (options.trustSsl)
        credentials->setSSLTrusted(true);
    account->setUrl(url);
    account->setSslErrorHandler(new SimpleSslErrorHandler);
    account->setTrustCertificates(options.trustSsl);

    // The three server checks wait in a nested loop each, as nothing else runs yet:
    // the loop only delivers the job's own network events and signals.
    QEventLoop loop;

    bool statusFailed = false;
    QString statusError;
    auto checkServerJob = new CheckServerJob(account, &loop);
    checkServerJob->setIgnoreCredentialFailure(true);
    QObject::connect(
        checkServerJob, &CheckServerJob::instanceFound, &loop, [&](const QUrl &found, const QJsonObject &info) {
            // A server that moved itself to TLS for good (a permanent redirect of its status to
            // https on the same host) is used there for the rest of the run: every request,
            // with its credentials and body, would otherwise go out unencrypted first. The
            // journal keeps the name it has from the address given. A temporary redirect
            // leaves the address as it is; each request follows it.
            if (Utility::isHttpsUpgradeOf(account->url(), found)) {
                qCInfo(lcCmd) << "The server moved to" << found.toDisplayString() << "for good; this run uses it";
                writeErr(QStringLiteral("Note: %1 moved to %2 for good; this run uses the new address.\n")
                             .arg(url.toDisplayString(), found.toDisplayString()));
                account->setUrl(found);
            }
            const QString version = CheckServerJob::version(info);
            if (!version.isEmpty())
                account->setServerVersion(version);
            loop.quit();
        });
    QObject::connect(checkServerJob, &CheckServerJob::instanceNotFound, &loop, [&](QNetworkReply *reply) {
        if (reply && reply->error() != QNetworkReply::NoError) {
            statusFailed = true;
            statusError = describeReplyError(reply);
        }
        loop.quit();
    });
    QObject::connect(checkServerJob, &CheckServerJob::timeout, &loop, [&](const QUrl &) {
        statusFailed = true;
        statusError = QStringLiteral("the server did not answer in time");
        loop.quit();
    });
    checkServerJob->start();
    loop.exec();
    if (statusFailed) {
        writeOut(QStringLiteral("Error connecting to server for status\n"));
        writeErr(QStringLiteral("Cannot reach %1: %2.\n").arg(url.toDisplayString(), statusError));
        return 1;
    }

    bool capabilitiesFailed = false;
    QString capabilitiesError;
    auto capsJob = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"), &loop);
    QObject::connect(capsJob, &JsonApiJob::jsonReceived, &loop, [&](const QJsonDocument &json, int) {
        QNetworkReply *reply = capsJob->reply();
        if (reply && reply->error() != QNetworkReply::NoError) {
            capabilitiesFailed = true;
            capabilitiesError = describeReplyError(reply);
        } else {
            const CapabilitiesReply caps = CapabilitiesReply::parse(json);
            qCDebug(lcCmd) << "Server capabilities" << caps.capabilities;
            account->setCapabilities(caps.capabilities.toVariantMap());
            const QString &version = caps.serverVersion;
            if (!version.isEmpty())
                account->setServerVersion(version);
        }
        loop.quit();
    });
    capsJob->start();
    loop.exec();
    if (capabilitiesFailed) {
        writeOut(QStringLiteral("Error connecting to server\n"));
        writeErr(QStringLiteral("Cannot use %1: %2.\n").arg(url.toDisplayString(), capabilitiesError));
        return 1;
    }

    // The capabilities may be public; this request is the first that needs the login.
    bool loginRefused = false;
    auto userJob = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/user"), &loop);
    QObject::connect(userJob, &JsonApiJob::jsonReceived, &loop, [&](const QJsonDocument &json, int) {
        QNetworkReply *reply = userJob->reply();
        if (reply && reply->error() == QNetworkReply::AuthenticationRequiredError) {
            loginRefused = true;
            loop.quit();
            return;
        }
        const auto data =
            json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        account->setDavUser(data.value(QStringLiteral("id")).toString());
        account->setDavDisplayName(data.value(QStringLiteral("display-name")).toString());
        loop.quit();
    });
    userJob->start();
    loop.exec();
    if (loginRefused) {
        writeErr(QStringLiteral("Cannot log in to %1 as \"%2\": the server refused the user name or password.\n")
                     .arg(url.toDisplayString(), user));
        return 1;
    }

    // The engine carries out what its runs decide through the real propagator.
    TamberlyPropagator::installAsDefault();
    // Files are synced as they are; the command line has no later run to wait for.
    TamberlyPropagator::minimumFileAgeForUpload = std::chrono::milliseconds(0);

    int restartCount = 0;
    QVector<Problem> carried;
    for (;;) {
        AnotherSyncNeeded another = NotNeeded;
        const RunOutcome outcome = runOnce(options, account, url, user, &another);
        if (!outcome.rootVerdict.maySync()) {
            // Nothing was sent, fetched or removed; another run would refuse it again. What an
            // earlier run of this invocation found still stands: this one decided on nothing.
            if (!carried.isEmpty())
                reportFailure(carried, false);
            writeErr(rootRefusalText(outcome.rootVerdict) + QLatin1Char('\n'));
            return 1;
        }
        if (outcome.removeAllRefused) {
            writeErr(QStringLiteral("The sync was stopped: it would have removed %1. Nothing was removed.%2\n")
                         .arg(outcome.wouldRemove,
                             options.interactive ? QString()
                                                 : QStringLiteral(" If that is what you want, run again without "
                                                                  "--non-interactive and confirm.")));
            return 1;
        }
        if (another == NotNeeded || restartCount >= options.restartTimes) {
            if (another != NotNeeded) {
                qCWarning(lcCmd) << "Another sync is needed, but not done because restart count is exceeded"
                                 << restartCount;
            }
            reportEncryptedLeft(outcome.encryptedLeft);
            carryForward(&carried, outcome, options.sourceDir);
            if (outcome.exitCode == 0 && carried.isEmpty())
                return 0;
            const bool onlyUnsyncable = outcome.engineSucceeded &&
                std::all_of(
                    carried.cbegin(), carried.cend(), [](const Problem &problem) { return problem.unsyncable; });
            reportFailure(carried, onlyUnsyncable);
            return 1;
        }
        carryForward(&carried, outcome, options.sourceDir);
        ++restartCount;
        qCDebug(lcCmd) << "Restarting Sync, because another sync is needed" << restartCount;
    }
}
