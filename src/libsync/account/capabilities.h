/*
 * Wraps the server's announced feature map in a value type whose accessors turn its entries into
 * typed answers. The map arrives once, through the constructor. Direct editors are kept apart from
 * it: they are added one at a time with addDirectEditor() and found again by MIME type. Push
 * notification kinds form a flag set, so one value can name several.
 */
#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QColor>
#include <QFlags>
#include <QList>
#include <QMimeType>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace TBK {

class DirectEditor;

// The values are distinct bits so that kinds can be combined: Files | Notifications is 1 | 4 = 5.
enum class PushNotificationType {
    None = 0,
    Files = 1,
    Activities = 2,
    Notifications = 4,
};
// An enum class has no operator| of its own. This pair of macros supplies the QFlags type and the
// operator that yields it.
Q_DECLARE_FLAGS(PushNotificationTypes, PushNotificationType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PushNotificationTypes)

/// The server's announced features. Every accessor reads the map at call time;
/// nothing is cached, so a value answers the same questions for its whole life.
class VEDURAZER_EXPORT Capabilities
{
public:
    // Explicit, so that a plain QVariantMap does not turn into a Capabilities by accident.
    explicit Capabilities(const QVariantMap &capabilities);

    bool isValid() const;

    PushNotificationTypes availablePushNotifications() const;
    QUrl pushNotificationsWebSocketUrl() const;

    bool bulkUpload() const;
    bool chunkingNg() const;
    bool chunkingParallelUploadDisabled() const;
    QList<int> httpErrorCodesThatResetFailingChunkedUploads() const;
    QString invalidFilenameRegex() const;
    QStringList blacklistedFiles() const;
    bool privateLinkPropertyAvailable() const;
    bool filesLockAvailable() const;
    bool filesLockTypeAvailable() const;

    bool clientSideEncryptionAvailable() const;
    double clientSideEncryptionVersion() const;

    bool groupFoldersAvailable() const;
    bool hasActivities() const;
    bool notificationsAvailable() const;
    bool isClientStatusReportingEnabled() const;

    QByteArray preferredUploadChecksumType() const;
    QList<QByteArray> supportedChecksumTypes() const;
    QByteArray uploadChecksumType() const;
    bool uploadConflictFiles() const;

    QColor serverColor() const;
    QColor serverTextColor() const;

    bool userStatus() const;
    bool userStatusSupportsEmoji() const;

    bool shareAPI() const;
    int shareDefaultPermissions() const;
    bool shareResharing() const;
    bool shareEmailPasswordEnabled() const;
    bool shareEmailPasswordEnforced() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkAskOptionalPassword() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool sharePublicLinkMultiple() const;
    bool shareInternalEnforceExpireDate() const;
    int shareInternalExpireDateDays() const;
    bool shareRemoteEnforceExpireDate() const;
    int shareRemoteExpireDateDays() const;

    void addDirectEditor(DirectEditor *directEditor);
    DirectEditor *getDirectEditorForMimetype(const QMimeType &mimeType) const;
    DirectEditor *getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const;

private:
    QVariantMap serverThemingMap() const;

    QVariantMap _capabilities;
    // Plain pointers: a copied Capabilities refers to the same editors as the original, and an
    // editor has to outlive the copies that may still return it.
    QList<DirectEditor *> _directEditors;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::PushNotificationTypes)
