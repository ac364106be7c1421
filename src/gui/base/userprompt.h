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

    /// Whether a box's answer, as open() or dispatchRequest() give it, is a click on the
    /// button at `button`.
    static bool clicked(const QVariant &answer, int button);
    /// Shows a modal box and returns the index of the clicked button, -1 when none.
    static int ask(const Request &request, QWidget *parent = nullptr);
    /// Any request, answered as the handler or the window answers it (invalid when
    /// cancelled): for inputs whose request needs more than `getText` offers.
    static QVariant dispatchRequest(const Request &request, QWidget *parent = nullptr);
    /// Opens the box or text input of `request` window-modal and returns at once, without
    /// a nested event loop. `done` gets the answer, as dispatchRequest() gives it, from the
    /// event loop once the window closed; never after `context` has gone. The window deletes
    /// itself when closed and is returned, so that its owner can end it early; null when a
    /// test's handler answered (it is asked at once) or the kind opens no window here.
    /// Boxes and text inputs only: a file choice or preformatted text is answered with nothing.
    static QDialog *open(const Request &request, QObject *context, std::function<void(const QVariant &)> done,
        QWidget *parent = nullptr);
    /// Shows a modal box with one OK button; `text` is plain text unless `textFormat`
    /// says otherwise.
    static void tell(Kind kind, const QString &title, const QString &text, QWidget *parent = nullptr,
        Qt::TextFormat textFormat = Qt::PlainText);
    /// Shows a box with one OK button and returns at once: for news that comes in the
    /// background (a reply of the server) and needs no answer. `text` is plain text.
    static void notify(Kind kind, const QString &title, const QString &text);
    /// Shows the box of `request` with one OK button, without parent and without blocking
    /// any window, raises and activates it, and returns at once.
    static void show(const Request &request);
    /// Asks for a text; empty and *ok false when cancelled.
    static QString getText(const QString &title, const QString &label, const QString &defaultValue, bool *ok = nullptr,
        QWidget *parent = nullptr);
    static QString getOpenFileName(
        const QString &title, const QString &folder, const QString &filter, QWidget *parent = nullptr);
    /// Asks for a secret (hidden input); empty and *ok false when cancelled.
    static QString getSecret(const QString &title, const QString &label, bool *ok = nullptr, QWidget *parent = nullptr);
    static QString getSaveFileName(
        const QString &title, const QString &folder, const QString &filter, QWidget *parent = nullptr);
    static QString getExistingDirectory(const QString &title, const QString &folder, QWidget *parent = nullptr);

    /// Tests: every request goes to `handler` instead of a window; an empty handler
    /// restores the real windows.
    static void setHandler(Handler handler);

private:
    static QVariant dispatch(const Request &request, QWidget *parent);
};

} // namespace TBK
