#pragma once

#include <QByteArray>
#include <QUrl>

#include <functional>

namespace TBK {

/**
 * The one way the GUI opens something outside itself: links in the browser, files and
 * folders with the desktop's default application. A test installs a handler and
 * records the calls instead.
 */
class OpenExternal
{
public:
    using Handler = std::function<bool(const QUrl &)>;

    /// True when the desktop accepted the request.
    static bool openUrl(const QUrl &url);
    static bool openLocalFile(const QString &path);

    /// Sets `name` to `value` in this program's environment, for the program itself: the
    /// programs it opens get the user's value of it, or none. The environment is written
    /// only before the first thread starts (another thread may read it at any time): call
    /// it then.
    static void setForThisProgramOnly(const char *name, const QByteArray &value);

    /// Tests: every request goes to `handler`; an empty handler restores the desktop.
    static void setHandler(Handler handler);

    /// For tests that start the program as a process: when DRAVIK_OPEN_EXTERNAL_RECORD
    /// names a file, every request is appended to it, one URL a line, and nothing is
    /// opened. Without the variable nothing changes.
    static void recordToFileIfRequested();
    static const char recordEnvironmentVariable[];
};

} // namespace TBK
