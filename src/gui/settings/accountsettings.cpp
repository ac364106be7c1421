/*
 * Keeps one account's page in step with its state, storage quota and folder tree, and passes the
 * user's choices on to the folder model. State changes arrive in slotAccountStateChanged, which
 * writes the connection label and opens or closes the tree. Edits to the tree's checkboxes come
 * back as dataChanged, bring up the apply bar, and reach the model after confirmSelectiveSyncApply
 * has let them through. The notice about big or external folders is rebuilt from the sync
 * journals, and its links lead back to rows of the tree. The page shares its model with the view,
 * the cursor filter and most of its slots, so the constructor creates it before it connects them.
 */
#include "settings/accountsettings.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/labeltext.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "settings/accountencryptionpanel.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusview.h"
#include "settings/settingsresources.h"
#include "settings/sslbutton.h"
#include "settings/tooltipupdater.h"
#include "utility.h"

#include "ui_accountsettings.h"

#include <KMessageWidget>

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QHoverEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTabWidget>
#include <QToolTip>

#include <cmath>

namespace TBK {

// The threshold is info, so the debug output of the label's text in showConnectionLabel is dropped
// unless the logging rules turn debug on for this category.
Q_LOGGING_CATEGORY(lcAccountSettings, "pellaris.gui.account.settings", QtInfoMsg)

bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    // Both pointers are set from outside after construction, so the filter does nothing until it
    // has a list and a model.
    if (event->type() == QEvent::HoverMove && folderList && model) {
        // Starting from the arrow on each move is what restores the normal cursor once the mouse
        // leaves a clickable area.
        Qt::CursorShape shape = Qt::ArrowCursor;
        const auto pos = folderList->mapFromGlobal(QCursor::pos());
        const auto index = folderList->indexAt(pos);
        if (index.isValid() && model->classify(index) == FolderStatusModel::RootFolderItem) {
            const auto rect = folderList->visualRect(index);
            if (FolderStatusDelegate::errorsListRect(rect).contains(pos) ||
                FolderStatusDelegate::optionsButtonRect(rect, folderList->layoutDirection()).contains(pos)) {
                // The same two rectangles decide in slotFolderListClicked what a click does, so
                // the hand cursor and the click areas have to change together.
                shape = Qt::PointingHandCursor;
            }
        }
        folderList->setCursor(shape);
    }
    // The event is passed on rather than consumed, so the list still gets its own hover handling.
    return QObject::eventFilter(watched, event);
}

// Builds the page in a fixed order: the form first, since the panel, the model's view and the
// connections use its widgets, then the connections, and last the calls that fill in the current
// state. accountState may be null; the page then says that no connection is configured.
AccountSettings::AccountSettings(AccountState *accountState, QWidget *parent)
    : QWidget(parent)
    , _form(std::make_unique<Ui::AccountSettings>())
    , _accountState(accountState)
    , _userInfo(accountState, false, true)
{
    initSettingsResources();
    _form->setupUi(this);
    LabelText::guardLinks(_form->connectLabel);
    LabelText::guardLinks(_form->selectiveSyncLabel);
    _encryptionPanel = new AccountEncryptionPanel(_accountState, _form->encryptionMessage, this);
    auto *model = new FolderStatusModel;
    model->setAccountState(_accountState);
    // A view does not take ownership of its model or its delegate, so both are made children of
    // the page and go with it.
    model->setParent(this);
    _model = model;
    _delegate = new FolderStatusDelegate;
    _delegate->setParent(this);
    connect(this, &AccountSettings::styleChanged, _delegate, &FolderStatusDelegate::slotStyleChanged);

    auto *list = _form->_folderList;
    list->header()->hide();
    list->setItemDelegate(_delegate);
    list->setModel(_model);
    list->setMinimumWidth(300);
    new ToolTipUpdater(list);

    _form->tabWidget->setDocumentMode(true);
    _form->tabWidget->tabBar()->hide();
    // With the tab bar hidden the user cannot switch tabs, so the starting tab is set explicitly.
    _form->tabWidget->setCurrentIndex(0);

    auto *mouseCursorChanger = new MouseCursorChanger(this);
    mouseCursorChanger->folderList = list;
    mouseCursorChanger->model = _model;
    list->setMouseTracking(true);
    // Qt sends HoverMove events just to widgets with this attribute; without it the cursor filter
    // would have nothing to react to.
    list->setAttribute(Qt::WA_Hover, true);
    list->installEventFilter(mouseCursorChanger);

    if (auto *manager = AccountManager::instance()) {
        connect(this, &AccountSettings::removeAccountFolders, manager, &AccountManager::removeAccountFolders);
    }
    connect(list, &QWidget::customContextMenuRequested, this, &AccountSettings::slotCustomContextMenuRequested);
    connect(list, &QAbstractItemView::clicked, this, &AccountSettings::slotFolderListClicked);
    connect(list, &QTreeView::expanded, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(list, &QTreeView::collapsed, this, &AccountSettings::refreshSelectiveSyncStatus);
    connect(_form->selectiveSyncNotification, &QLabel::linkActivated, this, &AccountSettings::slotLinkActivated);
    connect(_model, &FolderStatusModel::suggestExpand, list, &QTreeView::expand);
    connect(_model, &FolderStatusModel::dirtyChanged, this, &AccountSettings::refreshSelectiveSyncStatus);
    // Fills the notice once by hand, as the connections around it react to later changes only.
    refreshSelectiveSyncStatus();
    connect(_model, &QAbstractItemModel::rowsInserted, this, &AccountSettings::refreshSelectiveSyncStatus);

    auto *syncNowAction = new QAction(this);
    syncNowAction->setShortcut(QKeySequence(Qt::Key_F6));
    connect(syncNowAction, &QAction::triggered, this, &AccountSettings::slotScheduleCurrentFolder);
    // The action appears in no menu; adding it to the page is what makes its shortcut work. The
    // same holds for Ctrl+F6 below.
    addAction(syncNowAction);
    auto *syncNowWithRemoteDiscovery = new QAction(this);
    syncNowWithRemoteDiscovery->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F6));
    connect(syncNowWithRemoteDiscovery, &QAction::triggered, this,
        &AccountSettings::slotScheduleCurrentFolderForceRemoteDiscovery);
    addAction(syncNowWithRemoteDiscovery);

    // The apply bar starts hidden and disabled; slotSelectiveSyncChanged brings it up at the first
    // change of a checkbox.
    _form->selectiveSyncApply->setEnabled(false);
    _form->selectiveSyncStatus->hide();
    _form->selectiveSyncButtons->hide();
    _form->selectiveSyncLabel->hide();
    _form->bigFolderUi->hide();

    connect(_model, &QAbstractItemModel::dataChanged, this, &AccountSettings::slotSelectiveSyncChanged);
    connect(_form->selectiveSyncApply, &QAbstractButton::clicked, this, &AccountSettings::slotApplySelectiveSync);
    connect(_form->selectiveSyncCancel, &QAbstractButton::clicked, this, &AccountSettings::slotHideSelectiveSyncWidget);
    // Cancel has two receivers, called in the order of connection: the bar is hidden first, then
    // the model resets its folders.
    connect(_form->selectiveSyncCancel, &QAbstractButton::clicked, _model, &FolderStatusModel::resetFolders);
    // Unlike selectiveSyncApply, this button leaves the apply bar alone, but it goes through the
    // same confirmation before the model applies anything.
    connect(_form->bigFolderApply, &QAbstractButton::clicked, this,
        [this] { confirmSelectiveSyncApply([this] { _model->slotApplySelectiveSync(); }); });
    connect(
        _form->bigFolderSyncAll, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncAllPendingBigFolders);
    connect(
        _form->bigFolderSyncNone, &QAbstractButton::clicked, _model, &FolderStatusModel::slotSyncNoPendingBigFolders);

    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, _model, &FolderStatusModel::resetFolders);
    }
    connect(this, &AccountSettings::folderChanged, _model, &FolderStatusModel::resetFolders);

    connect(_encryptionPanel, &AccountEncryptionPanel::subFolderEncryptionFinished, this,
        [this](Folder *folder, const QString &path) {
            // The row is looked up when the job ends, because the tree may have changed since it
            // began; a path that is no longer listed is skipped. The parent is fetched again,
            // since its listing holds the sub-folder's entry: for "A/B" that is the row of "A".
            const auto index = _model->indexForPath(folder, path);
            if (index.isValid()) {
                _model->resetAndFetch(index.parent());
            }
        });
    _encryptionPanel->initializeE2eEncryption();
    _form->encryptionMessage->setCloseButtonVisible(false);

    _form->connectLabel->setText(tr("No account configured."));

    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &AccountSettings::slotAccountStateChanged);
    }
    // stateChanged reports later changes only, so the present state is shown by a direct call. It
    // also replaces the placeholder text set above when there is no account.
    slotAccountStateChanged();

    connect(&_userInfo, &UserInfo::quotaUpdated, this, &AccountSettings::slotUpdateQuota);

    // Runs after the label has its text, because it recolours the links already in it.
    customizeStyle();
}

// Defined here because destroying the unique_ptr needs the complete Ui::AccountSettings, which
// ui_accountsettings.h provides.
AccountSettings::~AccountSettings() = default;

void AccountSettings::slotOpenTB()
{
    // No page stores a web-page link to open; kept for the settings dialog's wiring.
}

// A positive total gives a bar, a text and a tooltip; any other total hides the bar and leaves
// just a text.
void AccountSettings::slotUpdateQuota(qint64 total, qint64 used)
{
    auto *bar = _form->quotaProgressBar;
    auto *label = _form->quotaInfoLabel;
    if (total > 0) {
        bar->setVisible(true);
        bar->setEnabled(true);
        const double percent = double(used) / double(total) * 100.0;
        // Rounds to the nearest whole percent and caps the bar at its end. With 333 of 2000 used,
        // 16.65 becomes 17; with 1200 of 1000 used, the bar stays at 100 while the tooltip is
        // still given 120.
        bar->setValue(std::min(100, int(std::floor(percent + 0.5))));
        const QString usedStr = Utility::octetsToString(used);
        const QString totalStr = Utility::octetsToString(total);
        const QString percentStr = Utility::compactFormatDouble(percent, 1);
        // The percentage is the third argument but the second in the sentence; the numbered places
        // let translators reorder them.
        const QString toolTip = tr("%1 (%3%) of %2 in use. Some folders, including network mounted or shared "
                                   "folders, might have different limits.")
                                    .arg(usedStr, totalStr, percentStr);
        label->setText(tr("%1 of %2 in use").arg(usedStr, totalStr));
        label->setToolTip(toolTip);
        bar->setToolTip(toolTip);
    } else {
        bar->setVisible(false);
        label->setToolTip(QString());
        // Zero and -1 count as no information. Any other negative total, such as -2, still shows
        // the used amount, without a limit.
        if (total == 0 || total == -1) {
            label->setText(tr("Currently there is no storage usage information available."));
        } else {
            label->setText(tr("%1 in use").arg(Utility::octetsToString(used)));
        }
    }
}

// Derives the label and the tree's behaviour from the state alone, so it can be called at any
// time, as the constructor does. A missing account is treated as Disconnected.
void AccountSettings::slotAccountStateChanged()
{
    const auto state = _accountState ? _accountState->state() : AccountState::Disconnected;
    const QString appName = Utility::escape(Theme::instance()->appNameGUI());
    // Disconnected while it waits for a locked keyring still has something to say.
    if (state != AccountState::Disconnected || (_accountState && !_accountState->keychainError().isEmpty())) {
        // _accountState cannot be null here: without it the state is Disconnected and the second
        // half of the condition fails.
        const auto account = _accountState->account();
        _form->sslButton->showAccountState(_accountState);
        // Works on a copy, so removing the password does not touch the account's own address.
        QUrl safeUrl(account->url());
        safeUrl.setPassword(QString());
        if (auto *folderMan = FolderMan::instance()) {
            for (auto *folder : folderMan->map()) {
                _model->slotUpdateFolderState(folder);
            }
        }
        // The link's target is the same password-free address as its text: the href
        // must never carry a secret into a browser's history or a log.
        const QString server = QStringLiteral("<a href=\"%1\">%2</a>")
                                   .arg(Utility::escape(safeUrl.toString()), Utility::escape(safeUrl.toString()));
        QString serverWithUser = server;
        if (auto *cred = account->credentials()) {
            QString user = account->davDisplayName();
            // The display name is preferred; the login name steps in while it is empty. Without
            // credentials the texts name just the server.
            if (user.isEmpty()) {
                user = cred->user();
            }
            // The server part is ready-made markup and goes in as it is, while the user's name is
            // plain text and has to be escaped for the rich-text label.
            serverWithUser = tr("%1 as %2").arg(server, Utility::escape(user));
        }
        switch (state) {
        case AccountState::SignedOut:
            showConnectionLabel(tr("Signed out from %1.").arg(serverWithUser));
            break;
        case AccountState::Connected: {
            QStringList errors;
            // The account still counts as connected, but the non-empty error list makes
            // showConnectionLabel use its error style.
            if (account->serverVersionUnsupported()) {
                errors << tr("The server version %1 is unsupported! Proceed at your own risk.")
                              .arg(account->serverVersion());
            }
            showConnectionLabel(tr("Connected to %1.").arg(serverWithUser), errors);
            break;
        }
        case AccountState::ServiceUnavailable:
            showConnectionLabel(tr("Server %1 is temporarily unavailable.").arg(server));
            break;
        case AccountState::RedirectDetected:
            showConnectionLabel(tr("Server %1 is currently being redirected, or your connection is behind a "
                                   "captive portal.")
                                    .arg(server));
            break;
        case AccountState::MaintenanceMode:
            showConnectionLabel(tr("Server %1 is currently in maintenance mode.").arg(server));
            break;
        case AccountState::NetworkError:
            showConnectionLabel(tr("Unable to connect to %1.").arg(server), _accountState->connectionErrors());
            break;
        case AccountState::ConfigurationError:
            showConnectionLabel(
                tr("Server configuration error: %1 at %2.").arg(appName, server), _accountState->connectionErrors());
            break;
        case AccountState::AskingCredentials:
            showConnectionLabel(tr("Connecting to %1 …").arg(serverWithUser));
            break;
        case AccountState::Disconnected:
            // Within this branch Disconnected implies a keychain error, as the outer condition
            // lets no other disconnected case in.
            showConnectionLabel(tr("Not connected to %1.").arg(serverWithUser), _accountState->connectionErrors());
            break;
        }
    } else {
        showConnectionLabel(tr("No %1 connection configured.").arg(appName));
    }

    auto *list = _form->_folderList;
    // This blocks expanding by the user only; calls to setExpanded still work, and rows already
    // open stay open, which is why the loop below closes them.
    list->setItemsExpandable(state == AccountState::Connected);
    if (state == AccountState::Connected) {
        // Unapplied choices are brought back into view after a reconnect, since losing the
        // connection had collapsed the rows that hold them.
        if (_model->isDirty()) {
            doExpand();
        }
        refreshSelectiveSyncStatus();
        _encryptionPanel->checkClientSideEncryptionState();
    } else {
        for (int i = 0; i < _model->rowCount(); ++i) {
            const auto idx = _model->index(i, 0);
            if (list->isExpanded(idx)) {
                list->setExpanded(idx, false);
            }
        }
        refreshSelectiveSyncStatus();
    }
}

// Expects message as finished markup, with outside text already escaped by the caller, and errors
// as plain text. The list is taken by value because it is escaped and extended here. An empty
// message hides the whole status area.
void AccountSettings::showConnectionLabel(const QString &message, QStringList errors)
{
    static const QString errStyle =
        QStringLiteral("color:#ffffff; background-color:#bb4d4d;padding:5px;border-width: 1px; border-style: solid; "
                       "border-color: #aaaaaa;border-radius:5px;");
    auto *label = _form->connectLabel;
    if (errors.isEmpty()) {
        QString msg = message;
        Theme::replaceLinkColorStringBackgroundAware(msg);
        label->setText(Utility::withoutBidiControls(msg));
        label->setStyleSheet(QString());
    } else {
        // The errors may hold the server's own words: text, never markup in this label.
        for (auto &error : errors)
            error = Utility::escape(error);
        // The message joins the list after the escaping loop; put in earlier, its server link
        // would show up as literal tags.
        errors.prepend(message);
        QString msg = errors.join(QStringLiteral("<br>"));
        qCDebug(lcAccountSettings) << msg;
        // The error style has a fixed red background, so the link colour is fixed too instead of
        // following the palette.
        Theme::replaceLinkColorString(msg, QColor(QStringLiteral("#c1c8e6")));
        label->setText(Utility::withoutBidiControls(msg));
        label->setStyleSheet(errStyle);
    }
    label->setToolTip(QString());
    _form->accountStatus->setVisible(!message.isEmpty());
}

void AccountSettings::slotStyleChanged()
{
    customizeStyle();
    // Passes the change on to the item delegate, which the constructor connected to this signal.
    emit styleChanged();
}

void AccountSettings::customizeStyle()
{
    QString msg = _form->connectLabel->text();
    Theme::replaceLinkColorStringBackgroundAware(msg);
    _form->connectLabel->setText(msg);
    // The colour is written into the style sheet as a fixed value, so the sheet has to be built
    // again whenever the palette changes.
    const QColor color = palette().highlight().color();
    _form->quotaProgressBar->setStyleSheet(
        QStringLiteral("QProgressBar {border: 1px solid grey;border-radius: 5px;text-align: center;}"
                       "QProgressBar::chunk {background-color: %1; width: 1px;}")
            .arg(color.name()));
}

// Rebuilds the notice from scratch on each call, so it can be connected to many signals. Undecided
// folders fall into two groups: msg takes those also on the block list, which are not synced, and
// msg2 those that are not on it and have grown past the limit.
void AccountSettings::refreshSelectiveSyncStatus()
{
    QString msg;
    QString msg2;
    _form->bigFolderUi->setVisible(false);
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *folder : folderMan->map()) {
            // FolderMan holds the folders of all accounts; those of others belong on their own
            // pages.
            if (folder->accountState() != _accountState) {
                continue;
            }
            bool ok = false;
            const auto undecidedList =
                folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
            auto blackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
            std::sort(blackList.begin(), blackList.end());
            for (const auto &it : undecidedList) {
                const QString subfolder = Utility::trailingSlashPath(it);
                QString path = it;
                if (path.endsWith(QLatin1Char('/'))) {
                    path.chop(1);
                }
                const auto theIndex = _model->indexForPath(folder, path);
                // Only a path the model can find becomes a link. The target has the form
                // "path?folder=alias", for example "Photos/2020?folder=1", which slotLinkActivated
                // takes apart again, so both places must agree on it.
                const QString text = theIndex.isValid()
                    ? QStringLiteral("<a href=\"%1?folder=%2\">%1</a>")
                          .arg(Utility::escape(path), Utility::escape(folder->alias()))
                    : Utility::escape(path);
                QString subNoSlash = subfolder;
                // Relies on the trailing slash added above: "Photos" and "Photos/" both end up as
                // "Photos" for the comparison with the block list.
                subNoSlash.chop(1);
                auto &target = SyncJournalDb::findPathInSelectiveSyncList(blackList, subNoSlash) ? msg : msg2;
                if (!target.isEmpty()) {
                    target += QStringLiteral(", ");
                }
                target += text;
            }
        }
    }
    QString info;
    ConfigFile cfg;
    if (!msg.isEmpty()) {
        // The wording follows the settings: external storages are mentioned only if they need
        // confirmation, and size beside them only if a size limit is switched on.
        if (cfg.confirmExternalStorage()) {
            info = cfg.newBigFolderSizeLimit().first
                ? tr("There are folders that were not synchronized because they are too big or external storages: ")
                : tr("There are folders that were not synchronized because they are external storages: ");
        } else {
            info = tr("There are folders that were not synchronized because they are too big: ");
        }
        info += msg;
    }
    if (!msg2.isEmpty()) {
        if (!info.isEmpty()) {
            info += QStringLiteral("<br>");
        }
        info += tr("There are folders that have grown in size beyond %1MB: %2")
                    .arg(QString::number(cfg.newBigFolderSizeLimit().second), msg2);
    }
    _form->selectiveSyncNotification->setText(Utility::withoutBidiControls(info));
    // The area was hidden at the start and comes back only if one of the two groups has something
    // to say.
    _form->bigFolderUi->setVisible(!info.isEmpty());
}

// Leads from a link in the notice to its row. "Photos/2020?folder=1" gives the path "Photos/2020"
// and the alias "1"; a link without the separator or with an unknown alias is ignored.
void AccountSettings::slotLinkActivated(const QString &link)
{
    const auto parts = link.split(QStringLiteral("?folder="));
    if (parts.size() < 2) {
        return;
    }
    QString myFolder = parts.at(0);
    if (myFolder.endsWith(QLatin1Char('/'))) {
        myFolder.chop(1);
    }
    auto *folderMan = FolderMan::instance();
    auto *f = folderMan ? folderMan->folder(parts.at(1)) : nullptr;
    if (!f) {
        return;
    }
    auto *list = _form->_folderList;
    // The empty path stands for the folder's own top row, which is opened before the sub-folder is
    // looked up.
    const auto folderIndx = _model->indexForPath(f, QString());
    if (!list->isExpanded(folderIndx)) {
        list->setExpanded(folderIndx, true);
    }
    const auto indx = _model->indexForPath(f, myFolder);
    if (indx.isValid()) {
        // Opens collapsed ancestors from the nearest upwards: for "A/B/C" first "A/B", then "A",
        // then the folder's row.
        for (auto parent = indx.parent(); parent.isValid(); parent = parent.parent()) {
            if (!list->isExpanded(parent)) {
                list->setExpanded(parent, true);
            }
        }
        // In this mode setCurrentIndex also selects the row, so the user sees which one the link
        // meant.
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setCurrentIndex(indx);
        list->scrollTo(indx);
    } else {
        qCWarning(lcAccountSettings) << "Unable to find a valid index for " << myFolder;
    }
}

void AccountSettings::slotSelectiveSyncChanged(
    const QModelIndex &topLeft, const QModelIndex &, const QVector<int> &roles)
{
    // The model emits dataChanged for other roles too; reacting to those would bring up the bar
    // without any choice by the user.
    if (!roles.contains(Qt::CheckStateRole)) {
        return;
    }
    const auto *info = _model->infoForIndex(topLeft);
    if (!info) {
        return;
    }
    // The label is shown when a folder gets unchecked while connected. Checking it again does not
    // take the label away; slotHideSelectiveSyncWidget does.
    const bool showWarning =
        _model->isDirty() && _accountState && _accountState->isConnected() && info->_checked == Qt::Unchecked;
    if (showWarning) {
        _form->selectiveSyncLabel->show();
    }
    const bool shouldBeVisible = _model->isDirty();
    auto *bar = _form->selectiveSyncStatus;
    // Has to be read before the bar is shown below, or the change from hidden to visible would go
    // unnoticed and nothing would be animated.
    const bool wasVisible = bar->isVisible();
    if (shouldBeVisible) {
        bar->setVisible(true);
    }
    _form->selectiveSyncApply->setEnabled(true);
    _form->selectiveSyncButtons->show();

    if (shouldBeVisible != wasVisible) {
        const auto hint = bar->sizeHint();
        if (shouldBeVisible) {
            // The animation has no start value and so begins at the current maximum height.
            // Without this line that would be the widget's very large default, and the bar would
            // not slide open.
            bar->setMaximumHeight(0);
        }
        auto *anim = new QPropertyAnimation(bar, "maximumHeight", bar);
        anim->setEndValue(shouldBeVisible ? hint.height() : 0);
        anim->start(QAbstractAnimation::DeleteWhenStopped);
        // Connecting after the start is early enough, as the animation runs on the event loop and
        // cannot finish before this method returns.
        connect(anim, &QAbstractAnimation::finished, bar, [bar, shouldBeVisible] {
            // Lifts the height limit again so the layout can size the bar freely, both now and the
            // next time it opens.
            bar->setMaximumHeight(QWIDGETSIZE_MAX);
            if (!shouldBeVisible) {
                bar->hide();
            }
        });
    }
}

// Runs apply at once if no included path brings a warning, otherwise after the user agrees. Since
// that may be long after this method has returned, whatever depends on the answer belongs inside
// apply, not after the call.
void AccountSettings::confirmSelectiveSyncApply(const std::function<void()> &apply)
{
    auto *folderMan = FolderMan::instance();
    QStringList warnings;
    for (const auto &included : _model->pathsToInclude()) {
        // Without a FolderMan there is nobody to ask for warnings, and the choices are applied
        // directly.
        if (folderMan) {
            warnings += folderMan->remotePathWarningsForSelectiveSync(included.first, included.second);
        }
    }
    if (warnings.isEmpty()) {
        apply();
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = tr("Folder synced twice");
    request.text = QStringLiteral("<p>") + warnings.join(QStringLiteral("</p><p>")) + QStringLiteral("</p><p>") +
        tr("Its files would be downloaded a second time and kept in both places.") + QStringLiteral("</p>");
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Apply anyway"), tr("Go back")};
    // Buttons count from 0, so Escape means "Go back", and only button 0, "Apply anyway", leads to
    // apply.
    request.escapeButton = 1;
    // The page may go with its account meanwhile: then nothing is applied.
    UserPrompt::open(
        request, this,
        [apply](const QVariant &answer) {
            if (UserPrompt::clicked(answer, 0)) {
                apply();
            }
        },
        this);
}

void AccountSettings::slotApplySelectiveSync()
{
    // Hiding the bar is part of the callback, so after "Go back" it is still there with the
    // choices unapplied.
    confirmSelectiveSyncApply([this] {
        slotHideSelectiveSyncWidget();
        _model->slotApplySelectiveSync();
    });
}

// Hides everything at once, without the animation used for showing it, and does not touch the
// choices in the model; the callers see to those.
void AccountSettings::slotHideSelectiveSyncWidget()
{
    _form->selectiveSyncApply->setEnabled(false);
    _form->selectiveSyncStatus->setVisible(false);
    _form->selectiveSyncButtons->setVisible(false);
    _form->selectiveSyncLabel->hide();
}

// Opens the top-level rows only; deeper levels stay as they are.
void AccountSettings::doExpand()
{
    for (int i = 0; i < _model->rowCount(); ++i) {
        const auto idx = _model->index(i, 0);
        if (!_form->_folderList->isExpanded(idx)) {
            _form->_folderList->setExpanded(idx, true);
        }
    }
}

void AccountSettings::slotFolderListClicked(const QModelIndex &indx)
{
    auto *list = _form->_folderList;
    // The row with the add button is handled first and always ends here, so the folder code below
    // does not see it.
    if (indx.data(FolderStatusModel::AddButtonRole).toBool()) {
        const auto pos = list->mapFromGlobal(QCursor::pos());
        QStyleOptionViewItem opt;
        opt.initFrom(list);
        const auto btnRect = list->visualRect(indx);
        const auto btnSize = list->itemDelegate(indx)->sizeHint(opt, indx);
        // The row spans the view while the button takes just its size hint, so clicks beside it
        // must be ruled out. In a row 400 wide, a button 120 wide covers 0 to 119, or 280 to 399
        // in a right-to-left layout.
        const auto actual = QStyle::visualRect(opt.direction, btnRect, QRect(btnRect.topLeft(), btnSize));
        if (!actual.contains(pos)) {
            return;
        }
        if (indx.flags() & Qt::ItemIsEnabled) {
            slotAddFolder();
        } else {
            // A disabled button explains itself with its tooltip instead of opening the dialog.
            QToolTip::showText(QCursor::pos(), _model->data(indx, Qt::ToolTipRole).toString(), this);
        }
        return;
    }
    if (_model->classify(indx) == FolderStatusModel::RootFolderItem) {
        const auto pos = list->mapFromGlobal(QCursor::pos());
        const auto rect = list->visualRect(indx);
        // The two special areas are tested before the toggle and return, so a click on them does
        // not also open or close the row.
        if (FolderStatusDelegate::optionsButtonRect(rect, layoutDirection()).contains(pos)) {
            slotCustomContextMenuRequested(pos);
            return;
        }
        if (FolderStatusDelegate::errorsListRect(rect).contains(pos)) {
            emit showIssuesList(_accountState);
            return;
        }
        // setExpanded ignores the setItemsExpandable flag, so the connection has to be checked
        // here as well.
        if (_accountState && _accountState->state() == AccountState::Connected) {
            list->setExpanded(indx, !list->isExpanded(indx));
        }
    }
}

bool AccountSettings::event(QEvent *e)
{
    if (e->type() == QEvent::Hide || e->type() == QEvent::Show) {
        // Ties the quota updates to the page's visibility, so they are active only while someone
        // can see them.
        _userInfo.setActive(isVisible());
    }
    if (e->type() == QEvent::Show) {
        // With one or two top-level rows there is room to open the first folder right away; longer
        // lists stay as the user left them.
        if (_model->rowCount() <= 2) {
            _form->_folderList->setExpanded(_model->index(0, 0), true);
        }
    }
    return QWidget::event(e);
}

void AccountSettings::slotToggleSignInState()
{
    if (!_accountState) {
        return;
    }
    if (_accountState->isSignedOut()) {
        // Earlier rejections are cleared before signIn, so that the new attempt does not start out
        // with them.
        _accountState->account()->resetRejectedCertificates();
        _accountState->signIn();
    } else {
        _accountState->signOut();
    }
}

} // namespace TBK
