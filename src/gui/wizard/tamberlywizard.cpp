#include "wizard/tamberlywizard.h"

#include "account/account.h"
#include "base/wizardcommon.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folderwizard/vfsconfirmation.h"
#include "tray/tamberlygui.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/tamberlyadvancedsetuppage.h"
#include "wizard/tamberlyhttpcredspage.h"
#include "wizard/tamberlysetuppage.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace TBK {

TamberlyWizard::TamberlyWizard(QWidget *parent)
    : QWizard(parent)
{
    _forceLoginV2 = ConfigFile().forceLoginV2();
    // Without a web engine in this program the embedded login cannot run: servers that
    // ask for it get the browser login instead.
    _webViewPage = new WebViewPage(this);
    if (!_webViewPage->hasView()) {
        _forceLoginV2 = true;
    }
    _welcomePage = new WelcomePage(this);
    _setupPage = new TamberlySetupPage(this);
    _httpCredsPage = new TamberlyHttpCredsPage(this);
    _flow2CredsPage = new Flow2AuthCredsPage();
    // A browser login cannot be taken back: the page after it has no way back, which
    // QWizard keeps so whenever it updates its buttons (going back would start another
    // browser login for the same account).
    _flow2CredsPage->setCommitPage(true);
    _advancedSetupPage = new TamberlyAdvancedSetupPage(this);

    setObjectName(QStringLiteral("tamberlyWizard"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Welcome, _welcomePage);
    setPage(Page_ServerSetup, _setupPage);
    setPage(Page_HttpCreds, _httpCredsPage);
    setPage(Page_Flow2AuthCreds, _flow2CredsPage);
    if (!_forceLoginV2) {
        setPage(Page_WebView, _webViewPage);
    } else {
        // Never registered: the wizard owns it all the same.
        _webViewPage->setParent(this);
        _webViewPage->hide();
    }
    setPage(Page_AdvancedSetup, _advancedSetupPage);

    connect(this, &QDialog::finished, this, &TamberlyWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &TamberlyWizard::slotCurrentPageChanged);
    connect(_setupPage, &TamberlySetupPage::determineAuthType, this, &TamberlyWizard::determineAuthType);
    connect(_httpCredsPage, &TamberlyHttpCredsPage::connectToTBUrl, this, &TamberlyWizard::connectToTBUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToTBUrl, this, &TamberlyWizard::connectToTBUrl);
    if (!_forceLoginV2) {
        connect(_webViewPage, &WebViewPage::connectToTBUrl, this, &TamberlyWizard::connectToTBUrl);
    }
    connect(_advancedSetupPage, &TamberlyAdvancedSetupPage::createLocalAndRemoteFolders, this,
        &TamberlyWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &TamberlyWizard::slotCustomButtonClicked);

    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    setOption(QWizard::NoCancelButton);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
    setButtonText(QWizard::CustomButton2, tr("Cancel"));
    if (auto *nextButton = button(QWizard::NextButton)) {
        auto policy = nextButton->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        nextButton->setSizePolicy(policy);
    }

    connect(this, &TamberlyWizard::styleChanged, _setupPage, &TamberlySetupPage::slotStyleChanged);
    connect(this, &TamberlyWizard::styleChanged, _advancedSetupPage, &TamberlyAdvancedSetupPage::slotStyleChanged);
    connect(this, &TamberlyWizard::styleChanged, _flow2CredsPage, &Flow2AuthCredsPage::slotStyleChanged);
    customizeStyle();

    connect(this, &TamberlyWizard::onActivate, _flow2CredsPage, &Flow2AuthCredsPage::slotPollNow);

    for (QWidget *page : {static_cast<QWidget *>(_welcomePage), static_cast<QWidget *>(_setupPage),
             static_cast<QWidget *>(_httpCredsPage), static_cast<QWidget *>(_flow2CredsPage),
             static_cast<QWidget *>(_advancedSetupPage), static_cast<QWidget *>(_webViewPage)}) {
        page->installEventFilter(this);
    }
    connect(this, &QWizard::currentIdChanged, this, &TamberlyWizard::scheduleFitToContents);

    // The address page and the sign-in pages after it get the room of the widest of them
    // (the browser login's form needs 500 pixels): the window opens as wide as the sign-in
    // needs and keeps its width from one of these pages to the next.
    const QList<QWizardPage *> signInPages {_setupPage, _httpCredsPage, _flow2CredsPage, _webViewPage};
    int signInWidth = 0;
    for (const QWizardPage *page : signInPages) {
        signInWidth = qMax(signInWidth, page->minimumSizeHint().width());
    }
    for (QWizardPage *page : signInPages) {
        page->setMinimumWidth(signInWidth);
    }

    adjustWizardSize();
    centerWindow();
}

TamberlyWizard::~TamberlyWizard() = default;

void TamberlyWizard::centerWindow()
{
    QWidget *wizardWindow = window();
    QScreen *screen = QGuiApplication::screenAt(wizardWindow->pos());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    const QRect screenGeometry = screen->geometry();
    const QRect windowGeometry = wizardWindow->geometry();
    const int newWindowPosX = screenGeometry.x() + screenGeometry.width() / 2 - windowGeometry.width() / 2;
    const int newWindowPosY = screenGeometry.y() + screenGeometry.height() / 2 - windowGeometry.height() / 2;
    wizardWindow->move(newWindowPosX, newWindowPosY);
}

void TamberlyWizard::adjustWizardSize()
{
    for (const int id : pageIds()) {
        page(id)->adjustSize();
    }
    // The window holds the current page and the wizard's own title, margins and button
    // row: the wizard's size hint measures all of them (a page's own hint leaves the
    // buttons out, and the window came out too small to show them).
    resize(fittingOnScreen(sizeHint().expandedTo(minimumSizeHint())));
    scheduleFitToContents();
}

QSize TamberlyWizard::fittingOnScreen(const QSize &wanted) const
{
    QScreen *screen = QGuiApplication::screenAt(window()->geometry().center());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return wanted;
    }
    // The window manager's frame takes its share of the screen too.
    const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
    return wanted.boundedTo(screen->availableGeometry().size() - frame);
}

void TamberlyWizard::scheduleFitToContents()
{
    if (_fitScheduled) {
        return;
    }
    _fitScheduled = true;
    QTimer::singleShot(0, this, &TamberlyWizard::fitToContents);
}

void TamberlyWizard::fitToContents()
{
    _fitScheduled = false;
    QWizardPage *current = currentPage();
    if (!current || !current->layout() || !isVisible()) {
        return;
    }
    // A window is not laid out by the height its word-wrapped texts need at its width
    // (a server's error, a hint): the page grows the window until they fit.
    QLayout *layout = current->layout();
    layout->activate();
    const QSize have = current->size();
    // A page's own minimum size (the sign-in pages' common width) counts as much as what
    // its layout needs. The wizard lays a page out at that width even when its frame is
    // narrower: the room it has is its frame's width less its margins on both sides.
    const QSize minimum = current->minimumSizeHint().expandedTo(current->minimumSize());
    const int room = current->parentWidget() ? qMin(have.width(), current->parentWidget()->width() - 2 * current->x())
                                             : have.width();
    const int width = qMax(room, minimum.width());
    const int height = qMax(layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : 0, minimum.height());
    const QSize grow(qMax(0, width - room), qMax(0, height - have.height()));
    if (!grow.isNull()) {
        const QSize target = fittingOnScreen(size() + grow);
        if (target != size())
            resize(target);
    }
    // Placed before it knew its size (or grown since): the whole window goes onto the screen.
    if (QScreen *screen = QGuiApplication::screenAt(geometry().center())) {
        const QRect available = screen->availableGeometry();
        QRect frame = frameGeometry();
        frame.moveRight(qMin(frame.right(), available.right()));
        frame.moveBottom(qMin(frame.bottom(), available.bottom()));
        frame.moveLeft(qMax(frame.left(), available.left()));
        frame.moveTop(qMax(frame.top(), available.top()));
        if (frame.topLeft() != frameGeometry().topLeft())
            move(frame.topLeft());
    }
}

bool TamberlyWizard::eventFilter(QObject *watched, QEvent *event)
{
    // A page's contents changed (an error shown, a text replaced): it may need more room.
    if (event->type() == QEvent::LayoutRequest && watched == currentPage()) {
        scheduleFitToContents();
    }
    return QWizard::eventFilter(watched, event);
}

void TamberlyWizard::showEvent(QShowEvent *event)
{
    QWizard::showEvent(event);
    scheduleFitToContents();
}

void TamberlyWizard::setAccount(AccountPtr account)
{
    _account = std::move(account);
}

AccountPtr TamberlyWizard::account() const
{
    return _account;
}

QString TamberlyWizard::localFolder() const
{
    return _advancedSetupPage->localFolder();
}

QStringList TamberlyWizard::selectiveSyncBlacklist() const
{
    return _advancedSetupPage->selectiveSyncBlacklist();
}

bool TamberlyWizard::useVirtualFileSync() const
{
    return _advancedSetupPage->useVirtualFileSync();
}

bool TamberlyWizard::isConfirmBigFolderChecked() const
{
    return _advancedSetupPage->isConfirmBigFolderChecked();
}

void TamberlyWizard::setTypedCredentials(const QString &user, const QString &password)
{
    _typedUser = user;
    _typedPassword = password;
}

QString TamberlyWizard::tbUrl() const
{
    return field(QStringLiteral("TBUrl")).toString().simplified();
}

void TamberlyWizard::setTBUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

void TamberlyWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _setupPage->setAuthType(type);
    if (type == DetermineAuthTypeJob::LoginFlowV2) {
        _credentialsPage = _flow2CredsPage;
    } else if (type == DetermineAuthTypeJob::WebViewFlow) {
        if (_forceLoginV2) {
            _credentialsPage = _flow2CredsPage;
        } else {
            _credentialsPage = _webViewPage;
        }
    } else {
        _credentialsPage = _httpCredsPage;
    }
    next();
}

void TamberlyWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcWizard) << "Current Wizard page changed to " << id;

    const auto setNextButtonAsDefault = [this]() {
        if (auto *nextButton = qobject_cast<QPushButton *>(button(QWizard::NextButton))) {
            nextButton->setDefault(true);
        }
    };

    if (id == Page_Welcome) {
        button(QWizard::NextButton)->setVisible(false);
        _welcomePage->focusLoginButton();
    } else if (id == Page_WebView || id == Page_Flow2AuthCreds) {
        setButtonLayout({QWizard::BackButton, QWizard::Stretch});
    } else if (id == Page_AdvancedSetup) {
        setButtonLayout({QWizard::CustomButton2, QWizard::Stretch, QWizard::CustomButton1, QWizard::FinishButton});
        setNextButtonAsDefault();
        // Going back would start another browser login for the same account.
        button(QWizard::BackButton)->setEnabled(_credentialsPage != _flow2CredsPage);
    } else {
        // The server address page commits at once for a forced address: its commit
        // button stands in for Next then (the wizard shows one of the two).
        setButtonLayout({QWizard::BackButton, QWizard::Stretch, QWizard::NextButton, QWizard::CommitButton});
        setNextButtonAsDefault();
    }

    if (id == Page_ServerSetup) {
        emit clearPendingRequests();
    }
}

void TamberlyWizard::successfulStep()
{
    const int id = currentId();
    switch (id) {
    case Page_HttpCreds:
        _httpCredsPage->setConnected();
        break;
    case Page_Flow2AuthCreds:
        _flow2CredsPage->setConnected();
        break;
    case Page_WebView:
        if (!_forceLoginV2) {
            _webViewPage->setConnected();
        }
        break;
    case Page_AdvancedSetup:
        _advancedSetupPage->markFoldersCreated();
        break;
    case Page_ServerSetup:
        qCWarning(lcWizard) << "Should not happen at this stage.";
        break;
    default:
        break;
    }

    TamberlyGui::raiseDialog(this);
    if (nextId() == -1) {
        // The end is reported once: closing the dialog afterwards reports nothing more.
        disconnect(this, &QDialog::finished, this, &TamberlyWizard::basicSetupFinished);
        emit basicSetupFinished(QDialog::Accepted);
    } else {
        next();
    }
}

void TamberlyWizard::slotCustomButtonClicked(int which)
{
    if (which == CustomButton1) {
        emit skipFolderConfiguration();
    } else if (which == CustomButton2) {
        restart();
    }
}

void TamberlyWizard::displayError(const QString &msg, bool retryHTTPonly)
{
    switch (currentId()) {
    case Page_ServerSetup:
        _setupPage->setErrorString(msg, retryHTTPonly);
        break;
    case Page_HttpCreds:
        _httpCredsPage->setErrorString(msg);
        break;
    case Page_AdvancedSetup:
        _advancedSetupPage->setErrorString(msg);
        break;
    default:
        break;
    }
}

void TamberlyWizard::appendToConfigurationLog(const QString &msg, LogType)
{
    _setupLog << msg;
    qCDebug(lcWizard) << "Setup-Log: " << msg;
}

void TamberlyWizard::setRemoteFolder(const QString &remoteFolder)
{
    _advancedSetupPage->setRemoteFolder(remoteFolder);
}

AbstractCredentials *TamberlyWizard::getCredentials() const
{
    return _credentialsPage ? _credentialsPage->getCredentials() : nullptr;
}

void TamberlyWizard::bringToTop()
{
    TamberlyGui::raiseDialog(this);
}

void TamberlyWizard::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        customizeStyle();
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        if (isActiveWindow()) {
            emit onActivate();
        }
        break;
    default:
        break;
    }
    QWizard::changeEvent(e);
}

void TamberlyWizard::customizeStyle()
{
    // Pages blend into the window rather than sitting on white panels.
    auto pal = palette();
    const QColor windowColor = pal.color(QPalette::Window);
    pal.setColor(QPalette::Base, windowColor);
    pal.setColor(QPalette::Mid, windowColor);
    setPalette(pal);
}

void TamberlyWizard::confirmExperimentalVirtualFiles(
    QWidget *receiver, const std::function<void(bool enable)> &callback)
{
    // The folder wizard and the account page ask the same question: one text, one rule.
    TBK::confirmExperimentalVirtualFiles(receiver, callback);
}

} // namespace TBK
