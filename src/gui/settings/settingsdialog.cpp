/*
 * Pairs each checkable tool-bar action with one page of a stack and keeps the two in step as
 * accounts come and go. A click passes through the exclusive action group to slotSwitchPage, which
 * finds the page in _actionForPage. Code that wants a page triggers its action instead of setting
 * the stack, so the checked button and the visible page agree. _actionForAccount leads from an
 * account to its action when the avatar or name changes. Style changes recolour the tool bar first
 * and are then passed on to the pages.
 */
#include "settings/settingsdialog.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/userinfo.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "networkjobs/avatarjob.h"
#include "settings/accountsettings.h"
#include "settings/generalsettings.h"
#include "settings/networksettings.h"
#include "settings/settingsresources.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/usermodel.h"
#include "utility.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QGridLayout>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace TBK {

namespace {
// Names the property in which an action keeps its icon's path. Icons are coloured from the palette
// when they are made, so customizeStyle needs the path to make them again.
const char iconPathProperty[] = "iconPath";

QString stylesheetTemplate()
{
    // The places are filled in this order: bar background, border line, then background and text
    // colour of the checked button.
    return QStringLiteral(
        "QToolBar { background: %1; margin: 0; padding: 0; border: none; border-bottom: 1px solid %2; spacing: 0; } "
        "QToolBar QToolButton { background: %1; border: none; border-bottom: 1px solid %2; margin: 0; padding: 5px; } "
        "QToolBar QToolBarExtension { padding:0; } QToolBar QToolButton:checked { background: %3; color: %4; }");
}
} // namespace

ToolButtonAction::ToolButtonAction(const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
{
    setText(text);
    setIcon(icon);
}

QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolbar = qobject_cast<QToolBar *>(parent);
    if (!toolbar) {
        return nullptr; // drawn in the overflow menu: a plain menu item
    }
    auto *btn = new QToolButton(parent);
    btn->setObjectName(QStringLiteral("settingsdialog_toolbutton_") + text());
    // The default action gives the button its icon, text and checked state, and a click on the
    // button triggers the action.
    btn->setDefaultAction(this);
    btn->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return btn;
}

SettingsDialog::SettingsDialog(TamberlyGui *gui, QWidget *parent)
    : QDialog(parent)
{
    initSettingsResources();
    resize(516, 457);
    auto *grid = new QGridLayout(this);
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget(this);
    _stack->setObjectName(QStringLiteral("stack"));
    _stack->setLineWidth(0);
    grid->addWidget(_stack, 0, 0);
    connect(_stack, &QStackedWidget::currentChanged, this, &SettingsDialog::currentPageChanged);

    _toolBar = new QToolBar(this);
    _toolBar->setIconSize(QSize(32, 32));
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // As the layout's menu bar, the tool bar sits above the grid and outside its cells.
    layout()->setMenuBar(_toolBar);

    auto *closeWindowAction = new QAction(this);
    closeWindowAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+W")));
    // Goes through accept and not hide, so the shortcut also saves the geometry.
    connect(closeWindowAction, &QAction::triggered, this, &SettingsDialog::accept);
    addAction(closeWindowAction);

    setObjectName(QStringLiteral("Settings"));
    setWindowTitle(tr("%1 Settings").arg(Theme::instance()->appNameGUI()));

    if (auto *manager = AccountManager::instance()) {
        connect(manager, &AccountManager::accountAdded, this, &SettingsDialog::accountAdded);
        connect(manager, &AccountManager::accountRemoved, this, &SettingsDialog::accountRemoved);
    }

    _actionGroup = new QActionGroup(this);
    _actionGroup->setExclusive(true);
    connect(_actionGroup, &QActionGroup::triggered, this, &SettingsDialog::slotSwitchPage);

    auto *spacer = new QWidget(this);
    spacer->setMinimumWidth(10);
    spacer->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    // The expanding spacer is added first. Accounts are inserted in front of it and the fixed
    // pages appended after it, which keeps the two groups at opposite ends.
    _toolBar->addWidget(spacer);

    auto *generalAction = makeToolBarAction(QStringLiteral(":/client/theme/settings.svg"), tr("General"));
    _actionGroup->addAction(generalAction);
    _toolBar->addAction(generalAction);
    // Created without a parent; the stack takes ownership in addWidget.
    auto *generalSettings = new GeneralSettings;
    _stack->addWidget(generalSettings);
    connect(this, &SettingsDialog::styleChanged, generalSettings, &GeneralSettings::slotStyleChanged);

    auto *networkAction = makeToolBarAction(QStringLiteral(":/client/theme/network.svg"), tr("Network"));
    _actionGroup->addAction(networkAction);
    _toolBar->addAction(networkAction);
    auto *networkSettings = new NetworkSettings;
    _stack->addWidget(networkSettings);

    // Both fixed pages are registered before any account is added, since slotSwitchPage ignores an
    // action that is not in this hash.
    _actionForPage.insert(generalAction, generalSettings);
    _actionForPage.insert(networkAction, networkSettings);

    if (auto *manager = AccountManager::instance()) {
        // Each account goes to the front, so accounts A and B end up as B, A, spacer, General,
        // Network.
        for (const auto &account : manager->accounts()) {
            accountAdded(account.data());
        }
    }

    // Runs from the event loop, after the constructor has finished.
    QTimer::singleShot(1, this, &SettingsDialog::showFirstPage);

    auto *showLogWindow = new QAction(this);
    showLogWindow->setShortcut(QKeySequence(QStringLiteral("F12")));
    addAction(showLogWindow);
    auto *showLogWindow2 = new QAction(this);
    showLogWindow2->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    addAction(showLogWindow2);
    // Without a controller the shortcut actions still exist but have no effect.
    if (gui) {
        connect(showLogWindow, &QAction::triggered, gui, &TamberlyGui::slotToggleLogBrowser);
        connect(showLogWindow2, &QAction::triggered, gui, &TamberlyGui::slotToggleLogBrowser);
        connect(this, &SettingsDialog::onActivate, gui, &TamberlyGui::slotSettingsDialogActivated);
        connect(this, &SettingsDialog::folderChanged, gui, &TamberlyGui::slotFoldersChanged);
        connect(this, &SettingsDialog::openFolderAlias, gui, &TamberlyGui::slotFolderOpenAction);
    }

    // Needs the action group and its actions, as it walks through them to colour the icons.
    customizeStyle();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    // Comes at the end so that a stored geometry replaces the default size set at the top.
    ConfigFile().restoreGeometry(this);
}

SettingsDialog::~SettingsDialog() = default;

QWidget *SettingsDialog::currentPage() const
{
    return _stack->currentWidget();
}

void SettingsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        customizeStyle();
        // Emitted after the dialog has restyled itself; the general and account pages are
        // connected to it.
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // The event also arrives when the window loses activation, which is not reported.
        if (isActiveWindow()) {
            emit onActivate();
        }
        break;
    default:
        break;
    }
    QDialog::changeEvent(e);
}

void SettingsDialog::accept()
{
    ConfigFile().saveGeometry(this);
    QDialog::accept();
}

void SettingsDialog::reject()
{
    // Escape and the window's close button end up here, while Ctrl+W goes to accept. Both save the
    // geometry, so each of these ways of closing keeps it.
    ConfigFile().saveGeometry(this);
    QDialog::reject();
}

void SettingsDialog::slotSwitchPage(QAction *action)
{
    if (auto *page = _actionForPage.value(action)) {
        _stack->setCurrentWidget(page);
    }
}

void SettingsDialog::showFirstPage()
{
    const auto actions = _toolBar->actions();
    if (!actions.empty()) {
        // Triggering the action checks its button as well as switching the page. With accounts
        // present, the leftmost action is that of the newest one.
        actions.first()->trigger();
    }
}

void SettingsDialog::showIssuesList(AccountState *account)
{
    // The tray window lists the account's activities and sync issues: it opens with
    // that account as its current one.
    auto *users = UserModel::instance();
    const int id = users->findUserIdForAccount(account);
    // A negative id means no user matches the account; the window then opens with the current user
    // unchanged.
    if (id >= 0)
        users->setCurrentUserId(id);
    Systray::instance()->showWindow(Systray::WindowPosition::Default);
}

int SettingsDialog::toolBarLabelWidth() const
{
    // The label may be 1.618 times as wide as the bar is high, rounded down: a height of 60 gives
    // 97 pixels.
    return int(float(_toolBar->sizeHint().height()) * 1.618f);
}

QString SettingsDialog::toolBarIconText(Account *account, int width)
{
    const QString user = account->prettyName();
    QString host = account->url().host(QUrl::FullyDecoded);
    const int port = account->url().port();
    // A port is shown only if it is set and is neither 80 nor 443. With 8443 the host gets the
    // suffix :8443; QUrl returns -1 for an unset port, which adds nothing.
    if (port > 0 && port != 80 && port != 443) {
        host.append(QLatin1Char(':'));
        host.append(QString::number(port));
    }
    QString elidedUser = user;
    QString elidedHost = host;
    // A width of 0 or less leaves both lines uncut. Otherwise the host loses its middle, keeping
    // its start and its domain ending, and the user name loses its end. The measure is the
    // application's default font.
    if (width > 0) {
        const QFont f;
        const QFontMetrics fm(f);
        elidedHost = fm.elidedText(host, Qt::ElideMiddle, width);
        elidedUser = fm.elidedText(user, Qt::ElideRight, width);
    }
    // Both values go into one arg call, so a percent sign followed by a digit in the user name is
    // not taken for a placeholder.
    return QStringLiteral("%1\n%2").arg(elidedUser, elidedHost);
}

void SettingsDialog::accountAdded(AccountState *s)
{
    const int height = _toolBar->sizeHint().height();
    const auto account = s->account();
    const QIcon accountIcon = Theme::createColorAwareIcon(QStringLiteral(":/client/theme/account.svg"), palette());
    auto *accountAction = new ToolButtonAction(accountIcon, account->displayName(), this);
    accountAction->setCheckable(true);
    accountAction->setProperty(iconPathProperty, QStringLiteral(":/client/theme/account.svg"));
    // The tooltip is rich text, so the name is escaped.
    accountAction->setToolTip(QStringLiteral("<qt>%1</qt>").arg(Utility::escape(account->displayName())));
    // The icon text is the two-line label under the icon, while the action's text keeps the full
    // display name for the overflow menu.
    accountAction->setIconText(toolBarIconText(account.data(), int(float(height) * 1.618f)));

    const auto actions = _toolBar->actions();
    _toolBar->insertAction(actions.isEmpty() ? nullptr : actions.first(), accountAction);
    auto *accountSettings = new AccountSettings(s, this);
    accountSettings->setObjectName(QStringLiteral("accountSettings_") + account->displayName());
    _stack->insertWidget(0, accountSettings);

    _actionGroup->addAction(accountAction);
    _actionForPage.insert(accountAction, accountSettings);
    _actionForAccount.insert(account.data(), accountAction);
    // Triggered only after the action is in the group and in the hash, because slotSwitchPage
    // looks the page up there. A newly added account thereby becomes the visible page.
    accountAction->trigger();

    connect(accountSettings, &AccountSettings::folderChanged, this, &SettingsDialog::folderChanged);
    connect(accountSettings, &AccountSettings::openFolderAlias, this, &SettingsDialog::openFolderAlias);
    connect(accountSettings, &AccountSettings::showIssuesList, this, &SettingsDialog::showIssuesList);
    connect(account.data(), &Account::accountChangedAvatar, this, &SettingsDialog::slotAccountAvatarChanged);
    connect(account.data(), &Account::accountChangedDisplayName, this, &SettingsDialog::slotAccountDisplayNameChanged);
    connect(this, &SettingsDialog::styleChanged, accountSettings, &AccountSettings::slotStyleChanged);

    auto *userInfo = new UserInfo(s, false, true, this);
    // The object is a child of the dialog and lives until it reports its result. It is released
    // with deleteLater because the handler runs inside its own signal.
    connect(userInfo, &UserInfo::fetchedLastInfo, userInfo, [userInfo] { userInfo->deleteLater(); });
    userInfo->setActive(true);
    userInfo->slotFetchInfo();
}

void SettingsDialog::accountRemoved(AccountState *s)
{
    for (auto it = _actionForPage.begin(); it != _actionForPage.end(); ++it) {
        auto *as = qobject_cast<AccountSettings *>(*it);
        // The General and Network pages fail the cast and are skipped.
        if (!as || as->accountsState() != s) {
            continue;
        }
        // The action leaves the bar before showFirstPage runs, otherwise the removed account could
        // be chosen again as the leftmost entry.
        _toolBar->removeAction(it.key());
        if (_stack->currentWidget() == it.value()) {
            showFirstPage();
        }
        // Action and page stay valid until control returns to the event loop, so code still
        // running in them can finish. Erasing makes the iterator invalid, hence the break right
        // after it.
        it.key()->deleteLater();
        it.value()->deleteLater();
        _actionForPage.erase(it);
        break;
    }
    if (s->account()) {
        _actionForAccount.remove(s->account().data());
    }
    // Without accounts the window is hidden but not destroyed, and this path does not save the
    // geometry.
    if (auto *manager = AccountManager::instance(); manager && manager->accounts().isEmpty()) {
        hide();
    }
}

void SettingsDialog::slotAccountAvatarChanged()
{
    // The account is taken from the signal's sender, so a direct call finds none and does nothing.
    // The display-name slot works the same way.
    auto *account = qobject_cast<Account *>(sender());
    if (!account) {
        return;
    }
    auto *action = _actionForAccount.value(account);
    if (!action) {
        return;
    }
    const QImage pix = account->avatar();
    // A null image leaves the present icon in place.
    if (!pix.isNull()) {
        action->setIcon(QPixmap::fromImage(AvatarJob::makeCircularAvatar(pix)));
    }
}

void SettingsDialog::slotAccountDisplayNameChanged()
{
    auto *account = qobject_cast<Account *>(sender());
    if (!account) {
        return;
    }
    auto *action = _actionForAccount.value(account);
    if (!action) {
        return;
    }
    // Both texts are set: the full name, and the label under the icon, which is cut to width
    // again.
    action->setText(account->displayName());
    action->setIconText(toolBarIconText(account, toolBarLabelWidth()));
}

QAction *SettingsDialog::makeToolBarAction(const QString &iconPath, const QString &text)
{
    auto *action = new ToolButtonAction(Theme::createColorAwareIcon(iconPath, palette()), text, this);
    action->setCheckable(true);
    if (!iconPath.isEmpty()) {
        action->setProperty(iconPathProperty, iconPath);
    }
    return action;
}

void SettingsDialog::customizeStyle()
{
    const QString highlightColor(palette().highlight().color().name());
    const QString highlightTextColor(palette().highlightedText().color().name());
    const QString dark(palette().dark().color().name());
    const QString background(palette().base().color().name());
    // The style sheet is set on the tool bar and not on the dialog, so the StyleChange it causes
    // goes to the bar and does not lead back into changeEvent.
    _toolBar->setStyleSheet(stylesheetTemplate().arg(background, dark, highlightColor, highlightTextColor));

    for (auto *a : _actionGroup->actions()) {
        const QIcon icon = Theme::createColorAwareIcon(a->property(iconPathProperty).toString(), palette());
        a->setIcon(icon);
        if (auto *btn = qobject_cast<QToolButton *>(_toolBar->widgetForAction(a))) {
            btn->setIcon(icon);
        }
    }
}

} // namespace TBK
