#pragma once

#include <QString>

namespace TBK {

// What the desktop shows as the body of a notification. Notification services that
// announce "body-markup" read the body as a small subset of HTML, so a file name or a
// server's text holding "<a href=…>" or "<img src=…>" would turn into a link or fetch an
// image; for them the body is escaped. Services without markup and Qt's own tray balloon
// (used only where no notification service exists) show the text as it is.
class NotificationBody
{
public:
    enum class Format { Plain, Markup };

    static QString text(const QString &body, Format format);

    // The format the notification service reads: what it announced, and Markup until it
    // has answered (or when it did not), so that nothing is ever shown unescaped to a
    // markup reader. Qt's own balloon takes Plain, whatever this says.
    static Format currentFormat();
    // Whether the service has answered (or no question was needed).
    static bool formatKnown();

    // Asks the notification service for its capabilities again (without waiting); the
    // answer is kept for currentFormat. Called when the tray is set up.
    static void refresh();

    // For tests: forget what is known, as at start.
    static void resetForTesting();
};

} // namespace TBK
