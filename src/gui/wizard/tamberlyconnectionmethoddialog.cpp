#include "wizard/tamberlyconnectionmethoddialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

namespace {
TamberlyConnectionMethodDialog::Runner &installedMethodRunner()
{
    static TamberlyConnectionMethodDialog::Runner runner;
    return runner;
}
} // namespace

TamberlyConnectionMethodDialog::TamberlyConnectionMethodDialog(QWidget *parent)
    : QDialog(parent,
          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("TBK__TamberlyConnectionMethodDialog"));
    setWindowTitle(tr("Connection failed"));
    setModal(true);
    resize(367, 208);
    auto *layout = new QGridLayout(this);
    _label = new QLabel(this);
    _label->setObjectName(QStringLiteral("label"));
    _label->setWordWrap(true);
    _label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address specified. How do you "
                       "wish to proceed?</p></body></html>"));
    layout->addWidget(_label, 0, 0);
    auto *buttons = new QVBoxLayout;
    auto *btnBack = new QPushButton(tr("Select a different URL"), this);
    btnBack->setObjectName(QStringLiteral("btnBack"));
    auto *btnNoTLS = new QPushButton(tr("Retry unencrypted over HTTP (insecure)"), this);
    btnNoTLS->setObjectName(QStringLiteral("btnNoTLS"));
    auto *btnClientSideTLS = new QPushButton(tr("Configure client-side TLS certificate"), this);
    btnClientSideTLS->setObjectName(QStringLiteral("btnClientSideTLS"));
    buttons->addWidget(btnBack);
    buttons->addWidget(btnNoTLS);
    buttons->addWidget(btnClientSideTLS);
    layout->addLayout(buttons, 1, 0);
    connect(btnNoTLS, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnNoTLS);
    connect(btnClientSideTLS, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnClientSideTLS);
    connect(btnBack, &QAbstractButton::clicked, this, &TamberlyConnectionMethodDialog::returnBack);
}

void TamberlyConnectionMethodDialog::setUrl(const QUrl &url)
{
    // The user decides here whether a password may travel unencrypted: say so plainly.
    _label->setText(tr("<html><head/><body><p>Failed to connect to the secure server address <em>%1</em>. How do you "
                       "wish to proceed?</p><p>Over unencrypted HTTP your password and your files would travel "
                       "unencrypted, readable by anyone on the way.</p></body></html>")
                        .arg(url.toDisplayString().toHtmlEscaped()));
}

QString TamberlyConnectionMethodDialog::labelText() const
{
    return _label->text();
}

void TamberlyConnectionMethodDialog::setRunner(Runner runner)
{
    installedMethodRunner() = std::move(runner);
}

int TamberlyConnectionMethodDialog::run()
{
    if (installedMethodRunner()) {
        return installedMethodRunner()(this);
    }
    return exec();
}

void TamberlyConnectionMethodDialog::returnNoTLS()
{
    done(ResultRetryHttp);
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
