/*
 * Resolves a clash between names that differ in case by renaming the file on the server and then
 * removing the local conflict copy. solveConflict() runs a chain of requests, each started by the
 * answer to the one before: the new name must be free, the old file must exist, then the move is
 * sent. done() follows a successful move, and failed() a request that went wrong. A name that is
 * invalid or taken is reported through `allowedToRename` and `errorString` alone.
 * checkIfAllowedToRename() is a separate query for the permissions.
 */
#include "engine/caseclashconflictsolver.h"

#include "account/account.h"
#include "davnamespaces.h"
#include "filesystembase.h"
#include "networkjobs/propfindjob.h"
#include "propagation/movejob.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TBK {

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "pellaris.sync.caseclash.solver", QtInfoMsg)

CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remotePath, const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _targetFilePath(targetFilePath)
    , _conflictFilePath(conflictFilePath)
    , _remotePath(remotePath)
    , _localPath(localPath)
    , _journal(journal)
{ }

// The signal goes out even if the value is unchanged.
void CaseClashConflictSolver::setAllowedToRename(bool allowed)
{
    _allowedToRename = allowed;
    emit allowedToRenameChanged();
}

void CaseClashConflictSolver::setErrorString(const QString &errorString)
{
    _errorString = errorString;
    emit errorStringChanged();
}

void CaseClashConflictSolver::solveConflict(const QString &newFilename)
{
    // Stored first because the later steps of the chain build their paths from it through
    // remoteNewFilename().
    _newFilename = newFilename;

    if (!Utility::isContainedRelativePath(newFilename)) {
        setAllowedToRename(false);
        setErrorString(tr("The name %1 is not a valid path inside the synced folder.").arg(newFilename));
        return;
    }

    // Only whether the name exists matters, so no properties are asked for.
    const auto propfindJob = new PropfindJob(_account, QDir::cleanPath(remoteNewFilename()));
    // The outcomes are reversed here: a successful lookup means the name is taken, and an error
    // may mean it is free.
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists);
    connect(propfindJob, &PropfindJob::finishedWithError, this,
        &CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist);
    propfindJob->start();
}

// Asks about the existing file, not the new name. The answer, good or bad, ends in
// onCheckIfAllowedToRenameComplete().
void CaseClashConflictSolver::checkIfAllowedToRename()
{
    const auto propfindJob = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()));
    propfindJob->setProperties({
        QByteArray(DavNamespaces::server) + ":permissions",
        QByteArray(DavNamespaces::serverExtra) + ":is-mount-root",
    });
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onPropfindPermissionSuccess);
    connect(propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onPropfindPermissionError);
    propfindJob->start();
}

void CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists()
{
    setAllowedToRename(false);
    setErrorString(tr("Cannot rename file because a file with the same name already exists on the server. Please pick "
                      "another name."));
}

void CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist(QNetworkReply *reply)
{
    // Only the server's "not found" makes the name free: any other failure says nothing
    // about it, and the user has to hear about it.
    if (!isNotFound(reply)) {
        setErrorString(checkFailedText(reply));
        emit failed();
        return;
    }
    // The new name is free; now the file to be renamed has to be found. For this lookup success is
    // the good outcome, and it leads to the move.
    const auto propfindJob = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()));
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteSourceFileAlreadyExists);
    connect(
        propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteSourceFileDoesNotExist);
    propfindJob->start();
}

void CaseClashConflictSolver::onPropfindPermissionSuccess(const QVariantMap &values)
{
    onCheckIfAllowedToRenameComplete(values);
}

void CaseClashConflictSolver::onPropfindPermissionError(QNetworkReply *reply)
{
    onCheckIfAllowedToRenameComplete({}, reply);
}

void CaseClashConflictSolver::onRemoteSourceFileAlreadyExists()
{
    // The source stays relative, since concatUrlPath() puts the account's URL in front of it. The
    // destination travels as a plain path, so it needs the URL's decoded path added here;
    // cleanPath() folds a doubled slash at the join.
    const QString source = QDir::cleanPath(remoteTargetFilePath());
    const QString destination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + remoteNewFilename());
    qCInfo(lcCaseClashConflictSolver) << "rename case clashing file from" << source << "to" << destination;
    // The name was found free a moment ago: the server must still refuse rather than
    // replace a file that took the name since.
    const auto moveJob = new MoveJob(_account, Utility::concatUrlPath(_account->davUrl(), source), destination,
        {{QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F")}}, this);
    connect(moveJob, &MoveJob::finishedSignal, this, &CaseClashConflictSolver::onMoveJobFinished);
    moveJob->start();
}

void CaseClashConflictSolver::onRemoteSourceFileDoesNotExist(QNetworkReply *reply)
{
    if (!isNotFound(reply)) {
        setErrorString(checkFailedText(reply));
    }
    emit failed();
}

// Without a reply, or with one that never got an HTTP status, the number is 0 and the answer is
// false. A lost connection therefore never makes a name look free.
bool CaseClashConflictSolver::isNotFound(QNetworkReply *reply)
{
    constexpr int httpNotFound = 404;
    return reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == httpNotFound;
}

QString CaseClashConflictSolver::checkFailedText(QNetworkReply *reply)
{
    // A 503 is shown with its number; 0 means there was no HTTP answer, and the text points to the
    // connection instead.
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (status > 0) {
        return tr("Could not check the name on the server (error %1). Please try again later.").arg(status);
    }
    return tr("Could not check the name on the server. Please make sure you are connected to the server.");
}

// Local data is touched only after the server has confirmed the move. On an error both the record
// and the conflict copy stay, so the rename can be tried again.
void CaseClashConflictSolver::onMoveJobFinished()
{
    const auto job = qobject_cast<MoveJob *>(sender());
    if (!job || !job->reply() || job->reply()->error() != QNetworkReply::NoError) {
        setErrorString(tr("Could not rename file. Please make sure you are connected to the server."));
        emit failed();
        return;
    }

    // The conflict record is kept under the copy's path relative to the sync root.
    const QString conflictRelativePath = _conflictFilePath.mid(_localPath.size());
    qCInfo(lcCaseClashConflictSolver) << "going to delete case clash conflict record" << conflictRelativePath;
    _journal->deleteCaseClashConflictByPathRecord(conflictRelativePath);

    // mid() above cuts by length and compares nothing, so a copy outside the folder could still
    // give a harmless-looking relative path. The prefix is checked here, before the file is
    // deleted.
    if (_conflictFilePath.startsWith(_localPath) && Utility::isContainedRelativePath(conflictRelativePath)) {
        qCInfo(lcCaseClashConflictSolver) << "going to delete" << _conflictFilePath;
        FileSystem::remove(_conflictFilePath);
    } else {
        qCWarning(lcCaseClashConflictSolver)
            << "conflict copy outside the sync folder is left alone" << _conflictFilePath;
    }

    emit done();
}

// With `_localPath` "/sync/" and the target "/sync/a/b.txt", the remote folder "/docs" gives
// "/docs/a/b.txt" and the account root gives "a/b.txt".
QString CaseClashConflictSolver::remoteTargetFilePath() const
{
    const QString relative = _targetFilePath.mid(_localPath.size());
    if (_remotePath == QLatin1String("/"))
        return relative;
    return Utility::trailingSlashPath(_remotePath) + relative;
}

// Places the name below the synced remote folder, not beside the clashing file: a name meant for a
// subfolder must include that subfolder.
QString CaseClashConflictSolver::remoteNewFilename() const
{
    if (_remotePath == QLatin1String("/")) {
        qCDebug(lcCaseClashConflictSolver) << "new name below the account root" << _newFilename;
        return _newFilename;
    }
    qCDebug(lcCaseClashConflictSolver) << "new name below the remote folder" << _remotePath << _newFilename;
    return Utility::trailingSlashPath(_remotePath) + _newFilename;
}

// Renaming is refused when either the rename or the move permission is absent, or when the request
// failed with anything but 404. A 404 passes, as does an answer that contains no permissions.
void CaseClashConflictSolver::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    constexpr int httpNotFound = 404;

    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions =
            RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QMap<QString, QString>());
        if (!permissions.hasPermission(RemotePermissions::PermRename) ||
            !permissions.hasPermission(RemotePermissions::PermMove)) {
            setAllowedToRename(false);
            setErrorString(tr(
                "You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    } else if (reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A request without an HTTP answer has status 0 and is refused as well.
        if (status != httpNotFound) {
            setAllowedToRename(false);
            setErrorString(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
    }

    setAllowedToRename(true);
    // Must come after setAllowedToRename(true), because it may take the permission back. Just the
    // last part of the name is checked: "a/ b.txt" is tested as " b.txt". If no name has been
    // chosen yet, the empty string passes.
    processLeadingOrTrailingSpacesError(QFileInfo(_newFilename).fileName());
}

void CaseClashConflictSolver::processLeadingOrTrailingSpacesError(const QString &fileName)
{
    const bool leading = fileName.startsWith(QLatin1Char(' '));
    const bool trailing = fileName.endsWith(QLatin1Char(' '));
    if (leading || trailing) {
        if (leading && trailing)
            setErrorString(tr("Filename contains leading and trailing spaces."));
        else if (leading)
            setErrorString(tr("Filename contains leading spaces."));
        else
            setErrorString(tr("Filename contains trailing spaces."));
        // The field is set directly so that the one emit at the end covers both branches.
        _allowedToRename = false;
    } else {
        _allowedToRename = true;
    }
    emit allowedToRenameChanged();
}

} // namespace TBK
