/*
 * Lets the user choose a server folder, with the tree's current item as the one source of the
 * choice. Listings start in startFolderListing; their answers record encrypted folders in
 * _encryptedPaths and turn listed paths into tree items. Selecting an item writes its path to the
 * entry field. Typing looks the path up in the tree and, if it is not loaded, lists it from the
 * server after a pause. A change of the current item emits completeChanged, so the wizard asks
 * isComplete again, which publishes the path and updates the warning. Item paths have no leading
 * slash, except the root's "/".
 */
#include "folderwizard/folderwizardremotepath.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "davnamespaces.h"
#include "folders/folderman.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/mkcoljob.h"
#include "utility.h"

#include "ui_folderwizardremotepath.h"

#include <QEvent>
#include <QFileIconProvider>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QPushButton>
#include <QTreeWidget>
#include <QWizard>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcFolderWizardRemotePath, "pellaris.gui.wizard", QtInfoMsg)

// Bounds what one hostile listing can add to the tree at a time.
constexpr int maxPathDepth = 64;
} // namespace

QTreeWidgetItem *childItemWithText(QTreeWidgetItem *item, const QString &name)
{
    if (!item) {
        return nullptr;
    }
    for (int i = 0; i < item->childCount(); ++i) {
        if (item->child(i)->text(0) == name) {
            return item->child(i);
        }
    }
    return nullptr;
}

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account)
    : _form(std::make_unique<::Ui::FolderWizardTargetPage>())
    , _account(account)
{
    _form->setupUi(this);
    _form->warnFrame->hide();
    _form->folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);

    connect(_form->addFolderButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_form->refreshButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_form->folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_form->folderTreeWidget, &QTreeWidget::currentItemChanged, this,
        [this](QTreeWidgetItem *current) { slotCurrentItemChanged(current); });
    // textEdited comes from typing only, not from setText, so a path that another slot writes into
    // the field does not start a lookup.
    connect(_form->folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);
    _lscolTimer.setInterval(typedPathDelayMs);
    _lscolTimer.setSingleShot(true);
    connect(&_lscolTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);

    _form->folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _form->folderTreeWidget->header()->setStretchLastSection(false);
    _form->warnLabel->setPalette(warningPaletteFor(_form->warnLabel->palette()));
}

FolderWizardRemotePath::~FolderWizardRemotePath() = default;

// The closing slash keeps prefix tests to whole names: "/dav/" does not match "/davother/x".
// Cutting the base off a listed path leaves a path relative to the account root.
QString FolderWizardRemotePath::davBasePath() const
{
    return Utility::trailingSlashPath(_account->davUrl().path(QUrl::FullyDecoded));
}

// An empty message hides the frame but leaves the old text in the label. The method is const
// because isComplete, itself const, reports through it.
void FolderWizardRemotePath::showWarn(const QString &msg) const
{
    if (msg.isEmpty()) {
        _form->warnFrame->hide();
    } else {
        _form->warnLabel->setText(msg);
        _form->warnFrame->show();
    }
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    auto *current = _form->folderTreeWidget->currentItem();
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::TextInput;
    request.title = tr("Create Remote Folder");
    request.text = tr("Enter the name of the new folder to be created below \"%1\":").arg(parent);
    // Window-modal: only the wizard waits for the name.
    UserPrompt::open(
        request, this,
        [this](const QVariant &answer) {
            if (answer.isValid()) {
                slotCreateRemoteFolder(answer.toString());
            }
        },
        this);
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &name)
{
    if (name.isEmpty()) {
        return;
    }
    // One new folder below the selected one: a typed "/" or ".." would make the request
    // reach somewhere else on the server.
    if (name.contains(QLatin1Char('/')) || !Utility::isContainedRelativePath(name)) {
        showWarn(tr("\"%1\" is not a valid folder name.").arg(Utility::escape(name)));
        return;
    }
    auto *current = _form->folderTreeWidget->currentItem();
    QString fullPath;
    // The root item stores "/", so joining it like the others would give "//New". With the root or
    // nothing selected the result is "/New"; with "Docs" selected it is "Docs/New".
    if (!current || current == _form->folderTreeWidget->topLevelItem(0)) {
        fullPath = QLatin1Char('/') + name;
    } else {
        fullPath = current->data(0, Qt::UserRole).toString() + QLatin1Char('/') + name;
    }
    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, &MkColJob::finishedWithoutError, this, &FolderWizardRemotePath::slotCreateRemoteFolderFinished);
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

// The order matters: slotRefreshFolders clears the entry field, so the new path is written after
// it, and slotLsColFolderEntry then reads that field. The listing is started by hand because
// setText does not emit textEdited.
void FolderWizardRemotePath::slotCreateRemoteFolderFinished()
{
    qCDebug(lcFolderWizardRemotePath) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
    slotRefreshFolders();
    if (auto *job = qobject_cast<MkColJob *>(sender())) {
        _form->folderEntry->setText(job->path());
    }
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcFolderWizardRemotePath) << "webdav mkdir request failed:" << reply->error();
    if (_account->credentials() && !_account->credentials()->stillValid(reply)) {
        showWarn(tr("Authentication failed accessing %1").arg(Theme::instance()->appNameGUI()));
    } else {
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(Theme::instance()->appNameGUI()));
    }
}

void FolderWizardRemotePath::slotHandleLsColNetworkError(QNetworkReply *reply)
{
    constexpr int httpNotFound = 404;
    // Not found is a normal outcome for a typed path, so it clears the warning instead of
    // reporting an error.
    if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == httpNotFound) {
        showWarn();
        return;
    }
    auto *job = qobject_cast<LsColJob *>(sender());
    const QString error = job ? job->errorStringParsingBody() : (reply ? reply->errorString() : QString());
    showWarn(tr("Failed to list a folder. Error: %1").arg(Utility::escape(error)));
}

bool FolderWizardRemotePath::isInsideEncryptedFolder(const QString &relativePath) const
{
    const QString path = Utility::noTrailingSlashPath(relativePath);
    for (const QString &encrypted : _encryptedPaths) {
        // Whole names: a plain sibling that only begins like an encrypted folder ("Vaults" by "Vault") stays choosable.
        if (path == encrypted || path.startsWith(encrypted + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

// Merges one listing into the tree and removes nothing. The first answer after a refresh creates
// the root item, even when the list is empty.
void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &list)
{
    const QString davBase = davBasePath();
    auto *root = _form->folderTreeWidget->topLevelItem(0);
    if (!root) {
        root = new QTreeWidgetItem(_form->folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }
    QStringList sorted = list;
    Utility::sortFilenames(sorted);
    for (const QString &entry : qAsConst(sorted)) {
        // Entries come from the server: only paths below the account's root, made of
        // real names, become items.
        if (!entry.startsWith(davBase)) {
            continue;
        }
        // With the base "/dav/", the entry "/dav/Docs/Work/" becomes "Docs/Work/", which splits
        // into "Docs", "Work" and an empty part that is dropped. The listed root itself leaves no
        // parts, passes the checks below and adds nothing.
        const QString relative = entry.mid(davBase.size());
        if (isInsideEncryptedFolder(relative)) {
            continue;
        }
        QStringList parts = relative.split(QLatin1Char('/'));
        if (!parts.isEmpty() && parts.last().isEmpty()) {
            parts.removeLast();
        }
        if (parts.size() > maxPathDepth) {
            continue;
        }
        // An empty part left at this point comes from a doubled slash, as in "Docs//Work". One bad
        // part rejects the whole entry before anything is inserted, so no partial trail remains.
        const bool valid = std::all_of(parts.cbegin(), parts.cend(), [](const QString &part) {
            return !part.isEmpty() && part != QLatin1String(".") && part != QLatin1String("..");
        });
        if (!valid) {
            qCWarning(lcFolderWizardRemotePath) << "Ignoring a listed folder with an unusable path" << entry;
            continue;
        }
        insertPathTrail(root, parts);
    }
    // itemExpanded is emitted only when the root was collapsed, so later answers that end here do
    // not list the root again.
    root->setExpanded(true);
}

// Walks down from the parent item, reusing the child of each name and creating missing ones, so
// listing a folder twice gives no duplicates. From the root, the parts "Docs" and "Work" give
// items with the paths "Docs" and "Docs/Work". Missing parents are created on the way, which is
// how a deep typed path gets its trail.
void FolderWizardRemotePath::insertPathTrail(QTreeWidgetItem *parent, QStringList parts)
{
    while (!parts.isEmpty()) {
        const QString name = parts.takeFirst();
        const QString parentPath = parent->data(0, Qt::UserRole).toString();
        const QString path = parentPath == QLatin1String("/") ? name : parentPath + QLatin1Char('/') + name;
        auto *item = childItemWithText(parent, name);
        if (!item) {
            item = new QTreeWidgetItem(parent);
            item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
            item->setText(0, name);
            item->setData(0, Qt::UserRole, path);
            // A tool tip takes text that looks like markup as markup: the server's name is escaped.
            item->setToolTip(0, QStringLiteral("<qt>%1</qt>").arg(Utility::escape(path)));
            // A folder not listed yet has no children, so the indicator is forced: expanding the
            // item is what lists it. A folder without subfolders shows it too.
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        }
        parent = item;
    }
}

void FolderWizardRemotePath::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    const auto it = properties.find(QStringLiteral("is-encrypted"));
    if (it == properties.cend() || *it != QLatin1String("1")) {
        return;
    }
    const QString davBase = davBasePath();
    // The slash is added first so that a root given as "/dav" still matches the base "/dav/" and
    // comes out empty. "/dav/Vault" is stored as "Vault", the same form as the item paths it is
    // compared with.
    const QString withSlash = Utility::trailingSlashPath(path);
    if (!withSlash.startsWith(davBase)) {
        return;
    }
    const QString relative = Utility::noTrailingSlashPath(withSlash.mid(davBase.size()));
    // The account root itself cannot be an encrypted folder of its own.
    if (!relative.isEmpty() && !_encryptedPaths.contains(relative)) {
        _encryptedPaths.append(relative);
    }
}

// The signals are connected before the job starts, so no answer is missed. The job is returned so
// that slotLsColFolderEntry can rewire it; no caller keeps the pointer.
LsColJob *FolderWizardRemotePath::startFolderListing(const QString &path)
{
    auto *job = new LsColJob(_account, path);
    QList<QByteArray> properties {QByteArrayLiteral("resourcetype")};
    if (_account->capabilities().clientSideEncryptionAvailable()) {
        // The request names the property with its namespace, while slotGatherEncryptedPaths looks
        // it up by the bare name: change the two together.
        properties << QByteArray(DavNamespaces::serverExtra) + ":is-encrypted";
    }
    job->setProperties(properties);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderWizardRemotePath::slotHandleLsColNetworkError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderWizardRemotePath::slotGatherEncryptedPaths);
    job->start();
    return job;
}

// Dropping the tree also drops the current item, so isComplete returns false until a folder is
// selected again. The root item comes back with the listing's answer.
void FolderWizardRemotePath::slotRefreshFolders()
{
    _encryptedPaths.clear();
    startFolderListing(QStringLiteral("/"));
    _form->folderTreeWidget->clear();
    _form->folderEntry->clear();
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    startFolderListing(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *item)
{
    if (item) {
        QString path = item->data(0, Qt::UserRole).toString();
        // Compared before the slash is added below, because _encryptedPaths holds "Vault", not
        // "/Vault".
        _form->addFolderButton->setEnabled(!_encryptedPaths.contains(path));
        if (!path.startsWith(QLatin1Char('/'))) {
            path.prepend(QLatin1Char('/'));
        }
        _form->folderEntry->setText(path);
    }
    // Emitted for a null item as well, which disables Next once a typed path matches no item.
    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectItemByPath(text)) {
        _lscolTimer.stop();
        return;
    }
    // Without this, Next would still take the previously selected folder while the field shows
    // another path.
    _form->folderTreeWidget->setCurrentItem(nullptr);
    // Starting a running timer begins the delay again, so the listing goes out only after 500 ms
    // without typing.
    _lscolTimer.start();
}

// Follows the path name by name from the root item; on false the selection is untouched.
// "/Docs/Work/" and "Docs/Work" reach the same item, and an empty path or "/" selects the root.
// Only loaded items are searched, so false does not mean that the server lacks the folder.
bool FolderWizardRemotePath::selectItemByPath(QString path)
{
    if (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    auto *item = _form->folderTreeWidget->topLevelItem(0);
    if (!path.isEmpty()) {
        const QStringList parts = path.split(QLatin1Char('/'));
        for (const QString &part : parts) {
            item = childItemWithText(item, part);
            if (!item) {
                return false;
            }
        }
    }
    if (!item) {
        return false;
    }
    _form->folderTreeWidget->setCurrentItem(item);
    _form->folderTreeWidget->scrollToItem(item, QAbstractItemView::EnsureVisible);
    return true;
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _form->folderEntry->text();
    if (path.startsWith(QLatin1Char('/'))) {
        path.remove(0, 1);
    }
    // A typed path is a path inside the account, never one that climbs out of it.
    if (!path.isEmpty() && !Utility::isContainedRelativePath(Utility::noTrailingSlashPath(path))) {
        return;
    }
    auto *job = startFolderListing(path);
    // The typed path's folders go through slotTypedPathFound, which selects it once
    // inserted. Its encrypted flags are still gathered: a typed path must not make an
    // end-to-end-encrypted folder (or one below it) the root of a plain sync connection.
    disconnect(job, &LsColJob::directoryListingSubfolders, this, nullptr);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

// Inserting comes first because selectItemByPath finds loaded items only. The field is read again
// here, so text typed while the listing was under way decides what is selected.
void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    slotUpdateDirectories(subpaths);
    selectItemByPath(_form->folderEntry->text());
}

// More than a query: it writes "targetPath", which the selective sync page reads, and sets or
// clears the warning, so it has to run after each change of selection. Any selected item makes the
// page complete; warnings do not change the result.
bool FolderWizardRemotePath::isComplete() const
{
    auto *current = _form->folderTreeWidget->currentItem();
    if (!current) {
        return false;
    }
    QString dir = current->data(0, Qt::UserRole).toString();
    if (!dir.startsWith(QLatin1Char('/'))) {
        dir.prepend(QLatin1Char('/'));
    }
    if (wizard()) {
        wizard()->setProperty("targetPath", dir);
    }

    // A folder another connection of the account already syncs, or one above or below
    // it: the user is warned and decides (a folder the first connection leaves out by
    // selective sync is synced only once).
    QStringList warnings;
    // Without a folder manager the list stays empty, and an earlier warning is cleared.
    if (auto *folderMan = FolderMan::instance()) {
        warnings = folderMan->remotePathWarningsForNewFolder(_account.data(), dir);
    }
    showWarn(warnings.isEmpty() ? QString() : formatWarningText(warnings));
    return true;
}

// Each entry through Next lists the server afresh, so an earlier selection is not carried over.
void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::changeStyle()
{
    _form->warnLabel->setPalette(warningPaletteFor(_form->warnLabel->palette()));
}

// The label's colours were computed for the old theme and have to be computed again. The palette
// is set on the label, not on the page, so this handler does not trigger itself.
void FolderWizardRemotePath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        changeStyle();
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

} // namespace TBK
