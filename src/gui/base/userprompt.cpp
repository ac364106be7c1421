#include "base/userprompt.h"

#include "base/labeltext.h"
#include "utility.h"

#include <QCoreApplication>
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
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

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
// dialog of its own shows such text whole, with scroll bars only beyond the screen. Owned
// by the caller; not shown yet.
QDialog *makePreformatted(const UserPrompt::Request &request, QWidget *parent)
{
    auto *dialog = new QDialog(parent);
    dialog->setWindowTitle(Utility::withoutBidiControls(request.title));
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
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(area);
    layout->addWidget(buttons);
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QSize room = screen ? screen->availableGeometry().size() * 9 / 10 : label->sizeHint();
    const QSize chrome = layout->sizeHint() - area->sizeHint();
    area->setMinimumSize(label->sizeHint().boundedTo(room - chrome));
    return dialog;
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

bool isFileChoice(UserPrompt::Kind kind)
{
    return kind == UserPrompt::Kind::OpenFile || kind == UserPrompt::Kind::SaveFile ||
        kind == UserPrompt::Kind::ExistingFolder;
}

// A file choice as the request describes it; owned by the caller.
QFileDialog *makeFileDialog(const UserPrompt::Request &request, QWidget *parent)
{
    auto *dialog =
        new QFileDialog(parent, Utility::withoutBidiControls(request.title), request.defaultValue, request.filter);
    switch (request.kind) {
    case UserPrompt::Kind::SaveFile:
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        break;
    case UserPrompt::Kind::ExistingFolder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        break;
    default:
        dialog->setFileMode(QFileDialog::ExistingFile);
        break;
    }
    return dialog;
}

using AnswerOf = std::function<QVariant(int result)>;

// The window of `request`, not shown yet, with the way to read its answer once it finished
// with `result`; owned by the caller.
QDialog *makeWindow(const UserPrompt::Request &request, QWidget *parent, AnswerOf *answerOf)
{
    if (isInput(request.kind)) {
        auto *dialog = makeInputDialog(request, parent);
        *answerOf = [dialog](int result) {
            return result == QDialog::Accepted ? QVariant(dialog->textValue()) : QVariant();
        };
        return dialog;
    }
    if (isFileChoice(request.kind)) {
        auto *dialog = makeFileDialog(request, parent);
        *answerOf = [dialog](int result) {
            const QStringList chosen = dialog->selectedFiles();
            return result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty()
                ? QVariant(chosen.first())
                : QVariant();
        };
        return dialog;
    }
    if (request.preformatted) {
        *answerOf = [](int) { return QVariant(0); };
        return makePreformatted(request, parent);
    }
    QList<QAbstractButton *> buttons;
    auto *box = makeBox(request, parent, &buttons);
    *answerOf = [box, buttons](int) { return QVariant(int(buttons.indexOf(box->clickedButton()))); };
    return box;
}

} // namespace

QDialog *UserPrompt::open(
    const Request &request, const QObject *context, std::function<void(const QVariant &)> done, QWidget *parent)
{
    if (done && !context) {
        qCCritical(lcUserPrompt) << "A question whose answer has nothing to go with:" << request.title;
        context = QCoreApplication::instance();
    }
    if (installedPromptHandler()) {
        // Answered as a window would be: after the caller went on, from the event loop.
        const QVariant answer = installedPromptHandler()(request);
        if (done)
            QTimer::singleShot(0, context, [answer, done = std::move(done)] { done(answer); });
        return nullptr;
    }
    AnswerOf answerOf;
    QDialog *window = makeWindow(request, parent, &answerOf);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (done) {
        // As the window finishes: an owner that ends it early (disconnecting its context)
        // finds no answer on its way.
        QObject::connect(window, &QDialog::finished, context, [answerOf, done](int result) { done(answerOf(result)); });
    }
    window->open();
    return window;
}

UserPrompt::Request UserPrompt::message(Kind kind, const QString &title, const QString &text, Qt::TextFormat textFormat)
{
    Request request;
    request.kind = kind;
    request.title = title;
    request.text = text;
    request.textFormat = textFormat;
    return request;
}

bool UserPrompt::clicked(const QVariant &answer, int button)
{
    bool ok = false;
    return answer.toInt(&ok) == button && ok;
}

void UserPrompt::notify(
    Kind kind, const QString &title, const QString &text, QWidget *parent, Qt::TextFormat textFormat)
{
    const Request request = message(kind, title, text, textFormat);
    if (parent || installedPromptHandler()) {
        open(request, nullptr, {}, parent);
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

int UserPrompt::askAndWait(const Request &request)
{
    if (installedPromptHandler()) {
        bool ok = false;
        const int index = installedPromptHandler()(request).toInt(&ok);
        return ok ? index : -1;
    }
    QList<QAbstractButton *> buttons;
    const std::unique_ptr<QMessageBox> box(makeBox(request, nullptr, &buttons));
    box->exec();
    return int(buttons.indexOf(box->clickedButton()));
}

void UserPrompt::setHandler(Handler handler)
{
    installedPromptHandler() = std::move(handler);
}

} // namespace TBK
