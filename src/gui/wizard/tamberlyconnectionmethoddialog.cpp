/*
 * Puts a question to the user after a secure address failed and returns the answer as one of the
 * `Result` codes. A caller sets the address and whether plain HTTP is offered, then calls `run()`.
 * Both setters rebuild the text from the stored address and flag, so they may be called in either
 * order. The button slots end the dialog through `done()`, whose code is what a modal `run()`
 * returns.
 */
#include "wizard/tamberlyconnectionmethoddialog.h"

#include "ui_tamberlyconnectionmethoddialog.h"

#include <QLabel>
#include <QPushButton>

namespace TBK {

namespace {
TamberlyConnectionMethodDialog::Runner &installedMethodRunner()
{
    // Created on first use and shared by all dialogs, so a runner stays in force until another one
    // is set.
    static TamberlyConnectionMethodDialog::Runner runner;
    return runner;
}
} // namespace

TamberlyConnectionMethodDialog::TamberlyConnectionMethodDialog(QWidget *parent)
    : QDialog(parent,
          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , _ui(std::make_unique<Ui::TamberlyConnectionMethodDialog>())
{
    _ui->setupUi(this);
    connect(_ui->btnNoTLS, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnNoTLS);
    connect(
        _ui->btnClientSideTLS, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnClientSideTLS);
    connect(_ui->btnBack, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnBack);
}

TamberlyConnectionMethodDialog::~TamberlyConnectionMethodDialog() = default;

void TamberlyConnectionMethodDialog::setUrl(const QUrl &url)
{
    _url = url;
    updateText();
}

void TamberlyConnectionMethodDialog::setPlainHttpOffered(bool offered)
{
    _plainHttpOffered = offered;
    // Hiding the button alone does not rule the answer out; `returnNoTLS()` checks the flag as
    // well.
    _ui->btnNoTLS->setVisible(offered);
    updateText();
}

bool TamberlyConnectionMethodDialog::isPlainHttpOffered() const
{
    return _plainHttpOffered;
}

void TamberlyConnectionMethodDialog::updateText()
{
    // The label shows HTML, so a `<` or `&` in the address has to be escaped or it would be read
    // as markup. `toDisplayString()` also leaves out a password contained in the URL.
    const QString address = _url.toDisplayString().toHtmlEscaped();
    if (!_plainHttpOffered) {
        _ui->label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. "
                               "How do you wish to proceed?</p></body></html>")
                                .arg(address));
    } else {
        // The user decides here whether a password may travel unencrypted: say so plainly.
        _ui->label->setText(
            tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you "
               "wish to proceed?</p><p>Over unencrypted HTTP your password and your files would travel "
               "unencrypted, readable by anyone on the way.</p></body></html>")
                .arg(address));
    }
    // The text wraps: the height it needs follows from the window's width, which the size
    // the form was drawn at knows nothing of. The window takes that height, or the warning
    // and the buttons below it are cut.
    layout()->activate();
    // If the text needs 260 pixels at the current width and the window is 200 high, it grows to
    // 260; at 300 it keeps its height and only the minimum changes.
    const int needed = layout()->totalHeightForWidth(width());
    setMinimumHeight(needed);
    if (height() < needed) {
        resize(width(), needed);
    }
}

QString TamberlyConnectionMethodDialog::labelText() const
{
    return _ui->label->text();
}

void TamberlyConnectionMethodDialog::setRunner(Runner runner)
{
    installedMethodRunner() = std::move(runner);
}

int TamberlyConnectionMethodDialog::run()
{
    // An empty `std::function` tests false, so without an installed runner the dialog is executed
    // modally.
    if (installedMethodRunner()) {
        return installedMethodRunner()(this);
    }
    // Closing the window or pressing Escape rejects the dialog with 0, which equals
    // `ResultClosed`.
    return exec();
}

void TamberlyConnectionMethodDialog::returnNoTLS()
{
    // The slot is public and can be called while the button is hidden; the dialog then stays open
    // and gives no answer.
    if (_plainHttpOffered) {
        done(ResultRetryHttp);
    }
}

void TamberlyConnectionMethodDialog::returnClientSideTLS()
{
    done(ResultClientCertificate);
}

void TamberlyConnectionMethodDialog::returnBack()
{
    done(ResultBack);
}

} // namespace TBK
