#pragma once

#include <QString>

namespace TBK {

// What the desktop shows as the body of a balloon message. Notification servers that
// announce "body-markup" read the body as a small subset of HTML, so a file name or a
// server's text holding "<a href=…>" or "<img src=…>" would turn into a link or fetch an
// image; for them the body is escaped. Qt's own balloon (trays without a notification
// service) and servers without markup show the text as it is.
class NotificationBody
{
public:
    enum class Format { Plain, Markup };

    static QString text(const QString &body, Format format);

    // The format of the desktop's notification path: Plain while Qt draws its own
    // balloons, else what the notification service announced. Until the service has
    // answered, Markup, so that nothing is ever shown unescaped to a markup reader.
    static Format currentFormat();
    // Whether the desktop has answered (or no question was needed).
    static bool formatKnown();

    // Asks the notification service for its capabilities again (without waiting); the
    // answer is kept for currentFormat. Called when the tray icon is set up.
    static void refresh();

    // For tests: forget what is known, as at start.
    static void resetForTesting();
};

} // namespace TBK
