#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace TBK {

/**
 * For tests that start the program as a process: writes what the program shows, each
 * time its windows change, to the JSON file named by DRAVIK_WINDOW_REPORT. One entry per
 * visible top-level window: its title, geometry, whether the window system exposed it
 * and whether it is the active window, its modality and whether it stays on top, the
 * widget style it is drawn in,
 * the widget that has (or would get) the keyboard focus, its text fields, choices (a
 * combo box's current text), buttons (with
 * their roles in a message box), named
 * labels (whether their markup is drawn, their style sheet), the rows of its named item
 * views (and every row shown, with its text, in a tree's open branches), a menu's entries, and
 * the widgets that do not fit the window
 * (outside it, or a wrapped text cut short); for a
 * Qt Quick window, its visible named items with their texts and places.
 *
 * Texts typed into fields are never written. Without the variable nothing is made.
 * Written at most every 100 ms, through a temporary file, so a reader never sees half.
 * GUI thread only.
 */
class WindowReport : public QObject
{
    Q_OBJECT
public:
    static const char environmentVariable[];

    /// Starts reporting when the environment asks for it; the report lives with `parent`.
    static void installIfRequested(QObject *parent);

    /// The report as it would be written now.
    static QByteArray snapshot();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WindowReport(const QString &path, QObject *parent);
    void frameShown();
    void write();

    QString _path;
    QByteArray _lastWritten;
    QTimer _debounce;
};

} // namespace TBK
