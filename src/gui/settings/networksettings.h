#pragma once

#include <QWidget>

#include <memory>

namespace TBK {

namespace Ui {
class NetworkSettings;
}

/// The Network page: the program-wide proxy and the bandwidth limits, each written and
/// applied as soon as it changes.
class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(QWidget *parent = nullptr);
    ~NetworkSettings() override;
    QSize sizeHint() const override;

    const Ui::NetworkSettings &form() const { return *_ui; }

private slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void loadProxySettings();
    void loadBWLimitSettings();

    std::unique_ptr<Ui::NetworkSettings> _ui;
};

} // namespace TBK
