#pragma once

#include <QLabel>

namespace TBK {

/// A label that shortens its text to its width with an ellipsis whenever it is resized.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    ~ElidedLabel() override;

    void setText(const QString &text);
    const QString &text() const { return _text; }
    void setElideMode(Qt::TextElideMode mode);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QString _text;
    Qt::TextElideMode _elideMode = Qt::ElideNone;
};

} // namespace TBK
