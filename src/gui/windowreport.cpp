#include "windowreport.h"

#include "config/theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QStyle>
#include <QTextDocument>
#include <QTreeView>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace TBK {

const char WindowReport::environmentVariable[] = "DRAVIK_WINDOW_REPORT";

namespace {
constexpr int writeDelayMs = 100;

QString nameOf(const QWidget *widget)
{
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

QJsonObject rectObject(const QRect &rect)
{
    return QJsonObject {{QStringLiteral("x"), rect.x()}, {QStringLiteral("y"), rect.y()},
        {QStringLiteral("width"), rect.width()}, {QStringLiteral("height"), rect.height()}};
}

// Whether the widget lies in a scrolled area, where being partly out of sight is normal.
bool insideScrollArea(const QWidget *widget, const QWidget *window)
{
    for (const QWidget *w = widget->parentWidget(); w && w != window; w = w->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea *>(w))
            return true;
    }
    return false;
}

// The height the widget needs to show all of itself at its present width; 0 when it
// does not say.
int neededHeight(const QWidget *widget)
{
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        if (label->text().isEmpty())
            return 0;
        if (label->wordWrap())
            return label->heightForWidth(label->width());
        return label->minimumSizeHint().height();
    }
    // The field inside a spin box or combo box is sized by its owner, never to its own hint.
    if (qobject_cast<const QAbstractSpinBox *>(widget->parentWidget()) ||
        qobject_cast<const QComboBox *>(widget->parentWidget()))
        return 0;
    if (qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget))
        return widget->minimumSizeHint().height();
    return 0;
}

// How far a label's text stands out from what lies behind it: the contrast ratio of the
// two colours (1 to 21), the text's own transparency laid over its background. A style
// sheet's colours are not in the palette: 0 for such a label, which says nothing.
double textContrast(const QLabel *label)
{
    if (!label->styleSheet().isEmpty())
        return 0;
    const double ratio = Theme::contrastRatio(
        label->palette().color(label->foregroundRole()), label->palette().color(label->backgroundRole()));
    // Rounded down: a report of 4.5 is never a text that misses 4.5.
    return std::floor(ratio * 10) / 10;
}

// The visible widgets of `window` that the user cannot see whole: outside the window,
// or shorter than their contents need.
QJsonArray cutWidgets(QWidget *window)
{
    QJsonArray cut;
    const QRect windowRect = window->rect();
    const auto children = window->findChildren<QWidget *>();
    for (QWidget *widget : children) {
        if (!widget->isVisibleTo(window) || widget->window() != window || insideScrollArea(widget, window))
            continue;
        const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const int needed = neededHeight(widget);
        const bool outside = !rect.isEmpty() && !windowRect.contains(rect);
        const bool tooShort = needed > 0 && widget->height() < needed;
        if (outside || tooShort) {
            QJsonObject entry = rectObject(rect);
            entry.insert(QStringLiteral("name"), nameOf(widget));
            entry.insert(QStringLiteral("neededHeight"), needed);
            cut.append(entry);
        }
    }
    return cut;
}

QString buttonRoleName(QMessageBox::ButtonRole role)
{
    switch (role) {
    case QMessageBox::AcceptRole:
        return QStringLiteral("accept");
    case QMessageBox::RejectRole:
        return QStringLiteral("reject");
    case QMessageBox::DestructiveRole:
        return QStringLiteral("destructive");
    case QMessageBox::ActionRole:
        return QStringLiteral("action");
    case QMessageBox::YesRole:
        return QStringLiteral("yes");
    case QMessageBox::NoRole:
        return QStringLiteral("no");
    default:
        return QStringLiteral("other");
    }
}

QString modalityName(Qt::WindowModality modality)
{
    switch (modality) {
    case Qt::WindowModal:
        return QStringLiteral("window");
    case Qt::ApplicationModal:
        return QStringLiteral("application");
    case Qt::NonModal:
        break;
    }
    return QStringLiteral("none");
}

// The rows of a view the user can see, at every depth of a tree's open branches, with their
// texts; their places as the viewport has them.
void windowreportShownRows(const QAbstractItemView *view, const QModelIndex &parent, QJsonArray *rows)
{
    const auto *tree = qobject_cast<const QTreeView *>(view);
    for (int row = 0; row < view->model()->rowCount(parent); ++row) {
        const QModelIndex index = view->model()->index(row, 0, parent);
        const QRect rect = view->visualRect(index);
        if (view->viewport()->rect().intersects(rect)) {
            rows->append(QJsonObject {{QStringLiteral("text"), index.data().toString()},
                {QStringLiteral("geometry"),
                    rectObject(QRect(view->viewport()->mapTo(view->window(), rect.topLeft()), rect.size()))}});
        }
        if (tree && tree->isExpanded(index))
            windowreportShownRows(view, index, rows);
    }
}

// A dialog owned by a window is a window of its own: its widgets are reported there only.
QJsonObject widgetWindow(QWidget *window)
{
    QJsonObject object;
    object.insert(QStringLiteral("class"), QString::fromLatin1(window->metaObject()->className()));
    object.insert(QStringLiteral("objectName"), window->objectName());
    // The style its widgets are drawn in (a style sheet only changes parts of it).
    object.insert(QStringLiteral("style"), QApplication::style()->objectName());
    if (QWidget *focus = window->focusWidget()) {
        QJsonObject focusObject {{QStringLiteral("name"), nameOf(focus)},
            {QStringLiteral("class"), QString::fromLatin1(focus->metaObject()->className())},
            {QStringLiteral("enabled"), focus->isEnabled()}, {QStringLiteral("visible"), focus->isVisibleTo(window)}};
        if (const auto *edit = qobject_cast<const QLineEdit *>(focus))
            focusObject.insert(QStringLiteral("readOnly"), edit->isReadOnly());
        object.insert(QStringLiteral("focus"), focusObject);
    }
    QJsonArray inputs;
    for (const QLineEdit *edit : window->findChildren<QLineEdit *>()) {
        if (!edit->isVisibleTo(window) || edit->window() != window)
            continue;
        // What was typed stays out: only whether it is empty.
        inputs.append(
            QJsonObject {{QStringLiteral("name"), nameOf(edit)}, {QStringLiteral("enabled"), edit->isEnabled()},
                {QStringLiteral("readOnly"), edit->isReadOnly()}, {QStringLiteral("empty"), edit->text().isEmpty()},
                {QStringLiteral("geometry"), rectObject(QRect(edit->mapTo(window, QPoint(0, 0)), edit->size()))}});
    }
    object.insert(QStringLiteral("inputs"), inputs);
    QJsonArray choices;
    for (const QComboBox *combo : window->findChildren<QComboBox *>()) {
        if (!combo->isVisibleTo(window) || combo->window() != window || combo->isEditable())
            continue;
        choices.append(QJsonObject {{QStringLiteral("name"), nameOf(combo)},
            {QStringLiteral("text"), combo->currentText()}, {QStringLiteral("enabled"), combo->isEnabled()},
            {QStringLiteral("geometry"), rectObject(QRect(combo->mapTo(window, QPoint(0, 0)), combo->size()))}});
    }
    object.insert(QStringLiteral("choices"), choices);
    QJsonArray buttons;
    const auto *box = qobject_cast<const QMessageBox *>(window);
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisibleTo(window) || button->window() != window || button->text().isEmpty())
            continue;
        QJsonObject entry {{QStringLiteral("text"), button->text()}, {QStringLiteral("enabled"), button->isEnabled()},
            {QStringLiteral("geometry"), rectObject(QRect(button->mapTo(window, QPoint(0, 0)), button->size()))}};
        // What a box's button stands for: where it goes and what closing the box means.
        if (box)
            entry.insert(QStringLiteral("role"), buttonRoleName(box->buttonRole(button)));
        buttons.append(entry);
    }
    object.insert(QStringLiteral("buttons"), buttons);
    // A menu's entries, where a click reaches them.
    if (const auto *menu = qobject_cast<const QMenu *>(window)) {
        QJsonArray actions;
        for (QAction *action : menu->actions()) {
            if (!action->isVisible() || action->isSeparator())
                continue;
            actions.append(
                QJsonObject {{QStringLiteral("text"), action->text()}, {QStringLiteral("enabled"), action->isEnabled()},
                    {QStringLiteral("geometry"), rectObject(menu->actionGeometry(action))}});
        }
        object.insert(QStringLiteral("actions"), actions);
    }
    // Named labels: what the program tells on a page (a warning, a hint), whether they show
    // a picture, and where they are (some act as links).
    QJsonArray labels;
    for (const QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->window() != window || label->objectName().isEmpty())
            continue;
        labels.append(QJsonObject {{QStringLiteral("name"), label->objectName()},
            {QStringLiteral("text"), label->text()}, {QStringLiteral("enabled"), label->isEnabled()},
            {QStringLiteral("picture"), !label->pixmap(Qt::ReturnByValue).isNull()},
            {QStringLiteral("contrast"), textContrast(label)},
            // The look a style sheet gives it (an error's), which the contrast does not tell.
            {QStringLiteral("styleSheet"), label->styleSheet()},
            // Whether markup in the text is drawn as markup (a name from elsewhere must not be).
            {QStringLiteral("richText"),
                label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))},
            {QStringLiteral("geometry"), rectObject(QRect(label->mapTo(window, QPoint(0, 0)), label->size()))}});
    }
    object.insert(QStringLiteral("labels"), labels);
    // The top-level rows of named item views, where a click reaches them (some draw a
    // button of their own in a row).
    QJsonArray views;
    for (const QAbstractItemView *view : window->findChildren<QAbstractItemView *>()) {
        if (!view->isVisibleTo(window) || view->window() != window || view->objectName().isEmpty() || !view->model())
            continue;
        QJsonArray rows;
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QRect rect = view->visualRect(view->model()->index(row, 0, view->rootIndex()));
            rows.append(rectObject(QRect(view->viewport()->mapTo(window, rect.topLeft()), rect.size())));
        }
        QJsonArray shown;
        windowreportShownRows(view, view->rootIndex(), &shown);
        views.append(QJsonObject {{QStringLiteral("name"), view->objectName()}, {QStringLiteral("rows"), rows},
            {QStringLiteral("shownRows"), shown}});
    }
    object.insert(QStringLiteral("views"), views);
    object.insert(QStringLiteral("cut"), cutWidgets(window));
    return object;
}

bool windowreportIsTextField(const QQuickItem *item)
{
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// The named items of a Qt Quick window the user can see (menus and popups included:
// they live in the window's overlay), with their place in the window.
void windowreportAddItems(const QQuickItem *item, QJsonArray *items)
{
    if (!item->isVisible() || item->opacity() <= 0.0)
        return;
    if (!item->objectName().isEmpty() && item->width() > 0 && item->height() > 0) {
        const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        QJsonObject entry {{QStringLiteral("name"), item->objectName()}, {QStringLiteral("enabled"), item->isEnabled()},
            {QStringLiteral("geometry"), rectObject(scene.toAlignedRect())}};
        // What was typed stays out, as for widget windows.
        const QVariant text = item->property("text");
        if (text.type() == QVariant::String && !windowreportIsTextField(item))
            entry.insert(QStringLiteral("text"), text.toString());
        if (item->property("checkable").toBool())
            entry.insert(QStringLiteral("checked"), item->property("checked").toBool());
        items->append(entry);
    }
    const auto children = item->childItems();
    for (const QQuickItem *child : children)
        windowreportAddItems(child, items);
}

QJsonArray windowreportQuickItems(QQuickWindow *window)
{
    QJsonArray items;
    windowreportAddItems(window->contentItem(), &items);
    return items;
}
} // namespace

void WindowReport::installIfRequested(QObject *parent)
{
    const QString path = qEnvironmentVariable(environmentVariable);
    if (path.isEmpty())
        return;
    qCInfo(lcApplication) << "Reporting the windows shown to" << path;
    new WindowReport(path, parent);
}

WindowReport::WindowReport(const QString &path, QObject *parent)
    : QObject(parent)
    , _path(path)
{
    _debounce.setSingleShot(true);
    _debounce.setInterval(writeDelayMs);
    connect(&_debounce, &QTimer::timeout, this, &WindowReport::write);
    qApp->installEventFilter(this);
    _debounce.start();
}

QByteArray WindowReport::snapshot()
{
    QJsonArray windows;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible())
            continue;
        QJsonObject object;
        auto it = std::find_if(
            widgets.cbegin(), widgets.cend(), [window](QWidget *w) { return w->windowHandle() == window; });
        if (it != widgets.cend()) {
            object = widgetWindow(*it);
        } else {
            object.insert(QStringLiteral("class"), QString::fromLatin1(window->metaObject()->className()));
            if (auto *quick = qobject_cast<QQuickWindow *>(window))
                object.insert(QStringLiteral("items"), windowreportQuickItems(quick));
        }
        if (it != widgets.cend())
            object.insert(QStringLiteral("dark"), Theme::isDarkColor((*it)->palette().color(QPalette::Window)));
        object.insert(QStringLiteral("title"), window->title());
        object.insert(QStringLiteral("geometry"), rectObject(window->geometry()));
        object.insert(QStringLiteral("exposed"), window->isExposed());
        object.insert(QStringLiteral("active"), window->isActive());
        object.insert(QStringLiteral("modality"), modalityName(window->modality()));
        object.insert(QStringLiteral("staysOnTop"), window->flags().testFlag(Qt::WindowStaysOnTopHint));
        windows.append(object);
    }
    return QJsonDocument(windows).toJson(QJsonDocument::Indented);
}

bool WindowReport::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Expose:
    case QEvent::WindowTitleChange:
    case QEvent::EnabledChange:
    case QEvent::FocusIn:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::LayoutRequest:
    case QEvent::PaletteChange:
        // At most one write per interval, however busy the windows are.
        if ((watched->isWindowType() || watched->isWidgetType()) && !_debounce.isActive())
            _debounce.start();
        // A Qt Quick window changes inside without events of its own (a menu opens): each
        // new frame it shows is a change.
        if (auto *quick = qobject_cast<QQuickWindow *>(watched); quick && event->type() == QEvent::Show)
            connect(quick, &QQuickWindow::frameSwapped, this, &WindowReport::frameShown, Qt::UniqueConnection);
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void WindowReport::frameShown()
{
    if (!_debounce.isActive())
        _debounce.start();
}

void WindowReport::write()
{
    const QByteArray report = snapshot();
    if (report == _lastWritten)
        return;
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(report) != report.size() || !file.commit()) {
        qCWarning(lcApplication) << "Could not write the window report to" << _path << file.errorString();
        return;
    }
    _lastWritten = report;
}

} // namespace TBK
