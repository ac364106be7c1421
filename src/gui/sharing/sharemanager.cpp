/*
 * Turns requests to list or create shares into server jobs, and the JSON replies into share
 * records that are announced by signals. A request gets a job of its own, with its signals
 * connected before it starts, so several can run side by side. Sharing inside an encrypted folder
 * puts a metadata job in front, and only its success leads on to the ordinary creation. Once a
 * share exists, its path is marked in the journals of the synced folders that hold it, so that
 * their next run asks the server about it.
 */
#include "sharing/sharemanager.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "sharing/ocssharejob.h"
#include "utility.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcSharing, "pellaris.gui.sharing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUserGroupShare, "pellaris.gui.usergroupshare", QtInfoMsg)

namespace {
// Unwraps the "ocs" and "data" levels of a reply. A missing level does not fail: the result then
// converts to an empty object or array, so callers need no test of their own.
QJsonValue shareOcsData(const QJsonDocument &reply)
{
    return reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
}

// "id" may be a number or a text; a number is written with its decimal digits.
QString anyToText(const QJsonValue &value)
{
    // The detour over qint64 keeps all digits. QString::number on a double uses six significant
    // digits, so 12345678 would turn into "1.23457e+07".
    if (value.isDouble())
        return QString::number(qint64(value.toDouble()));
    return value.toVariant().toString();
}

QDate expirationOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QStringLiteral("expiration"));
    // The zeros in the format are literal: a text with a time other than midnight does not match
    // and gives an invalid date, just as a null or missing value does.
    return value.isString() ? QDate::fromString(value.toString(), QStringLiteral("yyyy-MM-dd 00:00:00")) : QDate();
}

QString noteOf(const QJsonObject &data)
{
    const QJsonValue value = data.value(QStringLiteral("note"));
    return value.isString() ? value.toString() : QString();
}

ShareePtr recipientOf(const QJsonObject &data)
{
    // The result is never null, even for an empty object. A missing "share_type" converts to 0,
    // which is Sharee::User.
    return ShareePtr(new Sharee(data.value(QStringLiteral("share_with")).toString(),
        data.value(QStringLiteral("share_with_displayname")).toString(),
        Sharee::Type(data.value(QStringLiteral("share_type")).toInt())));
}

// The folder holds the path when it is the folder's remote path or lies below it.
bool folderHoldsPath(const QString &remotePath, const QString &path)
{
    // The prefix must end at a component boundary: "/Docs" holds "/Docs" and "/Docs/a.txt" but not
    // "/Docs2/a.txt". The root "/" ends with its own slash, so the last test is not needed for it.
    // Comparing the sizes first also keeps at() from reading past the end when both are equal.
    return path.startsWith(remotePath) &&
        (path.size() == remotePath.size() || remotePath.endsWith(QLatin1Char('/')) ||
            path.at(remotePath.size()) == QLatin1Char('/'));
}
} // namespace

ShareManager::ShareManager(const AccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{ }

void ShareManager::refreshFoldersOf(const AccountPtr &account, const QString &path)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan)
        return;
    const auto folders = folderMan->map();
    for (Folder *folder : folders) {
        if (!folder || !folder->accountState() || folder->accountState()->account() != account)
            continue;
        const QString remotePath = folder->remotePath();
        if (!folderHoldsPath(remotePath, path))
            continue;
        // The journal takes paths below the folder's root without a leading slash: for the folder
        // "/Docs" and the path "/Docs/a.txt", the 6 characters of "/Docs/" are cut and "a.txt"
        // remains. For the shared folder itself the result is empty.
        const QString relative = path.mid(folder->remotePathTrailingSlash().size());
        // The mark is set before the run is requested, so that the run finds it.
        folder->journalDb().schedulePathForRemoteDiscovery(relative);
        folderMan->scheduleFolder(folder);
    }
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createLinkShare(path, name, password);
}

void ShareManager::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->createSecureFileDropLinkShare(path, name, password);
}

void ShareManager::slotLinkShareCreated(const QJsonDocument &reply)
{
    QString message;
    const int code = OcsJob::getJsonReturnCode(reply, message);
    // A refusal for want of a password can arrive as an ordinary finished reply, so the code
    // inside the reply is read before anything is parsed. Listeners get a signal of its own and
    // can ask for a password and try again.
    if (code == 403) {
        emit linkShareRequiresPassword(message);
        return;
    }
    const auto share = parseLinkShare(shareOcsData(reply).toObject());
    emit linkShareCreated(share);
    refreshFoldersOf(_account, share->path());
}

void ShareManager::createShare(
    const QString &path, Share::ShareType shareType, const QString &shareWith, const QString &password)
{
    // The shares of others are listed first, as the server expects of a client that shares.
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    // The creation starts only from the listing's finished signal. The lambda copies path,
    // recipient and password, because the caller's references are gone by the time the reply
    // arrives; `this` as the context drops the call if the manager is destroyed first.
    connect(job, &OcsShareJob::shareJobFinished, this, [=](const QJsonDocument &, const QVariant &) {
        auto *createJob = new OcsShareJob(_account);
        connect(createJob, &OcsShareJob::shareJobFinished, this, &ShareManager::slotShareCreated);
        connect(createJob, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
        createJob->createShare(path, shareType, shareWith, password);
    });
    job->getSharedWithMe();
}

void ShareManager::slotShareCreated(const QJsonDocument &reply)
{
    // This builds the plain base record for every share type, so a receiver of shareCreated cannot
    // cast it to UserGroupShare; note and expiry date come with the next fetchShares.
    const auto share = parseShare(shareOcsData(reply).toObject());
    emit shareCreated(share);
    refreshFoldersOf(_account, share->path());
}

void ShareManager::createE2EeShareJob(const QString &path, const ShareePtr &sharee, const QString &password)
{
    // The folder whose remote path holds the item; the last one in map order wins.
    Folder *responsible = nullptr;
    if (auto *folderMan = FolderMan::instance()) {
        const auto folders = folderMan->map();
        for (Folder *folder : folders) {
            if (folder && folder->accountState() && folder->accountState()->account() == _account &&
                folderHoldsPath(folder->remotePath(), path)) {
                responsible = folder;
            }
        }
    }
    if (!responsible || !sharee) {
        emit serverError(0, QStringLiteral("Failed creating share"));
        return;
    }
    auto *job = new UpdateE2eeFolderUsersMetadataJob(_account, &responsible->journalDb(), responsible->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::AddFolderUser, path, sharee->shareWith(), QSslCertificate(), this);
    // The job carries the recipient and password until its finished slot reads them back. The
    // manager stores neither, so several encrypted shares can be under way at once.
    UpdateE2eeFolderUsersMetadataJob::UserData userData;
    userData.sharee = sharee;
    userData.password = password;
    job->setUserData(userData);
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    job->start(false);
}

void ShareManager::slotCreateE2eeShareJobFinised(int statusCode, const QString &message)
{
    // The signal does not say which job sent it, so the job is taken from sender(), which is null
    // when this is called directly.
    auto *job = qobject_cast<UpdateE2eeFolderUsersMetadataJob *>(sender());
    if (!job) {
        qCWarning(lcUserGroupShare)
            << "slotCreateE2eeShareJobFinised must be called by UpdateE2eeShareMetadataJob::finished signal!";
        return;
    }
    // Cut at once, so that one job cannot lead to two shares.
    disconnect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    const auto userData = job->userData();
    if (!userData.sharee) {
        qCWarning(lcUserGroupShare) << "missing userData Map in UpdateE2eeShareMetadataJob instance!";
        emit serverError(-1, tr("Error"));
        return;
    }
    // Only now is the share itself requested; from here the outcome is reported as for an ordinary
    // share, by shareCreated or serverError.
    if (statusCode == 200) {
        createShare(
            job->path(), Share::ShareType(userData.sharee->type()), userData.sharee->shareWith(), userData.password);
    } else {
        emit serverError(statusCode, message);
    }
}

void ShareManager::fetchShares(const QString &path)
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharesFetched);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    job->getShares(path);
}

void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    // The reply itself is not logged: it holds the links' tokens.
    const QJsonArray data = shareOcsData(reply).toArray();
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << data.count() << "shares";

    QList<SharePtr> shares;
    for (const auto &value : data) {
        const QJsonObject object = value.toObject();
        // The type decides the record's class. Types outside both tests get the base record, which
        // has neither note nor expiry date.
        const auto type = Share::ShareType(object.value(QStringLiteral("share_type")).toInt());
        if (type == Share::TypeLink) {
            shares.append(parseLinkShare(object));
        } else if (Share::isShareTypeUserGroupEmailRoomOrRemote(type)) {
            shares.append(parseUserGroupShare(object));
        } else {
            shares.append(parseShare(object));
        }
    }
    qCDebug(lcSharing) << "Sending " << shares.count() << "shares";
    // Emitted for an empty list too, which is how a listener learns that the path has no shares.
    emit sharesFetched(shares);
}

QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &data) const
{
    QUrl url;
    const QString token = data.value(QStringLiteral("token")).toString();
    // The server's own URL wins. Otherwise it is put together from the token, depending on the
    // server's version: the token "abc" gives "index.php/s/abc" from 8.0.0 on, and
    // "public.php?service=files&t=abc" before that.
    if (data.contains(QStringLiteral("url"))) {
        url = QUrl(data.value(QStringLiteral("url")).toString());
    } else if (_account->serverVersionInt() >= Account::makeServerVersion(8, 0, 0)) {
        url = Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + token);
    } else {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), token);
        url = Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query);
    }

    // For a link, a text in "share_with" is what marks it as having a password; the other two
    // parsers look at "password". "hide_download" counts only as the number 1, since toInt() turns
    // a missing value or another JSON type into 0.
    return QSharedPointer<LinkShare>(new LinkShare(_account, anyToText(data.value(QStringLiteral("id"))),
        data.value(QStringLiteral("uid_owner")).toString(), data.value(QStringLiteral("displayname_owner")).toString(),
        data.value(QStringLiteral("path")).toString(), data.value(QStringLiteral("name")).toString(), token,
        Share::Permissions(data.value(QStringLiteral("permissions")).toInt()),
        data.value(QStringLiteral("share_with")).isString(), url, expirationOf(data), noteOf(data),
        data.value(QStringLiteral("label")).toString(), data.value(QStringLiteral("hide_download")).toInt() == 1));
}

QSharedPointer<UserGroupShare> ShareManager::parseUserGroupShare(const QJsonObject &data) const
{
    // The owner's fields go through anyToText because toString() on a JSON number gives an empty
    // text, which would lose a purely numeric user name.
    return QSharedPointer<UserGroupShare>(new UserGroupShare(_account, anyToText(data.value(QStringLiteral("id"))),
        anyToText(data.value(QStringLiteral("uid_owner"))), anyToText(data.value(QStringLiteral("displayname_owner"))),
        data.value(QStringLiteral("path")).toString(),
        Share::ShareType(data.value(QStringLiteral("share_type")).toInt()),
        !data.value(QStringLiteral("password")).toString().isEmpty(),
        Share::Permissions(data.value(QStringLiteral("permissions")).toInt()), recipientOf(data), expirationOf(data),
        noteOf(data)));
}

SharePtr ShareManager::parseShare(const QJsonObject &data) const
{
    return SharePtr(new Share(_account, anyToText(data.value(QStringLiteral("id"))),
        anyToText(data.value(QStringLiteral("uid_owner"))), anyToText(data.value(QStringLiteral("displayname_owner"))),
        data.value(QStringLiteral("path")).toString(),
        Share::ShareType(data.value(QStringLiteral("share_type")).toInt()),
        !data.value(QStringLiteral("password")).toString().isEmpty(),
        Share::Permissions(data.value(QStringLiteral("permissions")).toInt()), recipientOf(data)));
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

} // namespace TBK
