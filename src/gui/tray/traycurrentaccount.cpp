/*
 * Supplies the tray window with data about the first account in the account manager's list, looked
 * up anew on each call instead of being stored. Account, folder list and connection changes are
 * merged into one signal, currentAccountChanged, which makes the bound properties read again. The
 * lasting state is a table of activity models, filled on demand and trimmed when an account is
 * removed. An action in such a model comes back here as a signal, is checked, sent as a job, and
 * on success removes its entry from the model.
 */
#include "traycurrentaccount.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "activitylistmodel.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/simpleapijob.h"
#include "openexternal.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// A guarded pointer, because the application object owns the instance and may delete it; the
// pointer then reads as null instead of dangling.
QPointer<TrayCurrentAccount> currentAccountInstance;

// Requests with the account's credentials go only to the account's own server.
bool sameServer(const QUrl &a, const QUrl &b)
{
    // A missing port counts as the scheme's default, so an https URL without a port matches the
    // same host with port 443, but not with 8443. Scheme and host are compared without regard to
    // case.
    const auto defaultPort = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
        a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}
} // namespace

TrayCurrentAccount *TrayCurrentAccount::instance()
{
    if (!currentAccountInstance)
        currentAccountInstance = new TrayCurrentAccount; // owned by the application
    return currentAccountInstance;
}

// The parent is whatever application object exists at this moment, so the first call of instance()
// has to come after the application object is made.
TrayCurrentAccount::TrayCurrentAccount()
    : QObject(QCoreApplication::instance())
{
    auto *manager = AccountManager::instance();
    connect(manager, &AccountManager::accountAdded, this, &TrayCurrentAccount::currentAccountChanged);
    connect(manager, &AccountManager::accountRemoved, this, [this](AccountState *state) {
        // The window lets go of the model first: a view still bound to it while it is
        // destroyed rebinds to the dying object (and crashes on the way out).
        const QPointer<ActivityListModel> model = _models.take(state);
        emit currentAccountChanged();
        delete model.data();
    });
    if (auto *folderMan = FolderMan::instance())
        connect(folderMan, &FolderMan::folderListChanged, this, &TrayCurrentAccount::currentAccountChanged);
    // Connection changes are signalled by each account state, not by the manager, so every state
    // needs its own connection. The unique flag keeps a state that is passed in twice from
    // notifying twice.
    const auto watch = [this](AccountState *state) {
        connect(state, &AccountState::isConnectedChanged, this, &TrayCurrentAccount::currentAccountChanged,
            Qt::UniqueConnection);
    };
    // Accounts that exist already are connected here; later ones are connected through the
    // accountAdded signal below.
    for (const auto &state : manager->accounts())
        watch(state.data());
    connect(manager, &AccountManager::accountAdded, this, watch);
}

TrayCurrentAccount::~TrayCurrentAccount() = default;

// The caller does not own the returned pointer. It is null without accounts, which the other
// methods test for before using it.
AccountState *TrayCurrentAccount::accountState() const
{
    const auto accounts = AccountManager::instance()->accounts();
    return accounts.isEmpty() ? nullptr : accounts.first().data();
}

QString TrayCurrentAccount::name() const
{
    auto *state = accountState();
    if (!state || !state->account())
        return QString();
    const QString davDisplayName = state->account()->davDisplayName();
    // An account without a display name is shown by its user name.
    return davDisplayName.isEmpty() ? state->account()->davUser() : davDisplayName;
}

QString TrayCurrentAccount::server() const
{
    auto *state = accountState();
    if (!state || !state->account())
        return QString();
    const QUrl url = state->account()->url();
    // The port is -1 when the URL does not name one, and then the host stands alone. With an
    // explicit 8443 the result is the host followed by ":8443".
    return url.port() > 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

int TrayCurrentAccount::accountCount() const
{
    return AccountManager::instance()->accounts().size();
}

bool TrayCurrentAccount::isConnected() const
{
    auto *state = accountState();
    return state && state->isConnected();
}

bool TrayCurrentAccount::hasLocalFolder() const
{
    auto *state = accountState();
    auto *folderMan = FolderMan::instance();
    if (!state || !folderMan)
        return false;
    // One folder that belongs to this very account state is enough; null entries in the map are
    // skipped.
    for (auto *folder : folderMan->map()) {
        if (folder && folder->accountState() == state)
            return true;
    }
    return false;
}

QColor TrayCurrentAccount::headerColor() const
{
    return Theme::instance()->wizardHeaderBackgroundColor();
}

QColor TrayCurrentAccount::headerTextColor() const
{
    return Theme::instance()->wizardHeaderTitleColor();
}

ActivityListModel *TrayCurrentAccount::activityModel()
{
    return activityModelFor(accountState());
}

ActivityListModel *TrayCurrentAccount::activityModelFor(AccountState *state)
{
    if (!state)
        return nullptr;
    // The lookup inserts a null pointer for an unknown account, so a model that was never made and
    // one that has been destroyed are handled alike. The reference is valid only while nothing
    // else is inserted into the table, since growth may move the entries.
    auto &model = _models[state];
    if (!model) {
        model = new ActivityListModel(state, this);
        model->setAccountState(state);
        // The lambda needs to know which model sent the signal. The raw pointer is good there,
        // because the connection ends when that model is destroyed.
        auto *raw = model.data();
        connect(raw, &ActivityListModel::sendNotificationRequest, this,
            [this, raw](const QString &accountName, const QString &link, const QByteArray &verb, int row) {
                sendNotificationRequest(raw, accountName, link, verb, row);
            });
    }
    return model;
}

void TrayCurrentAccount::fetchCurrentActivityModel()
{
    if (auto *model = activityModel())
        model->slotRefreshActivityInitial();
}

void TrayCurrentAccount::openLocalFolder()
{
    auto *state = accountState();
    auto *folderMan = FolderMan::instance();
    if (!state || !folderMan)
        return;
    // If the account has several folders, the first one in the map's order is opened and the rest
    // are left alone.
    for (auto *folder : folderMan->map()) {
        if (folder && folder->accountState() == state) {
            OpenExternal::openLocalFile(folder->path());
            return;
        }
    }
}

void TrayCurrentAccount::openServer()
{
    auto *state = accountState();
    if (!state || !state->account())
        return;
    const QUrl url = state->account()->url();
    // Only web addresses are handed to the desktop; a URL with another scheme is ignored, because
    // the system might start some other program for it.
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        OpenExternal::openUrl(url);
}

void TrayCurrentAccount::sendReplyMessage(
    int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo)
{
    // The index has meaning only within one list, so the model goes along with it. Nothing is sent
    // from here; the receiver of the signal does that.
    emit replyMessageRequested(activityModel(), activityIndex, conversationToken, message, replyTo);
}

// Sends an action of an activity entry with the account's credentials. Verb, account, server and
// entry are checked in turn, and the first failure ends the call before a job exists.
void TrayCurrentAccount::sendNotificationRequest(
    ActivityListModel *model, const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    // The match is exact, so "get" is refused. The last else branch below relies on this list:
    // whatever is left there can only be DELETE, and a new verb needs a branch of its own.
    static const QList<QByteArray> verbs {"GET", "PUT", "POST", "DELETE"};
    if (!verbs.contains(verb)) {
        qCWarning(lcActivity) << "Not sending a request with the verb" << verb;
        return;
    }
    const AccountStatePtr state = AccountManager::instance()->account(accountName);
    const QUrl url(link);
    // The order matters: the state and its account must be known to exist before the last test
    // reads the account's URL.
    if (!state || !state->account() || !url.isValid() || !sameServer(url, state->account()->url())) {
        qCWarning(lcActivity) << "Not sending an action to a server other than the account's";
        return;
    }
    // The entry as it is now: the row may hold another entry when the answer arrives.
    const QVariant entry = model->data(model->index(row), ActivityListModel::ActivityRole);
    if (!entry.isValid())
        return;
    const Activity activity = entry.value<Activity>();

    auto *job = new SimpleApiJob(state->account(), QString(), this);
    job->setUrl(url);
    if (verb == "GET")
        job->setVerb(SimpleApiJob::Verb::Get);
    else if (verb == "PUT")
        job->setVerb(SimpleApiJob::Verb::Put);
    else if (verb == "POST")
        job->setVerb(SimpleApiJob::Verb::Post);
    else
        job->setVerb(SimpleApiJob::Verb::Delete);
    // The job belongs to this object, not to the model, so the model can be deleted with its
    // account while the request is under way. The guarded pointer then reads as null and the
    // answer changes nothing.
    QPointer<ActivityListModel> guardedModel(model);
    connect(job, &SimpleApiJob::resultReceived, this, [guardedModel, activity](int statusCode) {
        // Any status from 200 to 299 counts as done. A 204 removes the entry, while a 302 or 404
        // leaves it in the list so the user can try again.
        if (statusCode < 200 || statusCode >= 300) {
            qCWarning(lcActivity) << "The server refused the action with status" << statusCode;
            return;
        }
        // The entry is removed by its captured copy and not by row number, since rows may have
        // shifted in the meantime.
        if (guardedModel)
            guardedModel->removeActivityFromActivityList(activity);
    });
    // Started last, when the URL, the verb and the result handler are all in place.
    job->start();
}

} // namespace TBK
