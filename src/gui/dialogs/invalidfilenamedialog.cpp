/*
 * Lets the user give a file a new name and applies it on the server or on the local disk. The
 * constructor splits the path and keeps the input locked until the permission check, or the file's
 * local origin, allows renaming. accept() then starts a chain of requests: the new name must be
 * unknown to the server, and whether the old one is known decides between a server move and a
 * local rename. _renaming is set for the length of that chain; each failure clears it, shows a
 * text and leaves the dialog open. The dialog closes as accepted only after a successful rename.
 */
#include "dialogs/invalidfilenamedialog.h"

#include "account/account.h"
#include "config/filesystem.h"
#include "davnamespaces.h"
#include "dialogs/conflictsolver.h"
#include "dialogs/filenamecheck.h"
#include "folders/folder.h"
#include "networkjobs/propfindjob.h"
#include "propagation/movejob.h"
#include "remotepermissions.h"
#include "utility.h"

#include "ui_invalidfilenamedialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPushButton>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcInvalidFilenameDialog, "pellaris.gui.invalidfilenamedialog", QtInfoMsg)

constexpr int httpNotFound = 404;

int statusOf(QNetworkReply *reply)
{
    // 0 stands for "no HTTP answer": there is no reply, or it ended without a status, as when the
    // connection failed.
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}
} // namespace

InvalidFilenameDialog::InvalidFilenameDialog(
    AccountPtr account, Folder *folder, const QString &filePath, FileOrigin fileOrigin, QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<Ui::InvalidFilenameDialog>())
    , _account(std::move(account))
    , _folder(folder)
    , _filePath(filePath)
    , _fileOrigin(fileOrigin)
{
    const QFileInfo info(_filePath);
    _originalFileName = info.fileName();
    // With the folder "/sync/" and the file "/sync/docs/a:b.txt" this ends as "docs/", and the
    // relative name as "docs/a:b.txt". The added slash lets a file directly in the folder match as
    // well, leaving an empty relative folder, and keeps "/sync2/" from passing as "/sync/".
    _relativeFolderPath = info.path() + QLatin1Char('/');
    const bool insideFolder = _relativeFolderPath.startsWith(_folder->path());
    if (insideFolder) {
        _relativeFolderPath = _relativeFolderPath.mid(_folder->path().size());
    }
    _relativeFileName = _relativeFolderPath + _originalFileName;

    _form->setupUi(this);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Rename file"));

    _form->descriptionLabel->setText(tr("The file \"%1\" could not be synced because the name contains characters "
                                        "which are not allowed on this system.")
                                         .arg(Utility::fileNameForGuiUse(_relativeFileName)));
    _form->explanationLabel->setText(tr("The following characters are not allowed on the system: * \" | & ? , ; : \\ / "
                                        "~ < > leading/trailing spaces"));
    _form->filenameLineEdit->setText(_originalFileName);

    // Connected to the box rather than to its buttons, so the connections outlast the buttons that
    // processLeadingOrTrailingSpacesError() recreates.
    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &InvalidFilenameDialog::accept);
    connect(_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    _form->errorLabel->setText(tr("Checking rename permissions \u2026"));
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->filenameLineEdit->setEnabled(false);

    // Connected after the field got its first text, so that filling it in does not run the
    // validation.
    connect(_form->filenameLineEdit, &QLineEdit::textChanged, this, &InvalidFilenameDialog::validateNewFilename);

    if (!insideFolder || !Utility::isContainedRelativePath(_relativeFileName)) {
        // Every server path and local path below is made from the relative name.
        qCWarning(lcInvalidFilenameDialog) << "Not a file of the folder" << _folder->path() << _filePath;
        _form->errorLabel->setText(tr("The file is not inside the synced folder."));
        // OK and the field are still disabled here, so the dialog can only be dismissed.
        return;
    }
    if (_fileOrigin == FileOrigin::LocalOnlyFile) {
        enableRenaming();
        _form->errorLabel->clear();
    } else {
        checkIfAllowedToRename();
    }
}

InvalidFilenameDialog::~InvalidFilenameDialog() = default;

QString InvalidFilenameDialog::serverPathOf(const QString &relativeName) const
{
    // The result is relative to the account's DAV root; the MOVE has to put the root's own path in
    // front of it.
    return QDir::cleanPath(_folder->remotePathTrailingSlash() + relativeName);
}

QString InvalidFilenameDialog::localPathOf(const QString &relativeName) const
{
    return QDir::cleanPath(_folder->path() + relativeName);
}

void InvalidFilenameDialog::checkIfAllowedToRename()
{
    auto *job = new PropfindJob(_account, serverPathOf(_relativeFileName));
    job->setProperties({
        QByteArray(DavNamespaces::server) + ":permissions",
        QByteArray(DavNamespaces::serverExtra) + ":is-mount-root",
    });
    connect(job, &PropfindJob::result, this,
        [this](const QVariantMap &values) { onCheckIfAllowedToRenameComplete(values); });
    // Both outcomes end in the same handler: an error comes with an empty map and the reply, a
    // result with values and no reply. Since the dialog is the context object, an answer that
    // arrives after its destruction is dropped.
    connect(job, &PropfindJob::finishedWithError, this,
        [this](QNetworkReply *reply) { onCheckIfAllowedToRenameComplete({}, reply); });
    job->start();
}

// Unlocks the dialog unless something speaks against it: a missing right or a failed request. "Not
// found" unlocks it too, as the file may exist on the local disk only.
void InvalidFilenameDialog::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions =
            RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
                RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QVariantMap());
        // Both rights are required; lacking either one leaves the field and OK disabled.
        if (!permissions.hasPermission(RemotePermissions::PermRename) ||
            !permissions.hasPermission(RemotePermissions::PermMove)) {
            _form->errorLabel->setText(tr(
                "You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    } else if (reply && statusOf(reply) != httpNotFound) {
        _form->errorLabel->setText(tr("Failed to fetch permissions with error %1").arg(statusOf(reply)));
        return;
    }
    _form->errorLabel->clear();
    enableRenaming();
}

void InvalidFilenameDialog::enableRenaming()
{
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
    _form->filenameLineEdit->setEnabled(true);
    _form->filenameLineEdit->selectAll();
    // Has to come before the final state of OK is set, because this call replaces the button and
    // with it the enabled state.
    processLeadingOrTrailingSpacesError(_originalFileName);
    // The present name is never a valid new one: OK waits for a change.
    _form->buttonBox->button(QDialogButtonBox::Ok)
        ->setEnabled(FileNameCheck::check(_form->filenameLineEdit->text(), _originalFileName).valid);
}

// Shows the message on blanks, if there is one, and returns whether it did. Pointers to the box's
// buttons fetched before this call are invalid after it and must be fetched again.
bool InvalidFilenameDialog::processLeadingOrTrailingSpacesError(const QString &name)
{
    // Assigning the set recreates every button: OK then shows its standard text.
    _form->buttonBox->setStandardButtons(_form->buttonBox->standardButtons() & ~QDialogButtonBox::No);
    const QString message = FileNameCheck::blanksMessage(name);
    if (message.isEmpty()) {
        return false;
    }
    _form->errorLabel->setText(message);
    return true;
}

void InvalidFilenameDialog::validateNewFilename(const QString &text)
{
    const auto result = FileNameCheck::check(text, _originalFileName);
    _form->errorLabel->clear();
    processLeadingOrTrailingSpacesError(text);
    _form->errorLabel->setText(result.message);
    // Set last, on the recreated button. The field stays editable while a rename runs, so typing
    // must not enable OK again before the chain has ended.
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(result.valid && !_renaming);
}

// Marks the beginning or end of the request chain. At the end OK depends on the text now in the
// field, which may differ from the name that was tried.
void InvalidFilenameDialog::setRenaming(bool renaming)
{
    _renaming = renaming;
    if (auto *ok = _form->buttonBox->button(QDialogButtonBox::Ok)) {
        ok->setEnabled(!renaming && FileNameCheck::check(_form->filenameLineEdit->text(), _originalFileName).valid);
    }
}

// Does not close the dialog but starts the rename; the handlers at the end of the chain close it
// through QDialog::accept().
void InvalidFilenameDialog::accept()
{
    // A second confirmation during a running chain would replace _newFilename under the requests
    // already sent.
    if (_renaming) {
        return;
    }
    const QString name = _form->filenameLineEdit->text().trimmed();
    if (!FileNameCheck::check(name, _originalFileName).valid) {
        return;
    }
    // Fixes the target for the whole chain, whatever is typed afterwards. The checked name holds
    // no slash, so the file stays in its folder.
    _newFilename = _relativeFolderPath + name;
    setRenaming(true);
    auto *job = new PropfindJob(_account, serverPathOf(_newFilename));
    // A successful answer means that the name is taken; only "not found" lets the chain go on.
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        if (statusOf(reply) == httpNotFound) {
            onRemoteDestinationFileDoesNotExist();
        } else {
            onCheckFailed(reply);
        }
    });
    job->start();
}

void InvalidFilenameDialog::onCheckFailed(QNetworkReply *reply)
{
    const int status = statusOf(reply);
    qCWarning(lcInvalidFilenameDialog) << "Existence check failed" << status << (reply ? reply->error() : 0);
    setRenaming(false);
    // A status above 0 means that the server answered, so its code is shown; 0 points to the
    // connection.
    _form->errorLabel->setText(status > 0
            ? tr("Could not check the name on the server (error %1). Please try again later.").arg(status)
            : tr("Could not rename file. Please make sure you are connected to the server."));
}

void InvalidFilenameDialog::onRemoteDestinationFileAlreadyExists()
{
    setRenaming(false);
    _form->errorLabel->setText(tr("Cannot rename file because a file with the same name does already exist on the "
                                  "server. Please pick another name."));
    // setRenaming(false) has just enabled OK if the typed name is valid in itself. It is disabled
    // again until the text changes.
    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
}

// The new name is free; now the old name is looked up. If the server has it, the file is moved
// there, and if not, the local file is renamed.
void InvalidFilenameDialog::onRemoteDestinationFileDoesNotExist()
{
    auto *job = new PropfindJob(_account, serverPathOf(_relativeFileName));
    connect(job, &PropfindJob::result, this, &InvalidFilenameDialog::onRemoteSourceFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        if (statusOf(reply) == httpNotFound) {
            onRemoteSourceFileDoesNotExist();
        } else {
            onCheckFailed(reply);
        }
    });
    job->start();
}

void InvalidFilenameDialog::onRemoteSourceFileAlreadyExists()
{
    const QString source = serverPathOf(_relativeFileName);
    // The destination is the full decoded path on the server: "/dav" and "/Docs/a.txt" give
    // "/dav/Docs/a.txt", with the doubled slash cleaned away. The source is passed as a whole URL
    // instead.
    const QString destination =
        QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + QLatin1Char('/') + serverPathOf(_newFilename));
    qCInfo(lcInvalidFilenameDialog) << "Renaming on the server" << source << "to" << destination;
    // The name was free a moment ago: if another client took it since, the server
    // refuses instead of replacing that file.
    auto *job = new MoveJob(_account, Utility::concatUrlPath(_account->davUrl(), source), destination,
        {{QByteArrayLiteral("Overwrite"), QByteArrayLiteral("F")}}, this);
    connect(job, &MoveJob::finishedSignal, this, [this, job] {
        // A job without a reply counts as failed. After a success nothing here renames the local
        // file.
        if (job->reply() && job->reply()->error() == QNetworkReply::NoError) {
            // The base class is named on purpose: the dialog's own accept() would return at once,
            // as _renaming is still set.
            QDialog::accept();
            return;
        }
        setRenaming(false);
        _form->errorLabel->setText(tr("Could not rename file. Please make sure you are connected to the server."));
    });
    job->start();
}

void InvalidFilenameDialog::onRemoteSourceFileDoesNotExist()
{
    const QString from = localPathOf(_relativeFileName);
    // Lies in the same folder as the source, so checking the source's location below covers both.
    const QString to = localPathOf(_newFilename);
    // Only a file of a synced folder, reached without a link that leads out of it.
    if (!ConflictSolver::isInsideSyncedFolder(from)) {
        setRenaming(false);
        _form->errorLabel->setText(
            tr("Could not rename local file. %1").arg(tr("The file is not inside the synced folder.")));
        return;
    }
    QString error;
    // Never replaces a local file that has the new name already.
    if (FileSystem::rename(from, to, &error)) {
        QDialog::accept();
        return;
    }
    setRenaming(false);
    _form->errorLabel->setText(tr("Could not rename local file. %1").arg(error));
}

void InvalidFilenameDialog::useInvalidName()
{
    // Only passes on the file's full original path; nothing is renamed and the dialog stays open.
    emit acceptedInvalidName(_filePath);
}

} // namespace TBK
