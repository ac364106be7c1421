#pragma once

#include <QDialog>

class QLabel;

namespace TBK {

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
    QLabel *_notice;
};

} // namespace TBK
