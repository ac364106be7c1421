#include "engine/caseclashconflictsolver.h"

#include "account/account.h"
#include "davnamespaces.h"
#include "filesystembase.h"
#include "networkjobs/propfindjob.h"
#include "propagation/movejob.h"
#include "remotepermissions.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TBK {

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "pellaris.sync.caseclash.solver", QtInfoMsg)

namespace {

/// The new name must stay a path inside the sync root: no absolute path, no "." or ".."
/// component and no empty one.
bool isPathInsideRoot(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    const auto parts = path.split(QLatin1Char('/'));
    return std::none_of(parts.cbegin(), parts.cend(),
        [](const QString &part) { return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."); });
}

QString joinRemote(const QString &remoteFolder, const QString &relative)
{
    if (remoteFolder.endsWith(QLatin1Char('/')))
        return remoteFolder + relative;
    return remoteFolder + QLatin1Char('/') + relative;
}

} // namespace

CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remotePath, const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _targetFilePath(targetFilePath)
    , _conflictFilePath(conflictFilePath)
    , _remotePath(remotePath)
    , _localPath(localPath)
    , _journal(journal)
{
}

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
    _newFilename = newFilename;

    if (!isPathInsideRoot(newFilename)) {
        setAllowedToRename(false);
        setErrorString(tr("The name %1 is not a valid path inside the synced folder.").arg(newFilename));
        return;
    }

    // Only whether the name exists matters, so no properties are asked for.
    const auto propfindJob = new PropfindJob(_account, QDir::cleanPath(remoteNewFilename()));
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists);
    connect(propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist);
    propfindJob->start();
}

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
    setErrorString(tr("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
}

void CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist()
{
    const auto propfindJob = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()));
    connect(propfindJob, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteSourceFileAlreadyExists);
    connect(propfindJob, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteSourceFileDoesNotExist);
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
    const QString source = QDir::cleanPath(remoteTargetFilePath());
    const QString destination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + remoteNewFilename());
    qCInfo(lcCaseClashConflictSolver) << "rename case clashing file from" << source << "to" << destination;
    const auto moveJob = new MoveJob(_account, source, destination, this);
    connect(moveJob, &MoveJob::finishedSignal, this, &CaseClashConflictSolver::onMoveJobFinished);
    moveJob->start();
}

void CaseClashConflictSolver::onRemoteSourceFileDoesNotExist()
{
    emit failed();
}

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

    if (_conflictFilePath.startsWith(_localPath) && isPathInsideRoot(conflictRelativePath)) {
        qCInfo(lcCaseClashConflictSolver) << "going to delete" << _conflictFilePath;
        FileSystem::remove(_conflictFilePath);
    } else {
        qCWarning(lcCaseClashConflictSolver) << "conflict copy outside the sync folder is left alone" << _conflictFilePath;
    }

    emit done();
}

QString CaseClashConflictSolver::remoteTargetFilePath() const
{
    const QString relative = _targetFilePath.mid(_localPath.size());
    if (_remotePath == QLatin1String("/"))
        return relative;
    return joinRemote(_remotePath, relative);
}

QString CaseClashConflictSolver::remoteNewFilename() const
{
    if (_remotePath == QLatin1String("/")) {
        qCDebug(lcCaseClashConflictSolver) << "new name below the account root" << _newFilename;
        return _newFilename;
    }
    qCDebug(lcCaseClashConflictSolver) << "new name below the remote folder" << _remotePath << _newFilename;
    return joinRemote(_remotePath, _newFilename);
}

void CaseClashConflictSolver::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    constexpr int httpNotFound = 404;

    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
            RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QMap<QString, QString>());
        if (!permissions.hasPermission(RemotePermissions::PermRename)
            || !permissions.hasPermission(RemotePermissions::PermMove)) {
            setAllowedToRename(false);
            setErrorString(tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    } else if (reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != httpNotFound) {
            setAllowedToRename(false);
            setErrorString(tr("Failed to fetch permissions with error %1").arg(status));
            return;
        }
    }

    setAllowedToRename(true);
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
        _allowedToRename = false;
    } else {
        _allowedToRename = true;
    }
    emit allowedToRenameChanged();
}

} // namespace TBK
