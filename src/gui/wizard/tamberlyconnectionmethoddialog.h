#pragma once

#include <QDialog>
#include <QUrl>

#include <functional>
#include <memory>

namespace TBK {

namespace Ui {
class TamberlyConnectionMethodDialog;
}

/// Asks how to go on when the secure server address failed: another address, plain HTTP
/// (the password then travels unencrypted, which the dialog says; not offered for an
/// address the user did not type), or a client certificate.
class TamberlyConnectionMethodDialog : public QDialog
{
    Q_OBJECT
public:
    enum Result { ResultClosed = 0, ResultRetryHttp, ResultClientCertificate, ResultBack };

    explicit TamberlyConnectionMethodDialog(QWidget *parent = nullptr);
    ~TamberlyConnectionMethodDialog() override;

    void setUrl(const QUrl &url);
    /// Whether retrying over plain HTTP is one of the choices (it is by default): never
    /// for an address the branding or an administrator gave.
    void setPlainHttpOffered(bool offered);
    bool isPlainHttpOffered() const;
    QString labelText() const;

    /// Tests: how the dialog is run; by default modally. The answer is a `Result`.
    using Runner = std::function<int(TamberlyConnectionMethodDialog *dialog)>;
    static void setRunner(Runner runner);
    int run();

public slots:
    void returnNoTLS();
    void returnClientSideTLS();
    void returnBack();

private:
    void updateText();

    std::unique_ptr<Ui::TamberlyConnectionMethodDialog> _ui;
    QUrl _url;
    bool _plainHttpOffered = true;
};

} // namespace TBK
