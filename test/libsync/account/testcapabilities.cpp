/*
 * Checks how a server's capabilities JSON turns into the answers of Capabilities, and how
 * CapabilitiesReply cuts the capability map and server version out of an OCS reply. Most checks
 * are data rows: a row holds JSON, a getter name and the expected value, and the test body looks
 * the name up in a table of lambdas and compares the result as a variant. Environment overrides
 * are checked in child processes, since they would otherwise mix with the rows that let the server
 * decide. Variables set by the parent carry both the input and the signal that tells the child to
 * run the real checks. The last test covers the list of direct editors, which is filled by calls
 * and not read from the JSON.
 */
#include "account/capabilities.h"
#include "account/capabilitiesreply.h"
#include "account/directeditor.h"
#include "childtestrun.h"
#include "testenvironment.h"

#include <QJsonDocument>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <functional>
#include <map>

using namespace TBK;

namespace {

// Turns a JSON literal into the map Capabilities is built from. Text that does not parse, or whose
// top level is not an object, gives an empty map without an error. A typo in a row's JSON
// therefore tests the defaults, and a row that expects a default would still pass.
QVariantMap caps(const char *json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

// Every accessor by name, its answer as a variant, so one table covers them all.
const std::map<QString, std::function<QVariant(const Capabilities &)>> &getters()
{
    // Built on the first call and shared afterwards. Callers get a reference to the same map each
    // time, so an iterator from one call can be compared with end() from another. A new entry here
    // also needs an entry in the defaults map of testGetter_data, which compares the two sizes.
    static const std::map<QString, std::function<QVariant(const Capabilities &)>> map = {
        {QStringLiteral("isValid"), [](const Capabilities &c) { return QVariant(c.isValid()); }},
        {QStringLiteral("availablePushNotifications"),
            [](const Capabilities &c) { return QVariant(int(c.availablePushNotifications())); }},
        {QStringLiteral("pushNotificationsWebSocketUrl"),
            [](const Capabilities &c) { return QVariant(c.pushNotificationsWebSocketUrl().toString()); }},
        {QStringLiteral("bulkUpload"), [](const Capabilities &c) { return QVariant(c.bulkUpload()); }},
        {QStringLiteral("chunkingNg"), [](const Capabilities &c) { return QVariant(c.chunkingNg()); }},
        {QStringLiteral("chunkingParallelUploadDisabled"),
            [](const Capabilities &c) { return QVariant(c.chunkingParallelUploadDisabled()); }},
        {QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads"),
            [](const Capabilities &c) {
                // The list of codes is flattened to one comma-separated text so that it fits into
                // a variant and a mismatch prints readably. An empty list becomes an empty string,
                // which is what the defaults expect.
                QStringList codes;
                for (int code : c.httpErrorCodesThatResetFailingChunkedUploads()) {
                    codes << QString::number(code);
                }
                return QVariant(codes.join(QLatin1Char(',')));
            }},
        {QStringLiteral("invalidFilenameRegex"),
            [](const Capabilities &c) { return QVariant(c.invalidFilenameRegex()); }},
        {QStringLiteral("blacklistedFiles"),
            [](const Capabilities &c) { return QVariant(c.blacklistedFiles().join(QLatin1Char(','))); }},
        {QStringLiteral("privateLinkPropertyAvailable"),
            [](const Capabilities &c) { return QVariant(c.privateLinkPropertyAvailable()); }},
        {QStringLiteral("filesLockAvailable"), [](const Capabilities &c) { return QVariant(c.filesLockAvailable()); }},
        {QStringLiteral("filesLockTypeAvailable"),
            [](const Capabilities &c) { return QVariant(c.filesLockTypeAvailable()); }},
        {QStringLiteral("clientSideEncryptionAvailable"),
            [](const Capabilities &c) { return QVariant(c.clientSideEncryptionAvailable()); }},
        {QStringLiteral("clientSideEncryptionVersion"),
            [](const Capabilities &c) { return QVariant(c.clientSideEncryptionVersion()); }},
        {QStringLiteral("groupFoldersAvailable"),
            [](const Capabilities &c) { return QVariant(c.groupFoldersAvailable()); }},
        {QStringLiteral("hasActivities"), [](const Capabilities &c) { return QVariant(c.hasActivities()); }},
        {QStringLiteral("notificationsAvailable"),
            [](const Capabilities &c) { return QVariant(c.notificationsAvailable()); }},
        {QStringLiteral("isClientStatusReportingEnabled"),
            [](const Capabilities &c) { return QVariant(c.isClientStatusReportingEnabled()); }},
        {QStringLiteral("preferredUploadChecksumType"),
            [](const Capabilities &c) { return QVariant(c.preferredUploadChecksumType()); }},
        {QStringLiteral("supportedChecksumTypes"),
            [](const Capabilities &c) { return QVariant(c.supportedChecksumTypes().join(',')); }},
        {QStringLiteral("uploadChecksumType"), [](const Capabilities &c) { return QVariant(c.uploadChecksumType()); }},
        {QStringLiteral("uploadConflictFiles"),
            [](const Capabilities &c) { return QVariant(c.uploadConflictFiles()); }},
        {QStringLiteral("serverColor"),
            [](const Capabilities &c) {
                // An invalid QColor has the name "#000000", the same as real black. The separate
                // word keeps "no colour sent" apart from "the server sent black".
                return QVariant(c.serverColor().isValid() ? c.serverColor().name() : QStringLiteral("invalid"));
            }},
        {QStringLiteral("serverTextColor"),
            [](const Capabilities &c) {
                // Same distinction as for the server colour: without it a missing text colour
                // would pass for black.
                return QVariant(c.serverTextColor().isValid() ? c.serverTextColor().name() : QStringLiteral("invalid"));
            }},
        {QStringLiteral("userStatus"), [](const Capabilities &c) { return QVariant(c.userStatus()); }},
        {QStringLiteral("userStatusSupportsEmoji"),
            [](const Capabilities &c) { return QVariant(c.userStatusSupportsEmoji()); }},
        {QStringLiteral("shareAPI"), [](const Capabilities &c) { return QVariant(c.shareAPI()); }},
        {QStringLiteral("shareDefaultPermissions"),
            [](const Capabilities &c) { return QVariant(c.shareDefaultPermissions()); }},
        {QStringLiteral("shareResharing"), [](const Capabilities &c) { return QVariant(c.shareResharing()); }},
        {QStringLiteral("shareEmailPasswordEnabled"),
            [](const Capabilities &c) { return QVariant(c.shareEmailPasswordEnabled()); }},
        {QStringLiteral("shareEmailPasswordEnforced"),
            [](const Capabilities &c) { return QVariant(c.shareEmailPasswordEnforced()); }},
        {QStringLiteral("sharePublicLink"), [](const Capabilities &c) { return QVariant(c.sharePublicLink()); }},
        {QStringLiteral("sharePublicLinkAllowUpload"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkAllowUpload()); }},
        {QStringLiteral("sharePublicLinkSupportsUploadOnly"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkSupportsUploadOnly()); }},
        {QStringLiteral("sharePublicLinkAskOptionalPassword"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkAskOptionalPassword()); }},
        {QStringLiteral("sharePublicLinkEnforcePassword"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforcePassword()); }},
        {QStringLiteral("sharePublicLinkEnforceExpireDate"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkEnforceExpireDate()); }},
        {QStringLiteral("sharePublicLinkExpireDateDays"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkExpireDateDays()); }},
        {QStringLiteral("sharePublicLinkMultiple"),
            [](const Capabilities &c) { return QVariant(c.sharePublicLinkMultiple()); }},
        {QStringLiteral("shareInternalEnforceExpireDate"),
            [](const Capabilities &c) { return QVariant(c.shareInternalEnforceExpireDate()); }},
        {QStringLiteral("shareInternalExpireDateDays"),
            [](const Capabilities &c) { return QVariant(c.shareInternalExpireDateDays()); }},
        {QStringLiteral("shareRemoteEnforceExpireDate"),
            [](const Capabilities &c) { return QVariant(c.shareRemoteEnforceExpireDate()); }},
        {QStringLiteral("shareRemoteExpireDateDays"),
            [](const Capabilities &c) { return QVariant(c.shareRemoteExpireDateDays()); }},
    };
    return map;
}

} // namespace

// Set in the child that runs one case of testUploadChecksumFallsBackToSupported.
const char checksumCase[] = "DRAVIK_CHECKSUM_CASE";

// The process-wide overrides must not decide for the server here, unless a parent set them
// for the case its child runs.
DRAVIK_TEST_ENVIRONMENT(
    if (!qEnvironmentVariableIsSet("DRAVIK_CAPABILITIES_CHILD") && !qEnvironmentVariableIsSet(checksumCase)) {
        // A value inherited from the shell would change results: with
        // TAMBERLY_CONTENT_CHECKSUM_TYPE set to SHA3-256, the rows that expect SHA1 or MD5 from
        // uploadChecksumType would fail. In a child these variables are the very thing under test,
        // so they have to survive there.
        for (const char *name :
            {"TAMBERLY_CHUNKING_NG", "TAMBERLY_UPLOAD_CONFLICT_FILES", "TAMBERLY_CONTENT_CHECKSUM_TYPE"})
            qunsetenv(name);
    })

class TestCapabilities : public QObject
{
    Q_OBJECT

private slots:
    // The capabilities and the server version read from the OCS reply; whatever shape a
    // server sends, the result is empty rather than wrong.
    void capabilitiesReply_data()
    {
        // The types and order of the columns must match what each row streams in and what QFETCH
        // asks for, otherwise Qt Test aborts.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("version");
        // The expected keys are written in ascending order because QVariantMap::keys() returns
        // them sorted, whatever their order in the reply.
        QTest::newRow("full")
            << QByteArray(R"({"ocs":{"data":{"capabilities":{"core":{"status":{"version":"30.0.2"}},"files":{}}}}})")
            << QStringList {"core", "files"} << "30.0.2";
        // A missing version does not spoil the rest: the capabilities are still returned and only
        // the version stays empty.
        QTest::newRow("no version") << QByteArray(R"({"ocs":{"data":{"capabilities":{"files":{}}}}})")
                                    << QStringList {"files"} << "";
        // The version is the number 30 here, not a string. It must come out empty and not as "30",
        // while the core entry is still listed.
        QTest::newRow("version not a text")
            << QByteArray(R"({"ocs":{"data":{"capabilities":{"core":{"status":{"version":30}}}}}})")
            << QStringList {"core"} << "";
        // From here on the nesting itself is broken at one level or another, and both the map and
        // the version must be empty.
        QTest::newRow("ocs is a list") << QByteArray(R"({"ocs":[1,2]})") << QStringList {} << "";
        QTest::newRow("data is a text") << QByteArray(R"({"ocs":{"data":"x"}})") << QStringList {} << "";
        // Parsing this text gives a null QJsonDocument, so the row checks that parse() copes with
        // a document that holds nothing, as when an HTML page arrives in place of JSON.
        QTest::newRow("not JSON") << QByteArray("<html>") << QStringList {} << "";
    }
    // Compares only the top-level keys of the parsed map, not the values below them. The values
    // are the subject of testGetter.
    void capabilitiesReply()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, keys);
        QFETCH(QString, version);
        const auto parsed = TBK::CapabilitiesReply::parse(QJsonDocument::fromJson(reply));
        QCOMPARE(parsed.capabilities.keys(), keys);
        QCOMPARE(parsed.serverVersion, version);
    }

    // Builds two groups of rows: one per getter against an empty object, which pins the defaults,
    // then rows that set one part of the JSON and query one getter. Several getters have a default
    // other than false or zero, so a changed default shows up here even if no server sends the
    // key.
    void testGetter_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("getter");
        QTest::addColumn<QVariant>("expected");

        // Converts the plain literals to the exact column types, since a row accepts only values
        // of the declared type. The expected value should have the type the getter's lambda
        // returns, for example QByteArray for checksum types and QString for joined lists.
        const auto row = [](const char *name, const char *json, const char *getter, const QVariant &expected) {
            QTest::newRow(name) << QByteArray(json) << QString::fromLatin1(getter) << expected;
        };

        // An empty map: every default.
        const QVariantMap defaults = {
            {QStringLiteral("isValid"), false},
            {QStringLiteral("availablePushNotifications"), 0},
            {QStringLiteral("pushNotificationsWebSocketUrl"), QString()},
            {QStringLiteral("bulkUpload"), false},
            {QStringLiteral("chunkingNg"), false},
            {QStringLiteral("chunkingParallelUploadDisabled"), false},
            {QStringLiteral("httpErrorCodesThatResetFailingChunkedUploads"), QString()},
            {QStringLiteral("invalidFilenameRegex"), QString()},
            {QStringLiteral("blacklistedFiles"), QString()},
            {QStringLiteral("privateLinkPropertyAvailable"), false},
            {QStringLiteral("filesLockAvailable"), false},
            {QStringLiteral("filesLockTypeAvailable"), false},
            {QStringLiteral("clientSideEncryptionAvailable"), false},
            {QStringLiteral("clientSideEncryptionVersion"), 1.0},
            {QStringLiteral("groupFoldersAvailable"), false},
            {QStringLiteral("hasActivities"), false},
            {QStringLiteral("notificationsAvailable"), false},
            {QStringLiteral("isClientStatusReportingEnabled"), false},
            {QStringLiteral("preferredUploadChecksumType"), QByteArray("SHA1")},
            {QStringLiteral("supportedChecksumTypes"), QByteArray()},
            {QStringLiteral("uploadChecksumType"), QByteArray("SHA1")},
            {QStringLiteral("uploadConflictFiles"), false},
            {QStringLiteral("serverColor"), QStringLiteral("invalid")},
            {QStringLiteral("serverTextColor"), QStringLiteral("invalid")},
            {QStringLiteral("userStatus"), false},
            {QStringLiteral("userStatusSupportsEmoji"), false},
            {QStringLiteral("shareAPI"), true},
            {QStringLiteral("shareDefaultPermissions"), 0},
            {QStringLiteral("shareResharing"), false},
            {QStringLiteral("shareEmailPasswordEnabled"), false},
            {QStringLiteral("shareEmailPasswordEnforced"), false},
            {QStringLiteral("sharePublicLink"), true},
            {QStringLiteral("sharePublicLinkAllowUpload"), false},
            {QStringLiteral("sharePublicLinkSupportsUploadOnly"), false},
            {QStringLiteral("sharePublicLinkAskOptionalPassword"), false},
            {QStringLiteral("sharePublicLinkEnforcePassword"), false},
            {QStringLiteral("sharePublicLinkEnforceExpireDate"), false},
            {QStringLiteral("sharePublicLinkExpireDateDays"), 0},
            {QStringLiteral("sharePublicLinkMultiple"), false},
            {QStringLiteral("shareInternalEnforceExpireDate"), false},
            {QStringLiteral("shareInternalExpireDateDays"), 0},
            {QStringLiteral("shareRemoteEnforceExpireDate"), false},
            {QStringLiteral("shareRemoteExpireDateDays"), 0},
        };
        // Catches a getter added to only one of the two maps. Keys are unique in both, and
        // testGetter fails on a name it can't find, so equal sizes plus successful lookups mean
        // that each getter has its default checked.
        QCOMPARE(defaults.size(), int(getters().size()));
        // The prefix keeps these row names apart from the handwritten ones below and shows in a
        // failure that the default was wrong.
        for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
            QTest::newRow(qPrintable(QStringLiteral("empty: ") + it.key()))
                << QByteArray("{}") << it.key() << it.value();
        }

        // One top-level key is enough to be valid, even if its value is an empty object.
        row("valid", R"({"core":{}})", "isValid", true);
        // The kinds are combined as bit flags. Files and notifications together give 5, and the
        // unknown word adds nothing and does not discard the others.
        row("push kinds", R"({"notify_push":{"type":["files","notifications","bogus"]}})", "availablePushNotifications",
            5);
        // With activities added the sum is 7, so activities is worth 2. Files is listed twice and
        // still counts once, which would fail if the flags were added up instead of combined with
        // OR.
        row("push all kinds", R"({"notify_push":{"type":["activities","files","notifications","files"]}})",
            "availablePushNotifications", 7);
        row("push without type", R"({"notify_push":{}})", "availablePushNotifications", 0);
        row("push kinds are case-sensitive", R"({"notify_push":{"type":["Files"]}})", "availablePushNotifications", 0);
        row("websocket", R"({"notify_push":{"endpoints":{"websocket":"wss://127.0.0.1/push/ws"}}})",
            "pushNotificationsWebSocketUrl", QStringLiteral("wss://127.0.0.1/push/ws"));
        row("bulk 1.0", R"({"dav":{"bulkupload":"1.0"}})", "bulkUpload", true);
        row("bulk 0.9", R"({"dav":{"bulkupload":"0.9"}})", "bulkUpload", false);
        // Versions from "1.0" upwards switch chunking on, and "0.9" does not. The bare "1" is
        // refused as well although it is numerically equal to 1.0, so replacing the check with a
        // numeric comparison would change the result.
        row("chunking 1.0", R"({"dav":{"chunking":"1.0"}})", "chunkingNg", true);
        row("chunking 2.0", R"({"dav":{"chunking":"2.0"}})", "chunkingNg", true);
        row("chunking 0.9", R"({"dav":{"chunking":"0.9"}})", "chunkingNg", false);
        row("chunking 1", R"({"dav":{"chunking":"1"}})", "chunkingNg", false);
        row("parallel chunks off", R"({"dav":{"chunkingParallelUploadDisabled":true}})",
            "chunkingParallelUploadDisabled", true);
        // The codes may be numbers or numeric strings in the same list: the quoted 502 is read
        // like its neighbours, and the order is kept.
        row("reset codes", R"({"dav":{"httpErrorCodesThatResetFailingChunkedUploads":[500,"502",503]}})",
            "httpErrorCodesThatResetFailingChunkedUploads", QStringLiteral("500,502,503"));
        // The raw literal holds two backslashes, which JSON decodes to one. The expected text is
        // an ordinary literal, where two backslashes also stand for one, so both sides are the
        // five characters [\/].
        row("invalid name regex", R"({"dav":{"invalidFilenameRegex":"[\\/]"}})", "invalidFilenameRegex",
            QStringLiteral("[\\/]"));
        row("blacklist", R"({"files":{"blacklisted_files":[".htaccess","x"]}})", "blacklistedFiles",
            QStringLiteral(".htaccess,x"));
        row("private links", R"({"files":{"privateLinks":true}})", "privateLinkPropertyAvailable", true);
        row("locking", R"({"files":{"locking":"1.0"}})", "filesLockAvailable", true);
        row("lock type", R"({"files":{"api-feature-lock-type":"1.1"}})", "filesLockTypeAvailable", true);
        row("lock type old", R"({"files":{"api-feature-lock-type":"0.1"}})", "filesLockTypeAvailable", false);
        // Encryption that is enabled without an api-version counts as version 1.0 and is
        // available. The next row checks the number for the same input.
        row("e2e default version", R"({"end-to-end-encryption":{"enabled":true}})", "clientSideEncryptionAvailable",
            true);
        row("e2e default version number", R"({"end-to-end-encryption":{"enabled":true}})",
            "clientSideEncryptionVersion", 1.0);
        row("e2e 1.2", R"({"end-to-end-encryption":{"enabled":true,"api-version":"1.2"}})",
            "clientSideEncryptionAvailable", true);
        row("e2e 1.2 number", R"({"end-to-end-encryption":{"enabled":true,"api-version":"1.2"}})",
            "clientSideEncryptionVersion", 1.2);
        // The version needs a major and a minor part. "2" is refused for its form, though 2 is
        // higher than the accepted 1.2.
        row("e2e without minor", R"({"end-to-end-encryption":{"enabled":true,"api-version":"2"}})",
            "clientSideEncryptionAvailable", false);
        // Well formed but with major 0, which is too old. The row after it has a major part that
        // is not a number, and that must also end in "not available" and not in some default
        // version.
        row("e2e incompatible", R"({"end-to-end-encryption":{"enabled":true,"api-version":"0.9"}})",
            "clientSideEncryptionAvailable", false);
        row("e2e unreadable major", R"({"end-to-end-encryption":{"enabled":true,"api-version":"x.1"}})",
            "clientSideEncryptionAvailable", false);
        // The enabled switch comes first: a version that would otherwise do does not help once the
        // server turns encryption off.
        row("e2e disabled", R"({"end-to-end-encryption":{"enabled":false,"api-version":"2.0"}})",
            "clientSideEncryptionAvailable", false);
        // Disabled encryption reports 0.0, whereas an empty map reports 1.0. Code that reads the
        // number alone can't treat the two cases alike.
        row("e2e disabled number", R"({"end-to-end-encryption":{"enabled":false}})", "clientSideEncryptionVersion",
            0.0);
        row("group folders", R"({"groupfolders":{"hasGroupFolders":true}})", "groupFoldersAvailable", true);
        // Only the presence of the key counts, so even a null value means that activities exist.
        row("activities", R"({"activity":null})", "hasActivities", true);
        // The ocs-endpoints key decides, not its content: an empty list is enough, while the
        // notifications object without that key, in the next row, is not.
        row("notifications", R"({"notifications":{"ocs-endpoints":[]}})", "notificationsAvailable", true);
        row("notifications without endpoints", R"({"notifications":{}})", "notificationsAvailable", false);
        row("status reporting", R"({"security_guard":{"diagnostics":true}})", "isClientStatusReportingEnabled", true);
        row("preferred checksum", R"({"checksums":{"preferredUploadType":"SHA256"}})", "preferredUploadChecksumType",
            QByteArray("SHA256"));
        row("supported checksums", R"({"checksums":{"supportedTypes":["MD5","SHA1"]}})", "supportedChecksumTypes",
            QByteArray("MD5,SHA1"));
        // The preferred type is taken as it is, even though the supported list does not contain
        // it. MD5 is returned here and not SHA1.
        row("upload checksum: preferred", R"({"checksums":{"preferredUploadType":"MD5","supportedTypes":["SHA1"]}})",
            "uploadChecksumType", QByteArray("MD5"));
        row("upload conflicts", R"({"uploadConflictFiles":true})", "uploadConflictFiles", true);
        row("server colour", R"({"theming":{"color":"\u00230082c9"}})", "serverColor", QStringLiteral("#0082c9"));
        // Colour names are accepted too and come back in hexadecimal form.
        row("server colour word", R"({"theming":{"color":"red"}})", "serverColor", QStringLiteral("#ff0000"));
        row("theming without colour", R"({"theming":{}})", "serverColor", QStringLiteral("invalid"));
        row("server text colour", R"({"theming":{"color-text":"\u0023ffffff"}})", "serverTextColor",
            QStringLiteral("#ffffff"));
        row("user status", R"({"user_status":{"enabled":true}})", "userStatus", true);
        // Emoji support depends on the status feature: with enabled false the answer is false
        // although supports_emoji is true.
        row("emoji needs status", R"({"user_status":{"enabled":false,"supports_emoji":true}})",
            "userStatusSupportsEmoji", false);
        row("emoji", R"({"user_status":{"enabled":true,"supports_emoji":true}})", "userStatusSupportsEmoji", true);
        row("share api off", R"({"files_sharing":{"api_enabled":false}})", "shareAPI", false);
        // Sharing counts as on unless the server says otherwise. A files_sharing section without
        // api_enabled behaves like an empty map.
        row("share api without key", R"({"files_sharing":{}})", "shareAPI", true);
        row("default permissions", R"({"files_sharing":{"default_permissions":31}})", "shareDefaultPermissions", 31);
        row("resharing", R"({"files_sharing":{"resharing":true}})", "shareResharing", true);
        row("mail password", R"({"files_sharing":{"sharebymail":{"password":{"enabled":true}}}})",
            "shareEmailPasswordEnabled", true);
        // Enforced is read by itself: it is reported as true although the row has no enabled key.
        row("mail password enforced", R"({"files_sharing":{"sharebymail":{"password":{"enforced":true}}}})",
            "shareEmailPasswordEnforced", true);
        row("public link", R"({"files_sharing":{"public":{"enabled":true}}})", "sharePublicLink", true);
        row("public link off", R"({"files_sharing":{"public":{"enabled":false}}})", "sharePublicLink", false);
        // Switching off the share API also switches off public links, even where the public
        // section enables them.
        row("public link, api off", R"({"files_sharing":{"api_enabled":false,"public":{"enabled":true}}})",
            "sharePublicLink", false);
        row("public upload", R"({"files_sharing":{"public":{"upload":true}}})", "sharePublicLinkAllowUpload", true);
        row("upload only", R"({"files_sharing":{"public":{"supports_upload_only":true}}})",
            "sharePublicLinkSupportsUploadOnly", true);
        row("ask optional password", R"({"files_sharing":{"public":{"password":{"askForOptionalPassword":true}}}})",
            "sharePublicLinkAskOptionalPassword", true);
        row("enforce password", R"({"files_sharing":{"public":{"password":{"enforced":true}}}})",
            "sharePublicLinkEnforcePassword", true);
        row("enforce expiry", R"({"files_sharing":{"public":{"expire_date":{"enforced":true}}}})",
            "sharePublicLinkEnforceExpireDate", true);
        // The number of days may arrive as a string. "7" is read as 7 here, while the internal and
        // remote rows below use plain numbers.
        row("expiry days", R"({"files_sharing":{"public":{"expire_date":{"days":"7"}}}})",
            "sharePublicLinkExpireDateDays", 7);
        row("multiple links", R"({"files_sharing":{"public":{"multiple":true}}})", "sharePublicLinkMultiple", true);
        row("internal expiry", R"({"files_sharing":{"public":{"expire_date_internal":{"enforced":true}}}})",
            "shareInternalEnforceExpireDate", true);
        row("internal days", R"({"files_sharing":{"public":{"expire_date_internal":{"days":3}}}})",
            "shareInternalExpireDateDays", 3);
        // The internal expiry settings are read only from inside the public object. The same
        // object one level higher is ignored and the default false remains.
        row("internal expiry outside public", R"({"files_sharing":{"expire_date_internal":{"enforced":true}}})",
            "shareInternalEnforceExpireDate", false);
        row("remote expiry", R"({"files_sharing":{"public":{"expire_date_remote":{"enforced":true}}}})",
            "shareRemoteEnforceExpireDate", true);
        row("remote days", R"({"files_sharing":{"public":{"expire_date_remote":{"days":5}}}})",
            "shareRemoteExpireDateDays", 5);
        // A string where an object is expected must act like a missing section, with neither a
        // crash nor a half-read value.
        row("wrong type is a default", R"({"dav":"not an object"})", "chunkingNg", false);
    }

    // Runs one row: finds the lambda by name, builds a Capabilities from the row's JSON and
    // compares the two variants.
    void testGetter()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, getter);
        QFETCH(QVariant, expected);

        const auto it = getters().find(getter);
        // A misspelt getter name fails here with that name in the message. Without the check the
        // end iterator would be dereferenced below.
        QVERIFY2(it != getters().end(), qPrintable(getter));
        const Capabilities capabilities(caps(json.constData()));
        const QVariant actual = it->second(capabilities);
        // Encryption versions are floating-point numbers, so 1.2 is compared with a tolerance.
        // That tolerance is relative: for the expected 0.0 it shrinks to nothing, and the getter
        // has to return exactly zero.
        if (expected.userType() == QMetaType::Double) {
            QVERIFY2(qFuzzyCompare(actual.toDouble(), expected.toDouble()), qPrintable(actual.toString()));
        } else {
            QCOMPARE(actual, expected);
        }
    }

    // The preferred type is named in the environment: each case runs in a child with it.
    void testUploadChecksumFallsBackToSupported_data()
    {
        QTest::addColumn<QString>("preferred");
        // The variable is set but holds no text. That differs from an unset variable, where the
        // type named by the server would be used.
        QTest::newRow("explicitly empty") << "";
        QTest::newRow("named") << "SHA3-256";
    }
    void testUploadChecksumFallsBackToSupported()
    {
        QFETCH(QString, preferred);
        // The same function serves parent and child. Without the marker variable it starts the
        // child with the preferred type and the marker set, and only passes on the verdict. The
        // marker leads the child past this branch, so it does not start a child of its own.
        if (!qEnvironmentVariableIsSet(checksumCase)) {
            QVERIFY(TestSupport::runCurrentCaseInChild({{QStringLiteral("TAMBERLY_CONTENT_CHECKSUM_TYPE"), preferred},
                {QString::fromLatin1(checksumCase), QStringLiteral("1")}}));
            return;
        }
        // The empty override also sets aside the server's own preference: MD5 is ignored and the
        // first supported type, Adler32, is used.
        if (preferred.isEmpty()) {
            // An explicitly empty preferred type leaves the choice to the supported list.
            QCOMPARE(
                Capabilities(caps(R"({"checksums":{"preferredUploadType":"MD5","supportedTypes":["Adler32","SHA1"]}})"))
                    .uploadChecksumType(),
                QByteArray("Adler32"));
            // With the override empty and no supported list, the result is empty and not the usual
            // default SHA1.
            QCOMPARE(Capabilities(caps(R"({"checksums":{}})")).uploadChecksumType(), QByteArray());
            return;
        }
        // A named type in the environment wins over the server: SHA3-256 is returned although the
        // JSON prefers MD5.
        QCOMPARE(Capabilities(caps(R"({"checksums":{"preferredUploadType":"MD5"}})")).uploadChecksumType(),
            preferred.toUtf8());
    }

    // The overrides are read once per process, so each case runs in a child
    // process of this test with the variables set.
    void testEnvironmentOverrides_data()
    {
        // The first three columns are the child's input, the last two the answers it must give for
        // chunkingNg and uploadConflictFiles.
        QTest::addColumn<QByteArray>("chunkingEnv");
        QTest::addColumn<QByteArray>("conflictEnv");
        QTest::addColumn<QByteArray>("caps");
        QTest::addColumn<bool>("chunking");
        QTest::addColumn<bool>("conflicts");
        const QByteArray on = R"({"dav":{"chunking":"1.0"},"uploadConflictFiles":true})";
        const QByteArray off = R"({"dav":{"chunking":"0.9"},"uploadConflictFiles":false})";
        // The first two rows set the switches opposite to the server's values, so a passing row
        // proves that the environment won.
        QTest::newRow("0 against the server") << QByteArray("0") << QByteArray("0") << on << false << false;
        QTest::newRow("1 against the server") << QByteArray("1") << QByteArray("1") << off << true << true;
        // "yes" is no valid value for the chunking switch and the conflict switch is empty, so
        // both fall back to the server, which has both on.
        QTest::newRow("other words: the server decides") << QByteArray("yes") << QByteArray() << on << true << true;
        // The two switches treat unknown words differently. "yes" leaves chunking to the server,
        // but "abc" turns conflict uploads off although the server enables them.
        QTest::newRow("non-numeric conflict switch is off")
            << QByteArray("yes") << QByteArray("abc") << on << true << false;
    }

    void testEnvironmentOverrides()
    {
        QFETCH(QByteArray, chunkingEnv);
        QFETCH(QByteArray, conflictEnv);
        QFETCH(QByteArray, caps);
        QFETCH(bool, chunking);
        QFETCH(bool, conflicts);

        // Starts from the full system environment so that the child still finds its libraries and
        // settings; only the four variables below are added or replaced.
        auto env = QProcessEnvironment::systemEnvironment();
        // This variable does two jobs: its presence keeps the child from clearing the overrides at
        // startup, and its value is the JSON to be checked.
        env.insert(QStringLiteral("DRAVIK_CAPABILITIES_CHILD"), QString::fromLatin1(caps));
        // Packs both expected answers into two digits, chunking first. False and true become "01",
        // which childChecksOverrides takes apart by position.
        env.insert(QStringLiteral("DRAVIK_EXPECT"), QStringLiteral("%1%2").arg(int(chunking)).arg(int(conflicts)));
        env.insert(QStringLiteral("TAMBERLY_CHUNKING_NG"), QString::fromLatin1(chunkingEnv));
        env.insert(QStringLiteral("TAMBERLY_UPLOAD_CONFLICT_FILES"), QString::fromLatin1(conflictEnv));
        QProcess child;
        child.setProcessEnvironment(env);
        // Runs this same executable again, limited to the one function that holds the checks.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("childChecksOverrides")});
        // False if the child can't be started or takes longer than 60 seconds. The test then
        // returns early, and the QProcess destructor ends a child that is still running.
        QVERIFY(child.waitForFinished(60000));
        // A Qt Test program exits with a non-zero code when checks fail. The child's output
        // becomes the failure message, since its own comparison is not otherwise visible.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

    // The child's half of testEnvironmentOverrides. Being a private slot, it also runs in a normal
    // pass over the tests, where the variable is not set and it has to leave without checking
    // anything.
    void childChecksOverrides()
    {
        const auto caps = qgetenv("DRAVIK_CAPABILITIES_CHILD");
        if (caps.isEmpty()) {
            return; // only meaningful in the child process
        }
        // The local variable hides the caps() helper, so the conversion is written out here.
        const Capabilities capabilities(QJsonDocument::fromJson(caps).toVariant().toMap());
        const auto expected = qgetenv("DRAVIK_EXPECT");
        // Digit 0 is the chunking answer and digit 1 the conflict answer, in the order the parent
        // wrote them.
        QCOMPARE(capabilities.chunkingNg(), expected.at(0) == '1');
        QCOMPARE(capabilities.uploadConflictFiles(), expected.at(1) == '1');
    }

    void testDirectEditors()
    {
        QMimeDatabase db;
        const auto text = db.mimeTypeForName(QStringLiteral("text/plain"));
        const auto markdown = db.mimeTypeForName(QStringLiteral("text/markdown"));

        // The editors are declared before the Capabilities objects that receive their addresses,
        // so they are destroyed after them and the pointers stay valid throughout the test.
        DirectEditor first(QStringLiteral("one"), QStringLiteral("One"));
        first.addMimetype("text/plain");
        DirectEditor second(QStringLiteral("two"), QStringLiteral("Two"));
        second.addMimetype("text/plain");
        second.addOptionalMimetype("text/markdown");

        Capabilities capabilities(caps("{}"));
        // A null editor must not disturb the lookups below, which would otherwise meet it ahead of
        // the two real ones.
        capabilities.addDirectEditor(nullptr);
        capabilities.addDirectEditor(&first);
        capabilities.addDirectEditor(&second);

        // Both editors handle text/plain, and the one added first is returned. Changing the order
        // of the calls above would change the answer.
        QCOMPARE(capabilities.getDirectEditorForMimetype(text), &first);
        // An optional type does not count in the normal lookup. Nor does the lookup follow MIME
        // inheritance: text/markdown is a subtype of text/plain, yet the text/plain editors are
        // not offered. The second editor is found only through the optional lookup on the next
        // line.
        QCOMPARE(capabilities.getDirectEditorForMimetype(markdown), nullptr);
        QCOMPARE(capabilities.getDirectEditorForOptionalMimetype(markdown), &second);

        // Copies share the editor list; a value made from a map starts without editors.
        const Capabilities copy = capabilities;
        QCOMPARE(copy.getDirectEditorForMimetype(text), &first);
        QCOMPARE(Capabilities(caps("{}")).getDirectEditorForMimetype(text), nullptr);
    }
};

// A QCoreApplication is enough for these tests and no display is needed. It must exist before
// testEnvironmentOverrides asks for the path of the executable.
QTEST_GUILESS_MAIN(TestCapabilities)
#include "testcapabilities.moc"
