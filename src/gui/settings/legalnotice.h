#pragma once

#include <QDialog>

#include <memory>

namespace TBK {

namespace Ui {
class LegalNotice;
}

/// The legal notice: who makes the program and under which licence it is given.
class LegalNotice : public QDialog
{
    Q_OBJECT
public:
    explicit LegalNotice(QWidget *parent = nullptr);
    ~LegalNotice() override;

protected:
    void changeEvent(QEvent *) override;

private:
    void customizeStyle();
    std::unique_ptr<Ui::LegalNotice> _ui;
};

} // namespace TBK
