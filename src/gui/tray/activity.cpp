/*
 * Turns the server's JSON for an activity into the entry the tray shows. Activity::fromServerJson
 * reads the fields one by one and lets missing ones fall back to empty values, so a sparse answer
 * still gives an entry. Links of the activity and its subject parameters go through
 * resolveServerLink, the rich subject through fillRichSubject, text and PDF previews through
 * mimeTypeIconPath, and actions through ActivityLink::fromJson. A rich subject over the limits is
 * dropped as a whole, which leaves the plain subject in place.
 */
#include "activity.h"

#include "account/account.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QRegularExpression>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

// Compares identity, not content: an entry whose subject or date changed still equals its earlier
// self. The account name is part of it because two accounts may both have an activity 42.
bool operator==(const Activity &lhs, const Activity &rhs)
{
    return lhs.type == rhs.type && lhs.id == rhs.id && lhs.accountName == rhs.accountName;
}

// Absent or wrongly typed values become empty strings or false. The label arrives percent-encoded
// ("Mark%20read" becomes "Mark read"), while the link is kept as sent and not resolved against the
// account.
ActivityLink ActivityLink::fromJson(const QJsonObject &json)
{
    ActivityLink link;
    link.label = QUrl::fromPercentEncoding(json.value(QStringLiteral("label")).toString().toUtf8());
    link.link = json.value(QStringLiteral("link")).toString();
    link.verb = json.value(QStringLiteral("type")).toString().toUtf8();
    link.primary = json.value(QStringLiteral("primary")).toBool();
    return link;
}

// Returns an empty URL for a link that is empty, malformed or has a scheme but no host, such as
// "mailto:x". For an account on port 8443, "apps/files" becomes "/apps/files" on that scheme, host
// and port; a path in the account's own URL is not put in front. With an empty account URL the
// result is just the path.
QUrl resolveServerLink(const QUrl &accountUrl, const QString &link)
{
    if (link.isEmpty())
        return QUrl();
    QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return QUrl();
    if (url.host().isEmpty()) {
        // A path on the account's server: its scheme, host and port.
        if (!url.scheme().isEmpty())
            return QUrl();
        QString path = url.path();
        // A URL with a host is invalid unless its path is empty or starts with a slash.
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        url.setPath(path);
        url.setScheme(accountUrl.scheme());
        url.setHost(accountUrl.host(QUrl::FullyDecoded), QUrl::DecodedMode);
        // port() is -1 when the account's URL names none, and setting -1 leaves the port out here
        // too.
        url.setPort(accountUrl.port());
    }
    // A link that names its own host keeps its own port.
    return url;
}

// The first match wins, so the order counts: a type that descends from text/plain gets the text
// icon even if its name starts with "image". The result starts with a slash and is meant to be
// appended to the account's URL.
QString mimeTypeIconPath(const QMimeType &mimeType)
{
    static const QString base = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");
    if (!mimeType.isValid())
        return base + QStringLiteral("file.svg");
    const QString name = mimeType.name();
    // inherits is true for the type itself as well as for its ancestors, so subtypes of a listed
    // type match too.
    const auto inheritsAny = [&mimeType](std::initializer_list<const char *> names) {
        for (const char *n : names) {
            if (mimeType.inherits(QLatin1String(n)))
                return true;
        }
        return false;
    };
    if (mimeType.inherits(QStringLiteral("text/plain")))
        return base + QStringLiteral("text.svg");
    if (name.startsWith(QLatin1String("image")))
        return base + QStringLiteral("image.svg");
    if (name.startsWith(QLatin1String("audio")))
        return base + QStringLiteral("audio.svg");
    if (name.startsWith(QLatin1String("video")))
        return base + QStringLiteral("video.svg");
    if (inheritsAny({"application/vnd.oasis.opendocument.text", "application/msword",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
            "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
            "application/vnd.ms-word.document.macroEnabled.12", "application/vnd.ms-word.template.macroEnabled.12",
            "application/vnd.apple.pages"}))
        return base + QStringLiteral("x-office-document.svg");
    if (mimeType.inherits(QStringLiteral("application/vnd.oasis.opendocument.graphics")))
        return base + QStringLiteral("x-office-drawing.svg");
    if (inheritsAny({"application/vnd.oasis.opendocument.presentation", "application/vnd.ms-powerpoint",
            "application/vnd.openxmlformats-officedocument.presentationml.presentation",
            "application/vnd.openxmlformats-officedocument.presentationml.template",
            "application/vnd.openxmlformats-officedocument.presentationml.slideshow",
            "application/vnd.ms-powerpoint.addin.macroEnabled.12",
            "application/vnd.ms-powerpoint.presentation.macroEnabled.12",
            "application/vnd.ms-powerpoint.template.macroEnabled.12",
            "application/vnd.ms-powerpoint.slideshow.macroEnabled.12", "application/vnd.apple.keynote"}))
        return base + QStringLiteral("x-office-presentation.svg");
    // Spreadsheets get the document icon: the server has no spreadsheet icon here.
    if (inheritsAny({"application/vnd.oasis.opendocument.spreadsheet", "application/vnd.ms-excel",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
            "application/vnd.openxmlformats-officedocument.spreadsheetml.template",
            "application/vnd.ms-excel.sheet.macroEnabled.12", "application/vnd.ms-excel.template.macroEnabled.12",
            "application/vnd.ms-excel.addin.macroEnabled.12", "application/vnd.ms-excel.sheet.binary.macroEnabled.12",
            "application/vnd.apple.numbers"}))
        return base + QStringLiteral("x-office-document.svg");
    if (mimeType.inherits(QStringLiteral("application/pdf")))
        return base + QStringLiteral("application-pdf.svg");
    return base + QStringLiteral("file.svg");
}

namespace {
// One pass over the template: every placeholder is replaced where it stands, and a name
// that itself reads like a placeholder stays as the server gave it. False when the
// filled subject would be longer than `maxLength` (a few long names, many times over).
bool fillRichSubject(const QString &subjectTemplate, const QVariantMap &parameters, int maxLength, QString *filled)
{
    // Letters and digits only: "{a-b}" is plain text and stays. A name without a parameter yields
    // an empty one, so its placeholder disappears.
    static const QRegularExpression placeholder(QStringLiteral("{([a-zA-Z0-9]*)}"));
    filled->clear();
    // End of the last placeholder handled. In "{user} shared {file}" the first match moves it to
    // 6; the second starts at 14, so the 8 characters of " shared " are copied before the file's
    // name. What follows the last match is added after the loop.
    int copiedUpTo = 0;
    auto matches = placeholder.globalMatch(subjectTemplate);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        *filled += subjectTemplate.midRef(copiedUpTo, match.capturedStart() - copiedUpTo);
        *filled += parameters.value(match.captured(1)).value<RichSubjectParameter>().name;
        copiedUpTo = match.capturedEnd();
        // Checked in every round so that the text stops growing soon after the limit, however many
        // placeholders are left. `filled` then holds a partial text, which the caller has to
        // clear.
        if (filled->size() > maxLength)
            return false;
    }
    *filled += subjectTemplate.midRef(copiedUpTo);
    return filled->size() <= maxLength;
}
} // namespace

// `account` may be null: links then have no server to resolve against, the account name is empty
// and the entry does not count as the user's own file activity.
Activity Activity::fromServerJson(const QJsonObject &json, const AccountPtr &account)
{
    const QUrl accountUrl = account ? account->url() : QUrl();
    const auto str = [&json](const char *key) { return json.value(QLatin1String(key)).toString(); };
    const QString user = str("user");

    Activity a;
    a.type = ActivityType;
    a.objectType = str("object_type");
    // Going through a variant accepts the id as a number or as a string of digits; anything else
    // gives 0.
    a.objectId = json.value(QStringLiteral("object_id")).toVariant().toLongLong();
    a.objectName = str("object_name");
    a.id = json.value(QStringLiteral("activity_id")).toVariant().toLongLong();
    a.serverType = str("type");
    a.accountName = account ? account->displayName() : QString();
    a.subject = str("subject");
    a.message = str("message");
    a.file = a.objectName;
    a.link = resolveServerLink(accountUrl, str("link"));
    a.dateTime = QDateTime::fromString(str("datetime"), Qt::ISODate);
    a.icon = str("icon");
    // Without the check for an empty user, an activity that names none would match an account
    // whose davUser is empty.
    a.isCurrentUserFileActivity =
        a.objectType == QLatin1String("files") && account && !user.isEmpty() && user == account->davUser();
    a.hasMultipleObjects = json.value(QStringLiteral("objects")).toObject().size() > 1;

    const QJsonArray richSubject = json.value(QStringLiteral("subject_rich")).toArray();
    // The pair is the template and its parameters. Both sizes are checked before any parameter is
    // read; a value exactly at its limit still passes.
    if (richSubject.size() >= 2) {
        const QString subjectTemplate = richSubject.at(0).toString();
        const QJsonObject parameters = richSubject.at(1).toObject();
        if (subjectTemplate.size() > maxRichSubjectLength || parameters.size() > maxRichSubjectParameters) {
            qCWarning(lcActivity) << "Ignoring a rich subject of" << subjectTemplate.size() << "characters and"
                                  << parameters.size() << "parameters in activity" << a.id;
        } else {
            a.richSubject = subjectTemplate;
            for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
                const QJsonObject p = it.value().toObject();
                RichSubjectParameter parameter;
                parameter.link = resolveServerLink(accountUrl, p.value(QStringLiteral("link")).toString());
                parameter.type = p.value(QStringLiteral("type")).toString();
                parameter.id = p.value(QStringLiteral("id")).toString();
                parameter.name = p.value(QStringLiteral("name")).toString();
                if (p.contains(QStringLiteral("path")))
                    parameter.path = p.value(QStringLiteral("path")).toString();
                a.subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
                // A calendar entry without a link of its own borrows one from its parameters. They
                // come sorted by key, so the first key in that order with a usable link wins, not
                // the first placeholder in the text.
                if (a.objectType == QLatin1String("calendar") && a.link.isEmpty())
                    a.link = parameter.link;
            }
            if (!fillRichSubject(a.richSubject, a.subjectRichParameters, maxRichSubjectLength, &a.displaySubject)) {
                qCWarning(lcActivity) << "Ignoring a rich subject that fills past" << maxRichSubjectLength
                                      << "characters in activity" << a.id;
                // Clears all three together: the display text may be half filled, and the template
                // and parameters belong to it.
                a.richSubject.clear();
                a.subjectRichParameters.clear();
                a.displaySubject.clear();
            }
        }
    }

    const QJsonArray previews = json.value(QStringLiteral("previews")).toArray();
    const QMimeDatabase mimeDb;
    for (const auto &value : previews) {
        const QJsonObject p = value.toObject();
        PreviewData preview;
        preview.link = p.value(QStringLiteral("link")).toString();
        preview.mimeType = p.value(QStringLiteral("mimeType")).toString();
        preview.fileId = p.value(QStringLiteral("fileId")).toVariant().toLongLong();
        preview.view = p.value(QStringLiteral("view")).toString();
        preview.filename = p.value(QStringLiteral("filename")).toString();
        // For these types the server's own source is ignored and the type's icon on the account's
        // server is shown. Other previews keep the source and the icon flag as sent.
        if (preview.mimeType.contains(QLatin1String("text/")) || preview.mimeType.contains(QLatin1String("/pdf"))) {
            preview.source = accountUrl.toString() + mimeTypeIconPath(mimeDb.mimeTypeForName(preview.mimeType));
            preview.isMimeTypeIcon = true;
        } else {
            preview.source = p.value(QStringLiteral("source")).toString();
            preview.isMimeTypeIcon = p.value(QStringLiteral("isMimeTypeIcon")).toBool();
        }
        a.previews.append(preview);
    }
    if (!a.previews.isEmpty()) {
        // An entry with previews swaps a known icon for the client's bordered one. The name is
        // searched for inside the server's value, which may be a whole URL; an icon that matches
        // none stays as it is.
        if (a.icon.contains(QLatin1String("add-color.svg")))
            a.icon = QStringLiteral("qrc:///client/theme/colored/add-bordered.svg");
        else if (a.icon.contains(QLatin1String("delete-color.svg")))
            a.icon = QStringLiteral("qrc:///client/theme/colored/delete-bordered.svg");
        else if (a.icon.contains(QLatin1String("change.svg")))
            a.icon = QStringLiteral("qrc:///client/theme/colored/change-bordered.svg");
    }

    // The verbs the client carries out itself change what this computer syncs: they are
    // for the client's own entries, never the server's.
    static const QList<QByteArray> clientVerbs {ActivityVerbs::reply, ActivityVerbs::fixConflictLocally,
        ActivityVerbs::whitelistFolder, ActivityVerbs::blacklistFolder, ActivityVerbs::retryAllUploads};
    const QJsonArray actions = json.value(QStringLiteral("actions")).toArray();
    for (const auto &action : actions) {
        const ActivityLink link = ActivityLink::fromJson(action.toObject());
        if (clientVerbs.contains(link.verb)) {
            qCWarning(lcActivity) << "Ignoring an action of the server with the client's own verb" << link.verb;
            // Drops this one action; the activity and its other actions are kept, in the server's
            // order.
            continue;
        }
        a.links.append(link);
    }
    return a;
}

} // namespace TBK
