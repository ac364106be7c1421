// Where the tray window and the notification windows open: beside the panel that holds
// the tray, fully on screen.
#include "config/configfile.h"
#include "systray.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickWindow>
#include <QScreen>

Q_DECLARE_LOGGING_CATEGORY(lcSystray)

namespace TBK {

namespace {
// Gap in pixels between the tray window and the edges of the available area.
constexpr int windowMargin = 4;

// `screenAt` gives null when the pointer lies on no screen, hence the primary one. That can be
// null too when no screen is connected, so callers check before they read from it.
QScreen *screenUnderCursor()
{
    if (auto *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

// A notification placed in a corner of `area` (rather than beside the tray icon) acts as
// if the panel ran along that corner's top or bottom edge with the icon in the corner.
void placeInCorner(
    Systray::NotificationPosition position, const QRect &area, Systray::TaskBarPosition &edge, QPoint &trayIconCenter)
{
    using Position = Systray::NotificationPosition;
    // Default leaves the edge and the icon's centre as the caller found them, so the notification
    // stays beside the real tray icon.
    if (position == Position::Default)
        return;
    const bool top = position == Position::TopLeft || position == Position::TopRight;
    const bool left = position == Position::TopLeft || position == Position::BottomLeft;
    edge = top ? Systray::TaskBarPosition::Top : Systray::TaskBarPosition::Bottom;
    trayIconCenter = {left ? 0 : area.width(), top ? 0 : area.height()};
}
} // namespace

// On a 1920x1080 screen with 1920x1040 available, the bottom strip is 1079 - 1039 = 40 and the
// others are 0, so the answer is Bottom. Equal strips are settled in the order Bottom, Top, Left,
// Right, and the nearest-edge fallback below uses the same order.
Systray::TaskBarPosition Systray::taskbarOrientation(const ScreenInfo &screen)
{
    // The panel takes its space off one edge of the screen: the widest strip wins.
    const QRect &f = screen.full;
    const QRect &a = screen.available;
    const int bottom = f.bottom() - a.bottom();
    const int left = a.left() - f.left();
    const int top = a.top() - f.top();
    const int right = f.right() - a.right();
    const int widest = std::max({bottom, left, top, right});
    if (widest > 0) {
        if (bottom == widest)
            return TaskBarPosition::Bottom;
        if (top == widest)
            return TaskBarPosition::Top;
        if (left == widest)
            return TaskBarPosition::Left;
        return TaskBarPosition::Right;
    }
    // A panel that reserves no space (auto-hiding, or no window manager to reserve it):
    // the edge nearest to the tray icon, or to the pointer that just clicked it when the
    // host does not tell where the icon is.
    const QPoint c = screen.trayIconCenter;
    // With the icon at (1900, 1070) on a 1920x1080 screen, the bottom is 9 away and the right 19,
    // so Bottom is chosen.
    const int toBottom = f.bottom() - c.y();
    const int toLeft = c.x() - f.left();
    const int toTop = c.y() - f.top();
    const int toRight = f.right() - c.x();
    const int nearest = std::min({toBottom, toLeft, toTop, toRight});
    if (toBottom == nearest)
        return TaskBarPosition::Bottom;
    if (toTop == nearest)
        return TaskBarPosition::Top;
    if (toLeft == nearest)
        return TaskBarPosition::Left;
    return TaskBarPosition::Right;
}

// Shifts the rectangle by one step per axis and keeps its size. The margin counts only for a side
// that sticks out; a rectangle inside `full` but closer to its edge than `margin` stays put. For
// example, x 1800 and width 400 against a right edge of 1919 with margin 4 give dx = 1919 - 2200 -
// 4 = -285, so the rectangle spans 1515 to 1915. It has to fit into `full` with its margins, since
// the shifted result is not checked again.
QRect Systray::moveInsideScreen(const QRect &rect, const QRect &full, int margin)
{
    // A rectangle's right and bottom edges here are its left and top plus its size.
    const QPoint p = rect.topLeft();
    const QPoint q = rect.topLeft() + QPoint(rect.width(), rect.height());
    int dx = 0;
    int dy = 0;
    if (p.x() < full.left())
        dx = full.left() - p.x() + margin;
    else if (q.x() > full.right())
        dx = full.right() - q.x() - margin;
    if (p.y() < full.top())
        dy = full.top() - p.y() + margin;
    else if (q.y() > full.bottom())
        dy = full.bottom() - q.y() - margin;
    return rect.translated(dx, dy);
}

// The point where the tray window touches the panel: one coordinate comes from the panel's edge of
// the available area, moved inwards by `windowMargin`, the other from the icon. With a bottom
// panel, an available bottom of 1039 and the icon at (1800, 1060), it is (1800, 1035).
QPoint Systray::computeWindowReferencePoint(const ScreenInfo &screen)
{
    const QPoint c = screen.trayIconCenter;
    const QRect &a = screen.available;
    const TaskBarPosition edge = taskbarOrientation(screen);
    qCDebug(lcSystray) << "screenRect:" << a << "taskbarScreenEdge:" << edge << "trayIconCenter:" << c;
    switch (edge) {
    case TaskBarPosition::Bottom:
        return {c.x(), a.bottom() - windowMargin};
    case TaskBarPosition::Left:
        return {a.left() + windowMargin, c.y()};
    case TaskBarPosition::Top:
        return {c.x(), a.top() + windowMargin};
    case TaskBarPosition::Right:
        return {a.right() - windowMargin, c.y()};
    }
    // The cases cover the whole enum and return; a new edge needs its own case, as reaching this
    // point is undefined behaviour.
    Q_UNREACHABLE();
}

// Grows the window away from the panel, starting at the reference point. From (1800, 1035), a
// 400x600 window above a bottom panel starts at (1600, 435); its right side at 2000 passes 1919,
// so it is moved to (1515, 435).
QPoint Systray::computeWindowPosition(const ScreenInfo &screen, int width, int height)
{
    const QPoint r = computeWindowReferencePoint(screen);
    const TaskBarPosition edge = taskbarOrientation(screen);
    const int halfWidth = width / 2;
    QPoint p;
    switch (edge) {
    case TaskBarPosition::Bottom:
        p = {r.x() - halfWidth, r.y() - height};
        break;
    case TaskBarPosition::Left:
        // Beside a left or right panel the window hangs down from the icon's height; an icon near
        // the bottom relies on the shift below to lift the window back into view.
        p = r;
        break;
    case TaskBarPosition::Top:
        p = {r.x() - halfWidth, r.y()};
        break;
    case TaskBarPosition::Right:
        p = {r.x() - width, r.y()};
        break;
    }
    const QRect reference(p, QSize(width, height));
    // Kept off every panel, not only the one it opens from.
    const QRect adjusted = moveInsideScreen(reference, screen.available, windowMargin);
    qCDebug(lcSystray) << "taskbarScreenEdge:" << edge << "screenRect:" << screen.available << "windowRect (reference)"
                       << reference << "windowRect (adjusted)" << adjusted;
    return adjusted.topLeft();
}

// The corner or edge point of a notification. Unlike for the tray window, the icon's exact place
// does not matter, only the half of the area it lies in. With 1920x1040 available, a bottom panel,
// spacing 20 and the icon at (1800, 1060), the point is (1899, 1019).
QPoint Systray::computeNotificationReferencePoint(const ScreenInfo &screen, int spacing, NotificationPosition position)
{
    const QRect &a = screen.available;
    QPoint c = screen.trayIconCenter;
    TaskBarPosition edge = taskbarOrientation(screen);
    placeInCorner(position, a, edge, c);
    qCDebug(lcSystray) << "screenRect:" << a << "taskbarScreenEdge:" << edge << "trayIconCenter:" << c;
    const QPoint k = a.center();
    const int x = c.x() < k.x() ? a.left() + spacing : a.right() - spacing;
    const int y = c.y() < k.y() ? a.top() + spacing : a.bottom() - spacing;
    switch (edge) {
    case TaskBarPosition::Bottom:
        return {x, a.bottom() - spacing};
    case TaskBarPosition::Top:
        return {x, a.top() + spacing};
    case TaskBarPosition::Left:
        return {a.left() + spacing, y};
    case TaskBarPosition::Right:
        return {a.right() - spacing, y};
    }
    Q_UNREACHABLE();
}

// Turns the reference point into the top left corner, choosing the side to grow to by the icon's
// half of the screen. A 300x100 notification at the reference point (1899, 1019) goes to (1599,
// 919). Both functions have to use the same `position` and `spacing`, or the corner and the
// direction of growth would not match.
QPoint Systray::computeNotificationPosition(
    const ScreenInfo &screen, int width, int height, int spacing, NotificationPosition position)
{
    const QPoint r = computeNotificationReferencePoint(screen, spacing, position);
    const QRect &f = screen.full;
    QPoint c = screen.trayIconCenter;
    TaskBarPosition edge = taskbarOrientation(screen);
    placeInCorner(position, f, edge, c);
    const QPoint k = f.center();
    QPoint p;
    switch (edge) {
    case TaskBarPosition::Bottom:
        p = c.x() < k.x() ? QPoint(r.x(), r.y() - height) : QPoint(r.x() - width, r.y() - height);
        break;
    case TaskBarPosition::Left:
        p = c.y() < k.y() ? r : QPoint(r.x(), r.y() - height);
        break;
    case TaskBarPosition::Top:
        p = c.x() < k.x() ? r : QPoint(r.x() - width, r.y());
        break;
    case TaskBarPosition::Right:
        p = c.y() < k.y() ? QPoint(r.x() - width, r.y()) : QPoint(r.x() - width, r.y() - height);
        break;
    }
    const QRect reference(p, QSize(width, height));
    // Checked against the whole screen, not the available area: the reference point already keeps
    // the notification off the panel's edge.
    const QRect adjusted = moveInsideScreen(reference, f, spacing);
    qCDebug(lcSystray) << "taskbarScreenEdge:" << edge << "screenRect:" << f << "windowRect (reference)" << reference
                       << "windowRect (adjusted)" << adjusted << "referencePoint" << r;
    return adjusted.topLeft();
}

Systray::ScreenInfo Systray::currentScreenInfo() const
{
    ScreenInfo info;
    QScreen *screen = screenUnderCursor();
    // Without a screen both rectangles stay default-constructed, that is, empty.
    if (screen) {
        info.full = screen->geometry();
        info.available = screen->availableGeometry();
    }
    info.trayIconGeometry = geometry();
    info.trayIconCenter = info.trayIconGeometry.isValid() ? info.trayIconGeometry.center() : QCursor::pos(screen);
    return info;
}

// The window needs its final size before this call, since the position is computed from its width
// and height. Screen and position both follow the cursor's screen.
void Systray::positionWindowAtTray(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    window->setScreen(screenUnderCursor());
    window->setPosition(computeWindowPosition(window->width(), window->height()));
}

void Systray::positionWindowAtScreenCenter(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    QScreen *screen = screenUnderCursor();
    window->setScreen(screen);
    // Centred in the area without the panel: with 1920x1040 available the centre is (959, 519), so
    // a 400x300 window goes to (759, 369).
    if (screen)
        window->setPosition(screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
}

void Systray::positionNotificationWindow(QQuickWindow *window) const
{
    if (!window || !placesWindows())
        return;
    window->setScreen(screenUnderCursor());
    int spacing = 20;
    NotificationPosition position = NotificationPosition::Default;
    // Without the icon's geometry there is nothing to sit beside. GNOME gets the top right corner
    // with no gap, other desktops the middle of the screen. The variable may list several names,
    // such as "ubuntu:GNOME", hence the search for a part of it.
    if (!geometry().isValid()) {
        if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"))) {
            spacing = 0;
            position = NotificationPosition::TopRight;
        } else {
            positionWindowAtScreenCenter(window);
            return;
        }
    }
    window->setPosition(
        computeNotificationPosition(currentScreenInfo(), window->width(), window->height(), spacing, position));
}

} // namespace TBK
