#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace VfsShellExtensions {

/// The name the shell-extensions server listens under, inside the user's private
/// socket folder (the folder, not the name, keeps users apart).
QString localServerName();

namespace Protocol {
/// A copy of `message` with the protocol version set, as compact JSON.
QByteArray buildMessage(const QVariantMap &message);
/// Whether a received message speaks this protocol's version; logs when not.
bool validateProtocolVersion(const QVariantMap &message);

inline const QString version = QStringLiteral("2.0");
inline const QString versionKey = QStringLiteral("version");
inline const QString thumbnailProviderRequestKey = QStringLiteral("thumbnailProviderRequest");
inline const QString customStateProviderRequestKey = QStringLiteral("customStateProviderRequest");
inline const QString filePathKey = QStringLiteral("filePath");
inline const QString fileSizeKey = QStringLiteral("fileSize");
inline const QString thumbnailDataKey = QStringLiteral("thumbnailData");
inline const QString customStateDataKey = QStringLiteral("customStateData");
inline const QString customStateStatesKey = QStringLiteral("states");
} // namespace Protocol

} // namespace VfsShellExtensions
