/*
 * Lets the user pick the local folder of a new sync connection and holds the wizard back while the
 * path is unusable. The path lives in the line edit, filled with a suggestion, by typing or by the
 * folder prompt. isComplete() checks it through FolderMan against the account's URL and updates
 * the warning label as it goes.
 */
#include "folderwizard/folderwizardlocalpath.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "utility.h"

#include "ui_folderwizardlocalpath.h"

#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>

namespace TBK {

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account)
    : _form(std::make_unique<::Ui::FolderWizardSourcePage>())
    , _account(account)
{
    _form->setupUi(this);
    // The asterisk makes the field mandatory, so QWizardPage evaluates isComplete() again on
    // edits; the field is read as "sourceFolder", without it.
    registerField(QStringLiteral("sourceFolder*"), _form->localFolderLineEdit);
    connect(
        _form->localFolderChooseBtn, &QAbstractButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _form->localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));

    const QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    const QString goodPath =
        FolderMan::findGoodPathForNewSyncFolder(defaultPath, serverUrl(), FolderMan::PathReuse::NewPathOnly);
    _form->localFolderLineEdit->setText(QDir::toNativeSeparators(goodPath));
    _form->localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _form->warnLabel->hide();
    _form->warnLabel->setPalette(warningPaletteFor(_form->warnLabel->palette()));
}

FolderWizardLocalPath::~FolderWizardLocalPath() = default;

// The account's URL with the user name put in, or an empty URL without an account. DecodedMode
// takes the name literally: "a%20b" stays these five characters instead of becoming "a b".
QUrl FolderWizardLocalPath::serverUrl() const
{
    if (!_account) {
        return QUrl();
    }
    QUrl url = _account->url();
    if (auto *credentials = _account->credentials()) {
        url.setUserName(credentials->user(), QUrl::DecodedMode);
    }
    return url;
}

void FolderWizardLocalPath::initializePage()
{
    _form->warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    _form->warnLabel->hide();
}

bool FolderWizardLocalPath::isComplete() const
{
    auto *folderMan = FolderMan::instance();
    // An empty message means the path is valid. Starting from this text keeps the page incomplete
    // when there is no FolderMan to ask.
    QString message = tr("No valid folder selected!");
    if (folderMan) {
        message = folderMan
                      ->checkPathValidityForNewFolder(
                          QDir::fromNativeSeparators(_form->localFolderLineEdit->text()), serverUrl())
                      .second;
    }
    _form->warnLabel->setWordWrap(true);
    if (message.isEmpty()) {
        _form->warnLabel->hide();
        _form->warnLabel->clear();
        return true;
    }
    _form->warnLabel->show();
    _form->warnLabel->setText(formatWarningText(QStringList {Utility::escape(message)}));
    return false;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QStringList entries =
        QDir(start).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name | QDir::DirsFirst);
    // The prompt opens in the first subfolder of the home folder by name, or in the home folder
    // itself if it has none.
    if (!entries.isEmpty()) {
        start += QLatin1Char('/') + entries.first();
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::ExistingFolder;
    request.title = tr("Select the source folder");
    request.defaultValue = start;
    UserPrompt::open(
        request, this,
        [this](const QVariant &answer) {
            const QString chosen = answer.toString();
            // An empty answer leaves the path as it was.
            if (!chosen.isEmpty()) {
                _form->localFolderLineEdit->setText(QDir::toNativeSeparators(chosen));
            }
            // Setting the same text again emits no change from the line edit, so the wizard is
            // told explicitly to ask isComplete() again.
            emit completeChanged();
        },
        this);
}

void FolderWizardLocalPath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        // The warning colours were derived from the palette at construction, so they are derived
        // again when the look changes.
        _form->warnLabel->setPalette(warningPaletteFor(_form->warnLabel->palette()));
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

} // namespace TBK
