#include "base/userprompt.h"

#include "base/labeltext.h"
#include "utility.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace TBK {

Q_LOGGING_CATEGORY(lcUserPrompt, "pellaris.gui.userprompt", QtInfoMsg)

namespace {
UserPrompt::Handler &installedPromptHandler()
{
    static UserPrompt::Handler handler;
    return handler;
}

QMessageBox::Icon boxIcon(UserPrompt::Kind kind)
{
    switch (kind) {
    case UserPrompt::Kind::Warning:
        return QMessageBox::Warning;
    case UserPrompt::Kind::Critical:
        return QMessageBox::Critical;
    case UserPrompt::Kind::Question:
        return QMessageBox::Question;
    default:
        return QMessageBox::Information;
    }
}

// Neither the title nor a label reorders what the user reads; a label shows markup only
// when the request says it is the program's own, and opens only web links.
void prepareLabel(QLabel *label, const UserPrompt::Request &request)
{
    if (request.textFormat == Qt::RichText)
        LabelText::setRich(label, request.text);
    else
        LabelText::setPlain(label, request.text);
}

// A message box fixes its width below the screen's and wraps or cuts what is wider: a
// dialog of its own shows such text whole, with scroll bars only beyond the screen.
QVariant showPreformatted(const UserPrompt::Request &request, const QString &title, QWidget *parent)
{
    // Not on the stack: a parent window that goes meanwhile deletes it.
    const QPointer<QDialog> dialog(new QDialog(parent));
    dialog->setWindowTitle(title);
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("preformattedText"));
    label->setTextFormat(Qt::PlainText);
    label->setText(Utility::withoutBidiControls(request.text));
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(label);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.data(), &QDialog::accept);
    auto *layout = new QVBoxLayout(dialog.data());
    layout->addWidget(area);
    layout->addWidget(buttons);
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QSize room = screen ? screen->availableGeometry().size() * 9 / 10 : label->sizeHint();
    const QSize chrome = layout->sizeHint() - area->sizeHint();
    area->setMinimumSize(label->sizeHint().boundedTo(room - chrome));
    dialog->exec();
    delete dialog.data();
    return 0;
}

QMessageBox::ButtonRole boxRole(UserPrompt::ButtonRole role)
{
    switch (role) {
    case UserPrompt::ButtonRole::Accept:
        return QMessageBox::AcceptRole;
    case UserPrompt::ButtonRole::Reject:
        return QMessageBox::RejectRole;
    case UserPrompt::ButtonRole::Destructive:
        return QMessageBox::DestructiveRole;
    case UserPrompt::ButtonRole::Yes:
        return QMessageBox::YesRole;
    case UserPrompt::ButtonRole::No:
        return QMessageBox::NoRole;
    case UserPrompt::ButtonRole::Action:
        break;
    }
    return QMessageBox::ActionRole;
}

bool isInput(UserPrompt::Kind kind)
{
    return kind == UserPrompt::Kind::TextInput || kind == UserPrompt::Kind::SecretInput;
}

bool isBox(UserPrompt::Kind kind)
{
    return kind == UserPrompt::Kind::Information || kind == UserPrompt::Kind::Warning ||
        kind == UserPrompt::Kind::Critical || kind == UserPrompt::Kind::Question;
}

// A text input as the request describes it; owned by the caller.
QInputDialog *makeInputDialog(const UserPrompt::Request &request, QWidget *parent)
{
    const bool hidden = request.secret || request.kind == UserPrompt::Kind::SecretInput;
    auto *dialog = new QInputDialog(parent);
    dialog->setWindowTitle(Utility::withoutBidiControls(request.title));
    dialog->setLabelText(request.text);
    dialog->setTextEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
    dialog->setTextValue(request.defaultValue);
    if (auto *label = dialog->findChild<QLabel *>())
        prepareLabel(label, request);
    return dialog;
}

// The one rule of every question that can remove the user's files or settings: only a
// click on the deleting button removes them. The keeping button is the one Enter (the
// default button), Space (the focused one) and Escape press; the deleting button never
// becomes the default when the keyboard reaches it, and no letter presses it. Left to the
// desktop, Enter and Space pressed the first button in its order of the roles, which was
// the deleting one in some orders: a key pressed as the box came up removed the files.
void keepOnKeys(const UserPrompt::Request &request, QMessageBox *box, const QList<QAbstractButton *> &buttons)
{
    const int deleting = request.deletingButton;
    const int keeping = request.escapeButton;
    if (deleting < 0 || deleting >= buttons.size())
        return;
    if (keeping < 0 || keeping >= buttons.size() || keeping == deleting) {
        qCCritical(lcUserPrompt) << "A deleting question without a button that keeps the data:" << request.title;
        return;
    }
    if (auto *button = qobject_cast<QPushButton *>(buttons.at(deleting)))
        button->setAutoDefault(false);
    buttons.at(deleting)->setShortcut(QKeySequence());
    box->setEscapeButton(buttons.at(keeping));
    // Also gives it the keyboard focus, so that Space presses it.
    box->setDefaultButton(qobject_cast<QPushButton *>(buttons.at(keeping)));
}

// A message box as the request describes it, its buttons in `buttons` in the request's
// order; owned by the caller.
QMessageBox *makeBox(const UserPrompt::Request &request, QWidget *parent, QList<QAbstractButton *> *buttons)
{
    auto *box = new QMessageBox(
        boxIcon(request.kind), Utility::withoutBidiControls(request.title), QString(), QMessageBox::NoButton, parent);
    const Qt::TextFormat format = request.textFormat == Qt::RichText ? Qt::RichText : Qt::PlainText;
    box->setTextFormat(format);
    box->setText(Utility::withoutBidiControls(request.text));
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        LabelText::guardLinks(label);
    if (!request.informativeText.isEmpty()) {
        box->setInformativeText(Utility::withoutBidiControls(request.informativeText));
        // Its own label guesses the format from the text: it takes the box's instead.
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(format);
            LabelText::guardLinks(label);
        }
    }
    if (request.buttons.isEmpty()) {
        buttons->append(box->addButton(QMessageBox::Ok));
    } else {
        for (int i = 0; i < request.buttons.size(); ++i) {
            const auto role =
                i < request.buttonRoles.size() ? request.buttonRoles.at(i) : UserPrompt::ButtonRole::Action;
            buttons->append(box->addButton(request.buttons.at(i), boxRole(role)));
        }
        if (request.escapeButton >= 0 && request.escapeButton < buttons->size())
            box->setEscapeButton(buttons->at(request.escapeButton));
    }
    if (request.staysOnTop)
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // After the flags: setting them makes the window anew, which takes the keyboard focus
    // from its buttons, and the focused button is the one Enter presses.
    if (request.defaultButton >= 0 && request.defaultButton < buttons->size())
        box->setDefaultButton(qobject_cast<QPushButton *>(buttons->at(request.defaultButton)));
    keepOnKeys(request, box, *buttons);
    return box;
}

// A box with one OK button, without parent, that deletes itself when closed and blocks
// no other window; not shown yet.
QMessageBox *makeModelessBox(const UserPrompt::Request &request)
{
    UserPrompt::Request oneButton = request;
    oneButton.buttons.clear();
    QList<QAbstractButton *> buttons;
    QMessageBox *box = makeBox(oneButton, nullptr, &buttons);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    return box;
}

QVariant showWindow(const UserPrompt::Request &request, QWidget *parent)
{
    const QString title = Utility::withoutBidiControls(request.title);
    switch (request.kind) {
    case UserPrompt::Kind::TextInput:
    case UserPrompt::Kind::SecretInput: {
        const QPointer<QInputDialog> dialog(makeInputDialog(request, parent));
        const bool accepted = dialog->exec() == QDialog::Accepted;
        // Gone with its parent window meanwhile: no answer.
        if (!dialog)
            return QVariant();
        const QVariant answer = accepted ? QVariant(dialog->textValue()) : QVariant();
        delete dialog.data();
        return answer;
    }
    case UserPrompt::Kind::SaveFile: {
        const QString file = QFileDialog::getSaveFileName(parent, title, request.defaultValue, request.filter);
        return file.isEmpty() ? QVariant() : QVariant(file);
    }
    case UserPrompt::Kind::OpenFile: {
        const QString file = QFileDialog::getOpenFileName(parent, title, request.defaultValue, request.filter);
        return file.isEmpty() ? QVariant() : QVariant(file);
    }
    case UserPrompt::Kind::ExistingFolder: {
        const QString folder = QFileDialog::getExistingDirectory(parent, title, request.defaultValue);
        return folder.isEmpty() ? QVariant() : QVariant(folder);
    }
    default:
        break;
    }
    if (request.preformatted)
        return showPreformatted(request, title, parent);
    QList<QAbstractButton *> buttons;
    // Its parent window may go while the box runs its event loop (an account removed by a
    // remote wipe takes its pages and dialogs along): the box goes with it, and that counts
    // as no button. Held as its own, the box was deleted a second time.
    const QPointer<QMessageBox> box(makeBox(request, parent, &buttons));
    box->exec();
    if (!box)
        return -1;
    const int clicked = buttons.indexOf(box->clickedButton());
    delete box.data();
    return clicked;
}
} // namespace

QVariant UserPrompt::dispatch(const Request &request, QWidget *parent)
{
    if (installedPromptHandler())
        return installedPromptHandler()(request);
    return showWindow(request, parent);
}

QVariant UserPrompt::dispatchRequest(const Request &request, QWidget *parent)
{
    return dispatch(request, parent);
}

QDialog *UserPrompt::open(
    const Request &request, QObject *context, std::function<void(const QVariant &)> done, QWidget *parent)
{
    if (installedPromptHandler() || !(isBox(request.kind) || isInput(request.kind)) || request.preformatted) {
        // Answered as a window would be: after the caller went on, from the event loop.
        const QVariant answer = installedPromptHandler() ? installedPromptHandler()(request) : QVariant();
        QTimer::singleShot(0, context, [answer, done = std::move(done)] { done(answer); });
        return nullptr;
    }
    QDialog *window = nullptr;
    if (isInput(request.kind)) {
        auto *dialog = makeInputDialog(request, parent);
        QObject::connect(dialog, &QDialog::finished, context, [dialog, done](int result) {
            done(result == QDialog::Accepted ? QVariant(dialog->textValue()) : QVariant());
        });
        window = dialog;
    } else {
        QList<QAbstractButton *> buttons;
        auto *box = makeBox(request, parent, &buttons);
        QObject::connect(box, &QDialog::finished, context,
            [box, buttons, done](int) { done(buttons.indexOf(box->clickedButton())); });
        window = box;
    }
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->open();
    return window;
}

bool UserPrompt::clicked(const QVariant &answer, int button)
{
    bool ok = false;
    return answer.toInt(&ok) == button && ok;
}

int UserPrompt::ask(const Request &request, QWidget *parent)
{
    bool ok = false;
    const int index = dispatch(request, parent).toInt(&ok);
    return ok ? index : -1;
}

void UserPrompt::tell(Kind kind, const QString &title, const QString &text, QWidget *parent, Qt::TextFormat textFormat)
{
    Request request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    request.textFormat = textFormat;
    dispatch(request, parent);
}

void UserPrompt::notify(Kind kind, const QString &title, const QString &text)
{
    Request request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    if (installedPromptHandler()) {
        installedPromptHandler()(request);
        return;
    }
    makeModelessBox(request)->show();
}

void UserPrompt::show(const Request &request)
{
    if (installedPromptHandler()) {
        installedPromptHandler()(request);
        return;
    }
    QMessageBox *box = makeModelessBox(request);
    box->show();
    box->raise();
    box->activateWindow();
}

QString UserPrompt::getText(
    const QString &title, const QString &label, const QString &defaultValue, bool *ok, QWidget *parent)
{
    Request request;
    request.kind = Kind::TextInput;
    request.title = title;
    request.text = label;
    request.defaultValue = defaultValue;
    const QVariant answer = dispatch(request, parent);
    if (ok)
        *ok = answer.isValid();
    return answer.toString();
}

QString UserPrompt::getOpenFileName(const QString &title, const QString &folder, const QString &filter, QWidget *parent)
{
    Request request;
    request.kind = Kind::OpenFile;
    request.title = title;
    request.defaultValue = folder;
    request.filter = filter;
    return dispatch(request, parent).toString();
}

QString UserPrompt::getSecret(const QString &title, const QString &label, bool *ok, QWidget *parent)
{
    Request request;
    request.kind = Kind::SecretInput;
    request.title = title;
    request.text = label;
    const QVariant answer = dispatch(request, parent);
    if (ok)
        *ok = answer.isValid();
    return answer.toString();
}

QString UserPrompt::getSaveFileName(const QString &title, const QString &folder, const QString &filter, QWidget *parent)
{
    Request request;
    request.kind = Kind::SaveFile;
    request.title = title;
    request.defaultValue = folder;
    request.filter = filter;
    return dispatch(request, parent).toString();
}

QString UserPrompt::getExistingDirectory(const QString &title, const QString &folder, QWidget *parent)
{
    Request request;
    request.kind = Kind::ExistingFolder;
    request.title = title;
    request.defaultValue = folder;
    return dispatch(request, parent).toString();
}

void UserPrompt::setHandler(Handler handler)
{
    installedPromptHandler() = std::move(handler);
}

} // namespace TBK
