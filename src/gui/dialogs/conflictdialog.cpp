/*
 * Lets the user keep the local version of a conflicted file, the server version or both, and
 * closes once the solver reports success. The solver holds the two paths: the setters pass them
 * on, and its change signals refresh the details of both files. Two check boxes carry the choice.
 * updateAcceptButton mirrors them in the Ok button, and accept turns them into the solution the
 * solver executes.
 */
#include "dialogs/conflictdialog.h"

#include "base/openexternal.h"
#include "dialogs/conflictsolver.h"
#include "dialogs/fileversionwidgets.h"
#include "utility.h"

#include "ui_conflictdialog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QToolButton>

namespace TBK {

ConflictDialog::ConflictDialog(QWidget *parent)
    : QDialog(parent)
    , _form(std::make_unique<Ui::ConflictDialog>())
    , _solver(new ConflictSolver(this))
{
    _form->setupUi(this);
    // accept is virtual, so although the base class is named here, the call reaches
    // ConflictDialog::accept and its solver step.
    connect(_form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto font = _form->conflictMessage->font();
    // Scales the style's own size instead of fixing one: 10 points become 15.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    _form->conflictMessage->setFont(font);

    _form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _form->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Keep selected version"));

    // Despite their names these are check boxes, not an exclusive pair: ticking both is how the
    // user keeps both versions.
    connect(_form->localVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateAcceptButton);
    connect(_form->remoteVersionRadio, &QCheckBox::toggled, this, &ConflictDialog::updateAcceptButton);
    // The path is read from the solver at each click, since it is not set yet when the dialog is
    // built and may change later.
    connect(_form->localVersionButton, &QToolButton::clicked, this,
        [this] { OpenExternal::openLocalFile(_solver->localVersionFilename()); });
    connect(_form->remoteVersionButton, &QToolButton::clicked, this,
        [this] { OpenExternal::openLocalFile(_solver->remoteVersionFilename()); });
    for (auto *link : {_form->localVersionLink, _form->remoteVersionLink}) {
        connect(link, &QLabel::linkActivated, this, [](const QString &url) { OpenExternal::openUrl(QUrl(url)); });
    }
    connect(_solver, &ConflictSolver::localVersionFilenameChanged, this, &ConflictDialog::updateVersionWidgets);
    connect(_solver, &ConflictSolver::remoteVersionFilenameChanged, this, &ConflictDialog::updateVersionWidgets);
}

ConflictDialog::~ConflictDialog() = default;

// Affects only the message; the solver is not given this name and works from the two version
// paths.
void ConflictDialog::setBaseFilename(const QString &baseFilename)
{
    if (_baseFilename == baseFilename) {
        return;
    }
    _baseFilename = baseFilename;
    _form->conflictMessage->setText(tr("Conflicting versions of %1.").arg(Utility::fileNameForGuiUse(_baseFilename)));
}

void ConflictDialog::setLocalVersionFilename(const QString &localVersionFilename)
{
    _solver->setLocalVersionFilename(localVersionFilename);
}

void ConflictDialog::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    _solver->setRemoteVersionFilename(remoteVersionFilename);
}

void ConflictDialog::accept()
{
    const bool keepLocal = _form->localVersionRadio->isChecked();
    const bool keepRemote = _form->remoteVersionRadio->isChecked();
    // accept() can be called without the button, so an empty choice is caught here as well;
    // otherwise it would fall through to keeping the server version.
    if (!keepLocal && !keepRemote) {
        return;
    }
    const auto solution = keepLocal && keepRemote ? ConflictSolver::KeepBothVersions
        : keepLocal                               ? ConflictSolver::KeepLocalVersion
                                                  : ConflictSolver::KeepRemoteVersion;
    // The solver is the dialog's: its answer never comes after the dialog went.
    _solver->exec(solution, [this](bool solved) {
        // On failure the dialog stays open with the choice intact, so the user can try again or
        // pick another. The base accept is called because the override would run the solver again.
        if (solved) {
            QDialog::accept();
        }
    });
}

// Runs whenever one of the paths changes and refills both sides. When the paths are set one after
// the other, the first run may still see the other one empty.
void ConflictDialog::updateVersionWidgets()
{
    const QMimeDatabase mimeDb;
    const auto fill = [&](const QString &path, const QString &linkText, QLabel *mtime, QLabel *size, QLabel *link,
                          QToolButton *button) {
        FileVersionWidgets {mtime, size, link, button}.show(path, linkText, mimeDb.mimeTypeForFile(path), locale());
    };
    const QString local = _solver->localVersionFilename();
    const QString remote = _solver->remoteVersionFilename();
    fill(local, tr("Open local version"), _form->localVersionMtime, _form->localVersionSize, _form->localVersionLink,
        _form->localVersionButton);
    fill(remote, tr("Open server version"), _form->remoteVersionMtime, _form->remoteVersionSize,
        _form->remoteVersionLink, _form->remoteVersionButton);

    const QDateTime localMtime = QFileInfo(local).lastModified();
    const QDateTime remoteMtime = QFileInfo(remote).lastModified();
    const auto setBold = [](QLabel *label, bool bold) {
        auto font = label->font();
        font.setBold(bold);
        label->setFont(font);
    };
    // The newer time is set in bold: with 10:05 locally and 10:00 on the server, the local one
    // stands out, and equal times leave both plain. Both labels are set on each run, so a mark
    // from earlier paths does not linger.
    setBold(_form->localVersionMtime, localMtime > remoteMtime);
    setBold(_form->remoteVersionMtime, remoteMtime > localMtime);
}

void ConflictDialog::updateAcceptButton()
{
    const bool keepLocal = _form->localVersionRadio->isChecked();
    const bool keepRemote = _form->remoteVersionRadio->isChecked();
    auto *ok = _form->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(keepLocal || keepRemote);
    // Both boxes are tested first, because each later branch looks at one box only and would
    // otherwise also catch the case of two. With none ticked, the neutral text from the
    // constructor returns.
    if (keepLocal && keepRemote) {
        ok->setText(tr("Keep both versions"));
    } else if (keepLocal) {
        ok->setText(tr("Keep local version"));
    } else if (keepRemote) {
        ok->setText(tr("Keep server version"));
    } else {
        ok->setText(tr("Keep selected version"));
    }
}

} // namespace TBK
