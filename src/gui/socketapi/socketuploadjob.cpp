/*
 * Runs one upload from request to reply as a chain of asynchronous steps. The constructor checks
 * the request and prepares a journal and an engine; start() then asks the user, and a yes leads
 * through a check of the folders above, the making of the server folder and the engine's run. A
 * step that goes wrong ends the chain with fail(). Failure and success share the _replied flag,
 * which lets just the first answer out, and the job deletes itself once the API job has finished.
 */
#include "socketapi/socketuploadjob.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "engine/syncengine.h"
#include "engine/syncrootcheck.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/mkcoljob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <algorithm>

namespace TBK {

Q_LOGGING_CATEGORY(lcSocketUpload, "pellaris.gui.socketapi.upload", QtInfoMsg)

namespace {
// Whether the canonical `path` lies inside (or is) a synced folder, by whole components.
bool isInsideSyncedFolder(const QString &path)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || path.isEmpty()) {
        return false;
    }
    for (auto *folder : folderMan->map()) {
        // The slash added to both sides makes whole names count: with /data/Sync synced,
        // /data/Sync/a and /data/Sync itself match, but /data/Sync2 does not.
        if (QString(path + QLatin1Char('/')).startsWith(folder->cleanPath() + QLatin1Char('/'), Qt::CaseSensitive)) {
            return true;
        }
    }
    return false;
}
} // namespace

SocketUploadJob::SocketUploadJob(const QSharedPointer<SocketApiJobV2> &job)
    : apiJob(job)
{
    // Connected before the checks, since a refusal already replies from inside this constructor.
    // deleteLater waits for the event loop, so the caller can still call start() on a refused job.
    connect(job.data(), &SocketApiJobV2::finished, this, &QObject::deleteLater);

    const QJsonObject arguments = job->arguments();
    localPath = arguments.value(QStringLiteral("localPath")).toString();
    remotePath = arguments.value(QStringLiteral("remotePath")).toString();
    if (!remotePath.startsWith(QLatin1Char('/'))) {
        remotePath.prepend(QLatin1Char('/'));
    }
    pattern = arguments.value(QStringLiteral("pattern")).toString();
    const QString accountName =
        arguments.value(QStringLiteral("account")).toObject().value(QStringLiteral("name")).toString();
    auto *manager = AccountManager::instance();
    const auto accountState = manager ? manager->account(accountName) : AccountStatePtr();

    if (!QDir::isAbsolutePath(localPath)) {
        fail(QStringLiteral("Local path must be a an absolute path"));
        return;
    }
    if (!accountState || !accountState->account()) {
        fail(QStringLiteral("Unknown account %1").arg(accountName));
        return;
    }
    _account = accountState->account();
    // Links and .. are resolved before the test, so a link inside a synced folder that points
    // elsewhere is judged by its target. A path that does not exist resolves to an empty string
    // and is refused.
    const QString canonical = QFileInfo(localPath).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir() || !isInsideSyncedFolder(canonical)) {
        fail(QStringLiteral("Local path must be a folder inside a synced folder"));
        return;
    }
    localPath = canonical;
    // A remote path that climbs out of the account's root names nothing to upload to.
    if (remotePath.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        fail(QStringLiteral("Invalid remote path %1").arg(remotePath));
        return;
    }
    if (!temporaryJournalFile.open()) {
        fail(QStringLiteral("Failed to create temporary database"));
        return;
    }
    // As a mere child it would be deleted by the QObject base, after the temporary file member is
    // gone; the destructor therefore deletes it first. The engine is made its child below and goes
    // with it.
    journal = new SyncJournalDb(temporaryJournalFile.fileName(), this);
    SyncOptions options;
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    engine = new SyncEngine(_account, Utility::trailingSlashPath(localPath), options, remotePath, journal);
    engine->setParent(journal);

    connect(engine, &SyncEngine::itemCompleted, this,
        [this](const SyncFileItemPtr &item) { syncedFiles.append(item->_file); });
    connect(engine, &SyncEngine::finished, this, [this](bool success) {
        if (success) {
            succeed();
        } else {
            // A run that failed without saying why still gets its answer.
            fail(QStringLiteral("The upload of %1 failed").arg(localPath));
        }
    });
    // When the engine reports an error before it finishes, this text reaches the client and the
    // general one above is held back by _replied.
    connect(engine, &SyncEngine::syncError, this, [this](const QString &message) { fail(message); });
}

SocketUploadJob::~SocketUploadJob()
{
    // The journal (and its engine) goes while its temporary file is still there: closed
    // after the file's removal, it left its write-ahead log behind in the temporary folder.
    delete journal;
}

void SocketUploadJob::fail(const QString &message)
{
    if (_replied) {
        return;
    }
    _replied = true;
    qCWarning(lcSocketUpload) << "Upload failed:" << message;
    apiJob->sendFailure(message);
}

void SocketUploadJob::succeed()
{
    if (_replied) {
        return;
    }
    _replied = true;
    // The client gets back the path as it wrote it, not the resolved one in localPath.
    apiJob->sendSuccess(
        QJsonObject {{QStringLiteral("localPath"), apiJob->arguments().value(QStringLiteral("localPath"))},
            {QStringLiteral("syncedFiles"), QJsonArray::fromStringList(syncedFiles)}});
}

void SocketUploadJob::start()
{
    // A job refused in the constructor has already replied and has no engine.
    if (_replied || !engine) {
        return;
    }
    auto options = engine->syncOptions();
    options.setFilePattern(pattern);
    // Checked before the question, so the user is not asked about an upload whose pattern is
    // broken.
    if (!options.fileRegex().isValid()) {
        fail(options.fileRegex().errorString());
        return;
    }
    engine->setSyncOptions(options);

    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Upload folder");
    request.text =
        tr("Do you want to upload the files of <i>%1</i> to <i>%2</i> of %3?")
            .arg(localPath.toHtmlEscaped(), remotePath.toHtmlEscaped(), _account->displayName().toHtmlEscaped());
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Upload"), tr("Cancel")};
    // An index into the buttons: Escape means Cancel, and only button 0 counts as consent below.
    request.escapeButton = 1;
    UserPrompt::open(request, this, [this](const QVariant &answer) {
        emit answered();
        if (!UserPrompt::clicked(answer, 0)) {
            fail(QStringLiteral("The user declined the upload"));
            return;
        }
        // What the question named may have gone while it was open: the account removed, or
        // the folder no longer synced.
        auto *manager = AccountManager::instance();
        const auto accounts = manager ? manager->accounts() : QList<AccountStatePtr>();
        // Without a manager the list is empty, none_of is true and the upload is refused.
        if (std::none_of(accounts.cbegin(), accounts.cend(),
                [this](const AccountStatePtr &state) { return state->account() == _account; })) {
            fail(QStringLiteral("The account was removed"));
            return;
        }
        if (!isInsideSyncedFolder(QFileInfo(localPath).canonicalFilePath())) {
            fail(QStringLiteral("Local path must be a folder inside a synced folder"));
            return;
        }
        checkFoldersAbove();
    });
}

void SocketUploadJob::checkFoldersAbove()
{
    // The new folder is the root of this upload's sync: made in the clear inside an
    // end-to-end encrypted folder, its name alone would leak and break that folder's
    // metadata, before the run refuses the root. The folders above it are asked first.
    SyncRootCheck::ask(_account, remotePath, SyncRootCheck::Scope::FoldersAbove, this,
        [this](const SyncRootCheck::Verdict &verdict, const QString &error) {
            // Both tests must pass: a refusal, or a question that failed, ends the upload before
            // its folder is made on the server.
            if (!verdict.maySync()) {
                fail(verdict.reason() + QStringLiteral(" Nothing was uploaded."));
                return;
            }
            if (!error.isEmpty()) {
                fail(error);
                return;
            }
            makeFolderThenSync();
        });
}

void SocketUploadJob::makeFolderThenSync()
{
    auto *mkcol = new MkColJob(_account, remotePath, this);
    connect(mkcol, &MkColJob::finishedWithoutError, this, [this] { engine->startSync(); });
    connect(mkcol, &MkColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        // HTTP status 405 ends up here, WebDAV's answer to MKCOL on a path that exists. The engine
        // is not started then, so nothing is synced into a folder that was already there.
        if (reply->error() == QNetworkReply::ContentOperationNotPermittedError) {
            fail(QStringLiteral("Destination %1 already exists").arg(remotePath));
        } else {
            fail(reply->errorString());
        }
    });
    mkcol->start();
}

} // namespace TBK
