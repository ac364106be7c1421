/*
 * Draws a spinner from a timer id and an angle: starting sets a timer, each tick advances the
 * angle and requests a repaint, and painting places the capsules by that angle. While stopped,
 * painting leaves the widget blank unless it is to be displayed then.
 */
#include "base/qprogressindicator.h"

#include <QPainter>

#include <cmath>

namespace {
// Halves go upwards (2.5 gives 3, -2.5 gives -2).
int roundHalfUp(double v)
{
    return int(std::floor(v + 0.5));
}
} // namespace

QProgressIndicator::QProgressIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
}

QProgressIndicator::~QProgressIndicator() = default;

void QProgressIndicator::startAnimation()
{
    _angle = 0;
    // A second start only resets the angle; another timer would overwrite the id needed to kill
    // the first.
    if (_timerId == -1) {
        _timerId = startTimer(_delay, Qt::CoarseTimer);
    }
}

void QProgressIndicator::stopAnimation()
{
    if (_timerId != -1) {
        killTimer(_timerId);
    }
    _timerId = -1;
    update();
}

void QProgressIndicator::setAnimationDelay(int delay)
{
    // A running timer keeps its interval, so it is replaced; the angle carries on.
    if (_timerId != -1) {
        killTimer(_timerId);
        _delay = delay;
        _timerId = startTimer(_delay, Qt::CoarseTimer);
    } else {
        _delay = delay;
    }
}

void QProgressIndicator::setDisplayedWhenStopped(bool state)
{
    _displayedWhenStopped = state;
    update();
}

void QProgressIndicator::setColor(const QColor &color)
{
    _color = color;
    update();
}

void QProgressIndicator::timerEvent(QTimerEvent *)
{
    _angle = (_angle + 30) % 360;
    update();
}

void QProgressIndicator::paintEvent(QPaintEvent *)
{
    if (!_displayedWhenStopped && !isAnimated()) {
        return;
    }
    const int s = qMin(width(), height());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double half = (s - 1) * 0.5;
    const int outer = roundHalfUp(half);
    // For a 20 pixel square, half is 9.5, outer 10 and inner 4 (from 3.61), giving capsules 6 high
    // and 2 wide.
    const int inner = roundHalfUp(half * 0.38);
    const int capsuleHeight = outer - inner;
    const int capsuleWidth = roundHalfUp(capsuleHeight * (s > 32 ? 0.23 : 0.35));
    const int capsuleRadius = capsuleWidth / 2;
    for (int i = 0; i < 12; ++i) {
        QColor color = _color;
        // The capsule at the current angle is opaque; each next one lies 30 degrees further back
        // and fades by a twelfth, down to 1/12.
        color.setAlphaF(1.0f - (float(i) / 12.0f));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.save();
        p.translate(rect().center());
        p.rotate(_angle - i * 30.0);
        p.drawRoundedRect(
            roundHalfUp(-capsuleWidth * 0.5), -outer, capsuleWidth, capsuleHeight, capsuleRadius, capsuleRadius);
        p.restore();
    }
}
