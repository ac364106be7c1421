#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <Qt>

#include <functional>

class QDialog;
class QObject;
class QWidget;

namespace TBK {

/**
 * The one way the GUI asks the user something: message boxes, text input and file
 * choices. A test installs a handler that answers every request, so no test ever
 * waits on a modal box.
 */
class UserPrompt
{
public:
    enum class Kind {
        Information,
        Warning,
        Critical,
        Question,
        TextInput,
        OpenFile,
        ExistingFolder,
        SecretInput, ///< text input whose characters are not shown
        SaveFile,
    };

    /// What a button of a box stands for (its place in the box and the platform's look).
    enum class ButtonRole {
        Action,
        Accept,
        Reject,
        Destructive,
        Yes,
        No,
    };

    struct Request
    {
        Kind kind = Kind::Information;
        QString title;
        /// The box's text, or the label of an input; plain text unless `textFormat` says
        /// otherwise.
        QString text;
        /// A box's informative text, below its text; in the same format as `text`.
        QString informativeText;
        /// Qt::RichText only for the program's own markup, in which every part that came
        /// from a server or a file name is escaped; its links open only when http(s).
        Qt::TextFormat textFormat = Qt::PlainText;
        /// Button texts of a box, in order; empty for a single OK button.
        QStringList buttons;
        /// Index into `buttons` of the button that stands for closing the box.
        int escapeButton = -1;
        /// Index into `buttons` of the button Enter presses; none: the first in the
        /// desktop's order of the buttons' roles.
        int defaultButton = -1;
        /// The roles of `buttons`, in order; a button without one has the action role.
        QList<ButtonRole> buttonRoles;
        /// Index into `buttons` of the button that removes the user's files or settings, in
        /// a question that can: only a click on it answers with it. Enter, Space and Escape
        /// answer with `escapeButton`, the one that keeps them, whatever `defaultButton` says.
        int deletingButton = -1;
        /// The box stays above other windows (a question a run waits for).
        bool staysOnTop = false;
        QString defaultValue; ///< text or secret input, or the folder a file choice starts in
        QString filter; ///< file choice
        /// Text input: the answer is a secret (a password), hidden as it is typed.
        bool secret = false;
        /// A box of plain text laid out as it is (a fixed-pitch font, no line wrapped), as
        /// large as its text where the screen has room: a command's help or version.
        bool preformatted = false;
    };

    /// Answers: the index of the clicked button (-1 when the box was closed without one)
    /// for boxes; the text, file or folder (invalid when cancelled) for the others.
    using Handler = std::function<QVariant(const Request &)>;

    /// Whether a box's answer, as open() gives it, is a click on the button at `button`.
    static bool clicked(const QVariant &answer, int button);
    /// Opens the window of `request` (a box, text input, file choice or preformatted text)
    /// window-modal and returns at once, without a nested event loop: it blocks `parent`'s
    /// window only, and no window without a parent.
    ///
    /// `done` gets the answer from the event loop as the window closes: the index of the
    /// clicked button (-1 when the box was closed without one) for a box; the text, file or
    /// folder for the others, invalid when cancelled. It runs once, and never after
    /// `context` has gone; whatever else the answer acts on can go while the window is open,
    /// so `done` looks it up again (by id, alias or path) rather than holding a pointer to it.
    /// A window that goes without closing (with its parent, or ended early by its owner)
    /// gives no answer: a `parent` goes with `context`, or there is none. Without `done` no
    /// `context` is needed.
    ///
    /// The window deletes itself when closed and is returned, so that its owner can end it
    /// early; null when a test's handler answered (it is asked at once, and `done` runs from
    /// the event loop, as for a window).
    static QDialog *open(const Request &request, const QObject *context, std::function<void(const QVariant &)> done,
        QWidget *parent = nullptr);
    /// A box with one OK button that tells `text` (plain text unless `textFormat` says
    /// otherwise), for open() or show().
    static Request message(
        Kind kind, const QString &title, const QString &text, Qt::TextFormat textFormat = Qt::PlainText);
    /// Shows a box with one OK button and returns at once: for news that needs no answer.
    /// Window-modal to `parent` when given; without, it blocks no window. `text` is plain
    /// text unless `textFormat` says otherwise.
    static void notify(Kind kind, const QString &title, const QString &text, QWidget *parent = nullptr,
        Qt::TextFormat textFormat = Qt::PlainText);
    /// Shows the box of `request` with one OK button, without parent and without blocking
    /// any window, raises and activates it, and returns at once.
    static void show(const Request &request);
    /// The one box that waits for its answer, in an event loop of its own: only for a
    /// question of the start that it cannot go on without, asked before any account or
    /// folder is set up, so that nothing the caller holds can go while the loop runs
    /// (timers and messages of later starts are handled meanwhile). The answer as open()
    /// gives a box's. tools/check-prompts.sh keeps the list of its callers.
    static int askAndWait(const Request &request);

    /// Tests: every request goes to `handler` instead of a window; an empty handler
    /// restores the real windows.
    static void setHandler(Handler handler);
};

} // namespace TBK
