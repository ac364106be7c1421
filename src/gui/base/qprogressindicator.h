/*
 * Declares a spinner widget that begins stopped and blank, and turns once its start slot sets a
 * timer. Colour and visibility changes repaint it, while a new delay takes effect at once even
 * when it is running.
 */
#pragma once

#include <QColor>
#include <QWidget>

/// A busy spinner of twelve rotating capsules, shown by the wizards while they wait.
class QProgressIndicator : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int delay READ animationDelay WRITE setAnimationDelay)
    Q_PROPERTY(bool displayedWhenStopped READ isDisplayedWhenStopped WRITE setDisplayedWhenStopped)
    Q_PROPERTY(QColor color READ color WRITE setColor)
public:
    explicit QProgressIndicator(QWidget *parent = nullptr);
    ~QProgressIndicator() override;

    int animationDelay() const { return _delay; }
    bool isAnimated() const { return _timerId != -1; }
    bool isDisplayedWhenStopped() const { return _displayedWhenStopped; }
    QColor color() const { return _color; }
    int angle() const { return _angle; }
    QSize sizeHint() const override { return {20, 20}; }
    int heightForWidth(int w) const override { return w; }

public slots:
    void startAnimation();
    void stopAnimation();
    void setAnimationDelay(int delay);
    void setDisplayedWhenStopped(bool state);
    void setColor(const QColor &color);

protected:
    void timerEvent(QTimerEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Degrees, in steps of 30 from 0 to 330.
    int _angle = 0;
    // -1 means no timer; isAnimated reads it, so stopping must restore it.
    int _timerId = -1;
    // Milliseconds per step: at 40, twelve steps make a turn in about 480.
    int _delay = 40;
    bool _displayedWhenStopped = false;
    QColor _color = Qt::black;
};
