/*
 * Answers questions about what a server offers by looking up keys in a nested map handed over at
 * construction. The map is kept as received, so a getter walks it again on each call and turns the
 * value it finds into a bool, number, text, colour or list. Most lookups share one helper that
 * follows a path of keys and yields an empty value when the path breaks, which makes "not
 * announced" read as off, zero or empty unless a getter supplies its own default. A few answers
 * can be overridden by environment variables. Direct editors are a separate list, filled after
 * construction and searched by MIME type.
 */
#include "account/capabilities.h"

#include "account/directeditor.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcServerCapabilities, "pellaris.sync.server.capabilities", QtInfoMsg)

namespace {

// Follows a chain of keys; a missing object on the way reads as an empty one.
QVariant valueAt(const QVariantMap &map, std::initializer_list<const char *> path)
{
    QVariant current = map;
    for (const char *key : path) {
        // toMap() on a value that is not a map gives an empty map, so a broken path never fails;
        // it ends in an invalid QVariant, which converts to false, 0 or empty text.
        current = current.toMap().value(QString::fromLatin1(key));
    }
    return current;
}

// Version-like texts are compared byte-wise, so "10.0" orders before "2.0"
// exactly as the server's own check does.
bool atLeastOneDotZero(const QVariant &value)
{
    // Only the order relative to "1.0" matters here: "0.9" fails on its first byte, "10.0" passes
    // because '0' sorts after '.', and a bare "1" fails because it is a shorter prefix. A missing
    // value becomes empty text and fails too.
    return value.toString().toUtf8() >= QByteArrayLiteral("1.0");
}

} // namespace

Capabilities::Capabilities(const QVariantMap &capabilities)
    : _capabilities(capabilities)
{ }

// Tells only whether the map has any entry at all, not whether particular keys exist or make
// sense.
bool Capabilities::isValid() const
{
    return !_capabilities.isEmpty();
}

// Collects one flag per recognised word, ignoring unknown ones. No flags are set if the section or
// its "type" list is missing.
PushNotificationTypes Capabilities::availablePushNotifications() const
{
    PushNotificationTypes types;
    if (!_capabilities.contains(QStringLiteral("notify_push"))) {
        return types;
    }
    const auto words = valueAt(_capabilities, {"notify_push", "type"}).toStringList();
    for (const auto &word : words) {
        if (word == QLatin1String("files")) {
            types |= PushNotificationType::Files;
        } else if (word == QLatin1String("activities")) {
            types |= PushNotificationType::Activities;
        } else if (word == QLatin1String("notifications")) {
            types |= PushNotificationType::Notifications;
        }
    }
    return types;
}

// Gives an empty QUrl when the endpoint is not announced.
QUrl Capabilities::pushNotificationsWebSocketUrl() const
{
    return QUrl(valueAt(_capabilities, {"notify_push", "endpoints", "websocket"}).toString());
}

bool Capabilities::bulkUpload() const
{
    return atLeastOneDotZero(valueAt(_capabilities, {"dav", "bulkupload"}));
}

bool Capabilities::chunkingNg() const
{
    // -1: the server decides; read once, like the other process-wide switches.
    static const int overrideValue = [] {
        const auto env = qgetenv("TAMBERLY_CHUNKING_NG");
        if (env == "0") {
            return 0;
        }
        if (env == "1") {
            return 1;
        }
        return -1;
    }();
    if (overrideValue >= 0) {
        return overrideValue == 1;
    }
    return atLeastOneDotZero(valueAt(_capabilities, {"dav", "chunking"}));
}

// A negative switch: when the server says nothing this is false, so parallel chunk upload is not
// ruled out.
bool Capabilities::chunkingParallelUploadDisabled() const
{
    return valueAt(_capabilities, {"dav", "chunkingParallelUploadDisabled"}).toBool();
}

QList<int> Capabilities::httpErrorCodesThatResetFailingChunkedUploads() const
{
    QList<int> list;
    const auto codes = valueAt(_capabilities, {"dav", "httpErrorCodesThatResetFailingChunkedUploads"}).toList();
    for (const auto &code : codes) {
        // An entry that is not a number is still added, as 0.
        list.append(code.toInt());
    }
    return list;
}

QString Capabilities::invalidFilenameRegex() const
{
    return valueAt(_capabilities, {"dav", "invalidFilenameRegex"}).toString();
}

QStringList Capabilities::blacklistedFiles() const
{
    return valueAt(_capabilities, {"files", "blacklisted_files"}).toStringList();
}

bool Capabilities::privateLinkPropertyAvailable() const
{
    return valueAt(_capabilities, {"files", "privateLinks"}).toBool();
}

bool Capabilities::filesLockAvailable() const
{
    return atLeastOneDotZero(valueAt(_capabilities, {"files", "locking"}));
}

bool Capabilities::filesLockTypeAvailable() const
{
    return atLeastOneDotZero(valueAt(_capabilities, {"files", "api-feature-lock-type"}));
}

// Needs the section to be present, "enabled" to be true and a version whose major and minor parts
// both parse, with major at least 1. For example "1.2" gives 1 and 2 and passes, while "0.9"
// parses but is turned down for its major.
bool Capabilities::clientSideEncryptionAvailable() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.constEnd()) {
        return false;
    }
    const auto properties = it->toMap();
    if (!properties.value(QStringLiteral("enabled"), false).toBool()) {
        return false;
    }

    // A server that enables the feature without naming a version is treated as "1.0".
    const auto version = properties.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toByteArray();
    const auto pieces = version.split('.');
    bool ok = false;
    const int major = pieces.isEmpty() ? 0 : pieces.at(0).toInt(&ok);
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (major), E2EE disabled" << version;
        return false;
    }
    // Cleared so that the success of the major part cannot count for the minor one. With no second
    // piece it stays false, so "2" alone is refused.
    ok = false;
    const int minor = pieces.size() < 2 ? 0 : pieces.at(1).toInt(&ok);
    if (!ok) {
        qCWarning(lcServerCapabilities) << "Didn't understand version scheme (minor), E2EE disabled" << version;
        return false;
    }
    if (major < 1 || minor < 0) {
        qCInfo(lcServerCapabilities) << "Incompatible E2EE API version:" << version;
        return false;
    }
    return true;
}

// Not a test of availability: a missing section gives 1.0 although clientSideEncryptionAvailable()
// is false then, and a disabled one gives 0.0. The text is read as one decimal number, so "1.2" is
// 1.2, "1.10" equals 1.1, and "1.2.3" does not convert and gives 0.
double Capabilities::clientSideEncryptionVersion() const
{
    const auto it = _capabilities.constFind(QStringLiteral("end-to-end-encryption"));
    if (it == _capabilities.constEnd()) {
        return 1.0;
    }
    const auto properties = it->toMap();
    if (!properties.value(QStringLiteral("enabled"), false).toBool()) {
        return 0.0;
    }
    return properties.value(QStringLiteral("api-version"), QStringLiteral("1.0")).toDouble();
}

bool Capabilities::groupFoldersAvailable() const
{
    return valueAt(_capabilities, {"groupfolders", "hasGroupFolders"}).toBool();
}

bool Capabilities::hasActivities() const
{
    return _capabilities.contains(QStringLiteral("activity"));
}

// The presence of the key is enough; its contents are not looked at.
bool Capabilities::notificationsAvailable() const
{
    return _capabilities.value(QStringLiteral("notifications")).toMap().contains(QStringLiteral("ocs-endpoints"));
}

bool Capabilities::isClientStatusReportingEnabled() const
{
    return valueAt(_capabilities, {"security_guard", "diagnostics"}).toBool();
}

QByteArray Capabilities::preferredUploadChecksumType() const
{
    // Read on each call, unlike the overrides held in statics. A variable that is set but empty
    // counts as set and returns empty text, which sends uploadChecksumType() to the server's
    // supported list.
    if (qEnvironmentVariableIsSet("TAMBERLY_CONTENT_CHECKSUM_TYPE")) {
        return qEnvironmentVariable("TAMBERLY_CONTENT_CHECKSUM_TYPE").toUtf8();
    }
    return _capabilities.value(QStringLiteral("checksums"))
        .toMap()
        .value(QStringLiteral("preferredUploadType"), QStringLiteral("SHA1"))
        .toString()
        .toUtf8();
}

// Keeps the server's order, which matters because uploadChecksumType() falls back to the first
// entry.
QList<QByteArray> Capabilities::supportedChecksumTypes() const
{
    QList<QByteArray> list;
    const auto types = valueAt(_capabilities, {"checksums", "supportedTypes"}).toList();
    for (const auto &type : types) {
        list.append(type.toByteArray());
    }
    return list;
}

// Since a missing preference already reads as "SHA1", the fallback is reached only when the
// override or the server's preference is empty text. The result is empty if no supported type is
// listed either.
QByteArray Capabilities::uploadChecksumType() const
{
    const auto preferred = preferredUploadChecksumType();
    if (!preferred.isEmpty()) {
        return preferred;
    }
    const auto supported = supportedChecksumTypes();
    return supported.isEmpty() ? QByteArray() : supported.first();
}

bool Capabilities::uploadConflictFiles() const
{
    // -1: the server decides.
    static const int overrideValue = [] {
        const auto env = qgetenv("TAMBERLY_UPLOAD_CONFLICT_FILES");
        if (env.isEmpty()) {
            return -1;
        }
        return env.toInt() != 0 ? 1 : 0;
    }();
    if (overrideValue >= 0) {
        return overrideValue == 1;
    }
    return _capabilities.value(QStringLiteral("uploadConflictFiles")).toBool();
}

QVariantMap Capabilities::serverThemingMap() const
{
    return _capabilities.value(QStringLiteral("theming")).toMap();
}

// Returns an invalid colour if the key is missing or its text is not a colour Qt can parse, so
// callers need to check isValid().
QColor Capabilities::serverColor() const
{
    const auto theming = serverThemingMap();
    const auto it = theming.constFind(QStringLiteral("color"));
    return it == theming.constEnd() ? QColor() : QColor(it->toString());
}

QColor Capabilities::serverTextColor() const
{
    const auto theming = serverThemingMap();
    const auto it = theming.constFind(QStringLiteral("color-text"));
    return it == theming.constEnd() ? QColor() : QColor(it->toString());
}

bool Capabilities::userStatus() const
{
    return valueAt(_capabilities, {"user_status", "enabled"}).toBool();
}

// Emoji support counts only while user status itself is enabled.
bool Capabilities::userStatusSupportsEmoji() const
{
    return userStatus() && valueAt(_capabilities, {"user_status", "supports_emoji"}).toBool();
}

bool Capabilities::shareAPI() const
{
    const auto sharing = _capabilities.value(QStringLiteral("files_sharing")).toMap();
    // Defaults to true, so a server that omits the key, or the whole section, is taken to have
    // sharing on. This is why valueAt() is not used: it would read a missing key as false.
    return sharing.value(QStringLiteral("api_enabled"), true).toBool();
}

int Capabilities::shareDefaultPermissions() const
{
    return valueAt(_capabilities, {"files_sharing", "default_permissions"}).toInt();
}

bool Capabilities::shareResharing() const
{
    return valueAt(_capabilities, {"files_sharing", "resharing"}).toBool();
}

bool Capabilities::shareEmailPasswordEnabled() const
{
    return valueAt(_capabilities, {"files_sharing", "sharebymail", "password", "enabled"}).toBool();
}

bool Capabilities::shareEmailPasswordEnforced() const
{
    return valueAt(_capabilities, {"files_sharing", "sharebymail", "password", "enforced"}).toBool();
}

// Without a "public" section the answer is true, and shareAPI() is not consulted. Once the section
// exists, both the sharing API and its "enabled" key must be on, and a missing "enabled" means
// false.
bool Capabilities::sharePublicLink() const
{
    const auto sharing = _capabilities.value(QStringLiteral("files_sharing")).toMap();
    if (!sharing.contains(QStringLiteral("public"))) {
        return true;
    }
    return shareAPI() && sharing.value(QStringLiteral("public")).toMap().value(QStringLiteral("enabled")).toBool();
}

bool Capabilities::sharePublicLinkAllowUpload() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "upload"}).toBool();
}

bool Capabilities::sharePublicLinkSupportsUploadOnly() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "supports_upload_only"}).toBool();
}

bool Capabilities::sharePublicLinkAskOptionalPassword() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "password", "askForOptionalPassword"}).toBool();
}

bool Capabilities::sharePublicLinkEnforcePassword() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "password", "enforced"}).toBool();
}

bool Capabilities::sharePublicLinkEnforceExpireDate() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date", "enforced"}).toBool();
}

// 0 when the server gives no number of days; whether the limit is compulsory is a separate key.
int Capabilities::sharePublicLinkExpireDateDays() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date", "days"}).toInt();
}

bool Capabilities::sharePublicLinkMultiple() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "multiple"}).toBool();
}

// The internal and remote expiry rules sit beside "expire_date" under "public", each in its own
// object, so none of them falls back to another.
bool Capabilities::shareInternalEnforceExpireDate() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_internal", "enforced"}).toBool();
}

int Capabilities::shareInternalExpireDateDays() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_internal", "days"}).toInt();
}

bool Capabilities::shareRemoteEnforceExpireDate() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_remote", "enforced"}).toBool();
}

int Capabilities::shareRemoteExpireDateDays() const
{
    return valueAt(_capabilities, {"files_sharing", "public", "expire_date_remote", "days"}).toInt();
}

// Null is dropped here, which lets the two lookups below call each stored editor without a check.
// The bare pointer is kept and duplicates are not filtered, so an editor must stay alive as long
// as a lookup can reach it.
void Capabilities::addDirectEditor(DirectEditor *directEditor)
{
    if (directEditor) {
        _directEditors.append(directEditor);
    }
}

// The first match in the order of adding wins; null means that no editor claims the type.
DirectEditor *Capabilities::getDirectEditorForMimetype(const QMimeType &mimeType) const
{
    for (auto *editor : _directEditors) {
        if (editor->hasMimetype(mimeType)) {
            return editor;
        }
    }
    return nullptr;
}

// Same search over the editors' optional types, kept apart so that a caller can tell the two kinds
// of match from each other.
DirectEditor *Capabilities::getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const
{
    for (auto *editor : _directEditors) {
        if (editor->hasOptionalMimetype(mimeType)) {
            return editor;
        }
    }
    return nullptr;
}

} // namespace TBK
