#pragma once

// The temporary folder (TMPDIR) of one test program alone, set before main() runs
// (testenvironment.h): what the code under test leaves behind there is its own.

#include "testenvironment.h"

#include <QFile>
#include <QStringList>

namespace TestSupport {

inline const QString &privateTemporaryFolder()
{
    static const QString path = [] {
        const QString folder = programFolder() + QStringLiteral("/tmp");
        QDir().mkpath(folder);
        qputenv("TMPDIR", QFile::encodeName(folder));
        return folder;
    }();
    return path;
}

/// What the private temporary folder holds now (hidden entries too).
inline QStringList privateTemporaryEntries()
{
    return QDir(privateTemporaryFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace TestSupport

DRAVIK_TEST_ENVIRONMENT(TestSupport::privateTemporaryFolder())
