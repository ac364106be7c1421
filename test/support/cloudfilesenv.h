#pragma once

#include <QByteArray>
#include <QString>

namespace TestSupport {

/// Points the registry and Cloud Files stand-ins at files in dir, so a test never
/// touches the user's own registrations and placeholders.
inline void isolateCloudFilesState(const QString &dir)
{
    qputenv("DRAVIK_CLOUDFILES_STORE", (dir + QStringLiteral("/placeholders.json")).toUtf8());
    qputenv("DRAVIK_REGISTRY_HKCU", (dir + QStringLiteral("/hkcu.json")).toUtf8());
    qputenv("DRAVIK_REGISTRY_HKLM", (dir + QStringLiteral("/hklm.json")).toUtf8());
}

} // namespace TestSupport
