/*
 * Lets the user turn logging to a temporary folder on or off and open that folder. Flipping the
 * checkbox runs togglePermanentLogging, which stores the setting through ConfigFile and then
 * switches the shared Logger. The button runs openFolder, which goes through
 * createTemporaryLogFolder first, so that the folder can be made before anything is opened. The
 * window's geometry is restored when it is built and saved again at each close.
 */
#include "dialogs/logbrowser.h"

#include "base/openexternal.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "filesystembase.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

Q_LOGGING_CATEGORY(lcLogBrowser, "pellaris.gui.logbrowser", QtInfoMsg)

LogBrowser::LogBrowser(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("LogBrowser")); // names the group of the saved geometry
    // The present flags are kept and only the help button is taken out; passing a fresh value
    // would drop the flags that make this a dialog.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Closing only hides the window, so the same object can be shown again and pointers to it stay
    // valid.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setModal(false);
    setWindowTitle(tr("Log Output"));
    setMinimumWidth(600);

    auto *mainLayout = new QVBoxLayout(this);

    auto *label = new QLabel(
        tr("The client can write debug logs to a temporary folder. These logs are very helpful for diagnosing "
           "problems.\nSince log files can get large, the client will start a new one for each sync run and "
           "compress older ones. It will also delete log files after a couple of hours to avoid consuming too much "
           "disk space.\nIf enabled, logs will be written to %1")
            .arg(Logger::temporaryFolderLogDirPath()));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    mainLayout->addWidget(label);

    _permanentLogging = new QCheckBox(tr("Enable logging to temporary folder"));
    // Set before the signal is connected: building the window changes nothing.
    _permanentLogging->setChecked(ConfigFile().automaticLogDir());
    connect(_permanentLogging, &QCheckBox::toggled, this, &LogBrowser::togglePermanentLogging);
    mainLayout->addWidget(_permanentLogging);

    auto *note = new QLabel(tr("This setting persists across client restarts.\nNote that using any logging command "
                               "line options will override this setting."));
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    mainLayout->addWidget(note);

    _openFolderButton = new QPushButton(tr("Open folder"));
    connect(_openFolderButton, &QPushButton::clicked, this, &LogBrowser::openFolder);
    mainLayout->addWidget(_openFolderButton);

    mainLayout->addStretch();

    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttonBox->button(QDialogButtonBox::Close), &QPushButton::clicked, this, &QWidget::close);
    mainLayout->addWidget(buttonBox);

    // The action sits in no menu. Adding it to the window is what makes F12 work there.
    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    connect(showLogWindow, &QAction::triggered, this, &QWidget::close);
    addAction(showLogWindow);

    // Comes after the object name is set and the layout is filled, since it acts on the finished
    // window.
    ConfigFile cfg;
    cfg.restoreGeometry(this);
}

LogBrowser::~LogBrowser() = default;

void LogBrowser::closeEvent(QCloseEvent *event)
{
    // The Close button and F12 both call close(), so saving here covers both.
    ConfigFile cfg;
    cfg.saveGeometry(this);
    event->accept();
}

void LogBrowser::togglePermanentLogging(bool enabled)
{
    // Stored before the logger is asked anything, so the choice is kept even when the logger
    // already writes to a file and is left as it is.
    ConfigFile().setAutomaticLogDir(enabled);

    auto *logger = Logger::instance();
    if (!enabled) {
        logger->disableTemporaryFolderLogDir();
        return;
    }
    // A log file named on the command line wins; only the setting changes then.
    if (!logger->isLoggingToFile()) {
        logger->setupTemporaryFolderLogDir();
        // Asked after the setup, so that a new file is begun only if the folder was really turned
        // on.
        if (logger->isTemporaryFolderLogDirEnabled())
            logger->enterNextLogFile();
    }
}

QString LogBrowser::createTemporaryLogFolder()
{
    // Below the user's private cache folder; empty when that folder is not the user's own.
    const QString path = Logger::temporaryFolderLogDirPath();
    if (path.isEmpty())
        return QString();
    const QFileInfo info(path);
    // Links need their own test because exists() and isDir() follow them: a link to a folder would
    // pass as a folder, and a dangling link as nothing at all.
    if (info.isSymLink() || (info.exists() && !info.isDir())) {
        qCWarning(lcLogBrowser) << "Not a folder, left alone:" << path;
        return QString();
    }
    QString error;
    if (!FileSystem::mkpath(path, &error)) {
        qCWarning(lcLogBrowser) << "Could not create the temporary log folder" << path << error;
        return QString();
    }
    // Also done for a folder that was already there, so wider rights on it are narrowed to the
    // owner. The execute right is what lets the owner enter it.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void LogBrowser::openFolder()
{
    const QString created = createTemporaryLogFolder();
    const QString path = created.isEmpty() ? Logger::temporaryFolderLogDirPath() : created;
    if (!path.isEmpty())
        OpenExternal::openLocalFile(path);
}

} // namespace TBK
