#pragma once

// The registry and Cloud Files stand-ins of a test program point at files of its own, set
// in the environment before main() runs (testenvironment.h), so a test never touches the
// user's own registrations and placeholders.

#include "testenvironment.h"

#include <QFile>

namespace TestSupport {

/// The folder of the stand-ins' files (placeholders.json, hkcu.json, hklm.json).
inline const QString &cloudFilesStateFolder()
{
    static const QString path = [] {
        const QString folder = programFolder() + QStringLiteral("/cloudfiles");
        QDir().mkpath(folder);
        qputenv("DRAVIK_CLOUDFILES_STORE", QFile::encodeName(folder + QStringLiteral("/placeholders.json")));
        qputenv("DRAVIK_REGISTRY_HKCU", QFile::encodeName(folder + QStringLiteral("/hkcu.json")));
        qputenv("DRAVIK_REGISTRY_HKLM", QFile::encodeName(folder + QStringLiteral("/hklm.json")));
        return folder;
    }();
    return path;
}

} // namespace TestSupport

DRAVIK_TEST_ENVIRONMENT(TestSupport::cloudFilesStateFolder())
