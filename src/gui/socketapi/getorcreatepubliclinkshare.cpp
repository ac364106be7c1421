/*
 * Looks up a file's shares over the OCS API, takes the link of the one labelled with the context
 * menu's name, and otherwise posts a new link share. run starts the listing, sharesFetched either
 * finishes or goes on to createShare, and both replies end in finishWith, directly or through a
 * handler for success, password refusal or server error. Success is judged by the OCS code that
 * JsonApiJob hands over. finishWith emits the one result signal and schedules the object's
 * deletion, so callers must connect to done and error before they start it and must not keep the
 * pointer afterwards.
 */
#include "socketapi/getorcreatepubliclinkshare.h"

#include "account/account.h"
#include "base/userprompt.h"
#include "networkjobs/jsonapijob.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrl>

namespace TBK {

Q_LOGGING_CATEGORY(lcPublicLink, "pellaris.gui.socketapi.publiclink", QtInfoMsg)

namespace {
// Version 1 of the API answers refusals with status 200 and the reason in the body.
const QString sharesPath = QStringLiteral("ocs/v1.php/apps/files_sharing/api/v1/shares");
// Used both to filter the listing and to create the share, so a created share passes the filter on
// the next run.
constexpr int linkShareType = 3;
// OCS codes of a create request that a password rule refused.
constexpr int passwordRequiredCodes[] = {400, 403};

// A missing or wrongly typed level yields an empty object, so a malformed reply gives an empty
// string instead of failing.
QString ocsMessage(const QJsonDocument &json)
{
    return json.object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("meta"))
        .toObject()
        .value(QStringLiteral("message"))
        .toString();
}

// The value is an array in the reply to a listing and an object in the reply to a create request;
// the caller converts it.
QJsonValue ocsData(const QJsonDocument &json)
{
    return json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
}

bool isOk(int code)
{
    return code == 100 || code == 200;
}
} // namespace

GetOrCreatePublicLinkShare::GetOrCreatePublicLinkShare(
    const AccountPtr &account, const QString &serverPath, bool secureFileDrop, QObject *parent)
    : QObject(parent)
    , account(account)
    , serverPath(serverPath)
    , secureFileDrop(secureFileDrop)
{ }

// Search and creation both take the label from here. If they differed, each command would add
// another share instead of finding the earlier one.
QString GetOrCreatePublicLinkShare::contextMenuShareName()
{
    return QCoreApplication::translate("TBK::SocketApi", "Context menu share");
}

void GetOrCreatePublicLinkShare::run()
{
    qCDebug(lcPublicLink) << "Fetching shares";
    auto *job = new JsonApiJob(account, sharesPath, this);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), serverPath);
    query.addQueryItem(QStringLiteral("reshares"), QStringLiteral("true"));
    job->addQueryParams(query);
    // With this object as context, the handler is dropped if the object is destroyed before the
    // reply arrives.
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int code) {
        if (!isOk(code)) {
            serverError(code, ocsMessage(json));
            return;
        }
        sharesFetched(ocsData(json).toArray());
    });
    job->start();
}

void GetOrCreatePublicLinkShare::sharesFetched(const QJsonArray &shares)
{
    const QString name = contextMenuShareName();
    for (const auto &value : shares) {
        const QJsonObject share = value.toObject();
        const QString shareName = share.value(QStringLiteral("label")).toString();
        // A share without a type reads as -1 and so never matches 3. The label has to be equal in
        // full, so link shares the user made under other names are left alone.
        if (share.value(QStringLiteral("share_type")).toInt(-1) == linkShareType && shareName == name) {
            const QString link = share.value(QStringLiteral("url")).toString();
            // A match without a URL is passed over and the search goes on; if no later share fits,
            // a new one is created.
            if (!link.isEmpty()) {
                qCDebug(lcPublicLink) << "Found existing share, reusing";
                finishWith(link, QString());
                return;
            }
        }
    }
    qCDebug(lcPublicLink) << "Creating new share";
    createShare();
}

void GetOrCreatePublicLinkShare::createShare()
{
    auto *job = new JsonApiJob(account, sharesPath, this);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("path"), serverPath);
    query.addQueryItem(QStringLiteral("shareType"), QString::number(linkShareType));
    query.addQueryItem(QStringLiteral("label"), contextMenuShareName());
    query.addQueryItem(QStringLiteral("password"), QString());
    if (secureFileDrop) {
        // Upload only: others may drop files, never read them.
        query.addQueryItem(QStringLiteral("permissions"), QStringLiteral("4"));
    }
    job->addQueryParams(query);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int code) {
        if (isOk(code)) {
            const QString link = ocsData(json).toObject().value(QStringLiteral("url")).toString();
            // A success code alone is not enough: without a URL there is nothing to hand to done,
            // so this is reported as a server error.
            if (link.isEmpty()) {
                serverError(code, tr("The server did not return a link."));
            } else {
                linkShareCreated(link);
            }
            return;
        }
        // The codes also cover other refusals, so the message must mention a password too. Leaving
        // out the first letter matches both "Password" and "password". A 403 with a different text
        // goes to serverError.
        if (std::find(std::begin(passwordRequiredCodes), std::end(passwordRequiredCodes), code) !=
                std::end(passwordRequiredCodes) &&
            ocsMessage(json).contains(QLatin1String("assword"))) {
            linkShareRequiresPassword(ocsMessage(json));
            return;
        }
        serverError(code, ocsMessage(json));
    });
    job->start();
}

void GetOrCreatePublicLinkShare::linkShareCreated(const QString &link)
{
    qCDebug(lcPublicLink) << "New share created";
    finishWith(link, QString());
}

// Shows no box, unlike serverError; the server's text goes straight to the receiver of error.
void GetOrCreatePublicLinkShare::linkShareRequiresPassword(const QString &message)
{
    qCInfo(lcPublicLink) << "Could not create link share:" << message;
    finishWith(QString(), message);
}

void GetOrCreatePublicLinkShare::serverError(int code, const QString &message)
{
    qCWarning(lcPublicLink) << "Share fetch/create error" << code << message;
    // The job ends once the box closed: the file manager's next window waits for it.
    UserPrompt::open(UserPrompt::message(UserPrompt::Kind::Warning, tr("Sharing error"),
                         tr("Could not retrieve or create the public link share. Error:\n\n%1").arg(message)),
        this, [this, message](const QVariant &) { finishWith(QString(), message); });
}

// Emits done only for a null error message together with a link that is not empty; every other
// combination becomes error, even when the message is empty.
void GetOrCreatePublicLinkShare::finishWith(const QString &link, const QString &errorMessage)
{
    // Keeps the promise of a single result: a second call neither emits nor schedules deletion
    // again.
    if (_finished) {
        return;
    }
    _finished = true;
    if (errorMessage.isNull() && !link.isEmpty()) {
        emit done(link);
    } else {
        emit error(errorMessage);
    }
    // Deferred because this runs inside a signal of a job that has this object as parent; deleting
    // at once would destroy the job while it is still emitting.
    deleteLater();
}

} // namespace TBK
