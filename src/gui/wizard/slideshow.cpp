/*
 * Shows pictures with captions one at a time and changes between them with a sliding fade. The
 * basic timer, the next and previous slots and direct calls all go through setCurrentSlide, which
 * starts or retargets the animation and moves currentIndex at once. The animation's ticks merely
 * request repaints; paintEvent works out opacity and offset from its elapsed time. The animation
 * deletes itself when it stops, and the QPointer then turns null, which is how the other methods
 * know that no fade is running.
 */
#include "wizard/slideshow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleHints>
#include <QVariantAnimation>

namespace TBK {

namespace {
constexpr int spacing = 6;
constexpr int slideDuration = 1000;
constexpr int slideDistance = 400;
} // namespace

SlideShow::SlideShow(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    setStyleSheet(QStringLiteral("font: bold 18pt"));
}

void SlideShow::appendSlide(const QPixmap &picture, const QString &caption)
{
    captions += caption;
    pictures += picture;
    updateGeometry();
}

void SlideShow::setInterval(int interval)
{
    if (_interval == interval) {
        return;
    }
    _interval = interval;
    // A running timer keeps its old period until restarted; the current wait begins anew with the
    // new interval. A stopped show stays stopped.
    if (advanceTimer.isActive()) {
        advanceTimer.start(_interval, this);
    }
    emit intervalChanged();
}

void SlideShow::setCurrentSlide(int index)
{
    if (currentIndex == index) {
        return;
    }
    if (!crossfade) {
        crossfade = new QVariantAnimation(this);
        crossfade->setDuration(slideDuration);
        crossfade->setEasingCurve(QEasingCurve::OutCubic);
        // Taken before currentIndex changes below, so the fade begins at the slide still on
        // screen.
        crossfade->setStartValue(static_cast<qreal>(currentIndex));
        connect(crossfade.data(), &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    }
    // A change during a change retargets the running fade.
    crossfade->setEndValue(static_cast<qreal>(index));
    // Does nothing to an animation that is already running, so a retargeted fade keeps its elapsed
    // time and its first slide.
    crossfade->start(QAbstractAnimation::DeleteWhenStopped);

    goingBack = index < currentIndex;
    currentIndex = index;
    // Gives the new slide a full interval, also when it was chosen by hand shortly before the
    // timer was due.
    if (advanceTimer.isActive()) {
        advanceTimer.start(_interval, this);
    }
    update();
    emit currentSlideChanged(index);
}

// Takes the largest width and height over captions and pictures separately. Captions of 120x20 and
// 200x18 with a 160x90 picture give 200 wide and 20 + 6 + 90 = 116 high. Captions wrap at the
// widget's present width, so the hint depends on it.
QSize SlideShow::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    QSize labelSize(0, 0);
    for (const QString &caption : captions) {
        const QRect labelRect = fm.boundingRect(rect(), Qt::TextWordWrap, caption);
        labelSize.setWidth(std::max(labelRect.width(), labelSize.width()));
        labelSize.setHeight(std::max(labelRect.height(), labelSize.height()));
    }
    QSize pixmapSize(0, 0);
    for (const QPixmap &pixmap : pictures) {
        pixmapSize.setWidth(std::max(pixmap.width(), pixmapSize.width()));
        pixmapSize.setHeight(std::max(pixmap.height(), pixmapSize.height()));
    }
    return {std::max(labelSize.width(), pixmapSize.width()), labelSize.height() + spacing + pixmapSize.height()};
}

// Zero or a negative value keeps the interval set before, 3500 ms at first.
void SlideShow::startShow(int interval)
{
    if (interval > 0) {
        _interval = interval;
    }
    advanceTimer.start(_interval, this);
}

void SlideShow::stopShow()
{
    advanceTimer.stop();
}

void SlideShow::nextSlide()
{
    // Without slides there is nothing to move to (and no modulo by zero).
    if (captions.isEmpty()) {
        return;
    }
    setCurrentSlide((currentIndex + 1) % captions.size());
    // Wrapping from the last slide to 0 looks like a step back to setCurrentSlide, so the
    // direction is put right here. The repaint asked for there is deferred and already sees this
    // value.
    goingBack = false;
}

void SlideShow::prevSlide()
{
    if (captions.isEmpty()) {
        return;
    }
    // With three slides, 0 leads to 3 - 1 = 2 and 2 leads to 1. That wrap looks like a step
    // forward, hence the direction set afterwards.
    setCurrentSlide((currentIndex > 0 ? currentIndex : captions.size()) - 1);
    goingBack = true;
}

void SlideShow::reset()
{
    stopShow();
    pictures.clear();
    captions.clear();
    updateGeometry();
    update();
}

void SlideShow::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == advanceTimer.timerId()) {
        nextSlide();
    }
}

void SlideShow::mousePressEvent(QMouseEvent *event)
{
    pressPosition = event->pos();
}

void SlideShow::mouseReleaseEvent(QMouseEvent *event)
{
    // A press counts as a click when the pointer hardly moved and no fade is running. From (10,10)
    // to (13,12) the distance is 3 + 2 = 5.
    if (!crossfade && (pressPosition - event->pos()).manhattanLength() < QApplication::startDragDistance()) {
        emit clicked();
    }
}

void SlideShow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);

    if (crossfade) {
        const int from = crossfade->startValue().toInt();
        const int to = crossfade->endValue().toInt();
        // Halfway, at 500 ms, the OutCubic curve gives 1 - 0.5³ = 0.875. Moving forward, the old
        // slide is then at opacity 0.125 and 350 pixels to the left, the new one at 0.875 and 50
        // pixels to the right of its place.
        const qreal progress =
            crossfade->easingCurve().valueForProgress(crossfade->currentTime() / static_cast<qreal>(slideDuration));

        // Without save and restore the old slide's shift would add to that of the new one.
        painter.save();
        painter.setOpacity(1 - progress);
        painter.translate(goingBack ? slideDistance * progress : -slideDistance * progress, 0);
        paintSlide(&painter, from);
        painter.restore();

        painter.setOpacity(progress);
        painter.translate(goingBack ? -slideDistance * (1 - progress) : slideDistance * (1 - progress), 0);
        paintSlide(&painter, to);
    } else {
        paintSlide(&painter, currentIndex);
    }
}

// An index outside the lists yields an empty caption and a null picture, so painting without
// slides draws nothing.
void SlideShow::paintSlide(QPainter *painter, int index)
{
    const QString caption = index >= 0 && index < captions.size() ? captions.at(index) : QString();
    const QPixmap pixmap = index >= 0 && index < pictures.size() ? pictures.at(index) : QPixmap();

    // The caption is measured first, at the bottom; the picture is centred in what remains. With a
    // height of 200 and a caption 20 high, the picture area is 180 - 6 = 174 high.
    const QRect captionRect = style()->itemTextRect(
        fontMetrics(), rect(), Qt::AlignBottom | Qt::AlignHCenter | Qt::TextWordWrap, isEnabled(), caption);
    style()->drawItemText(painter, captionRect, Qt::AlignCenter | Qt::TextWordWrap, palette(), isEnabled(), caption,
        QPalette::WindowText);

    const QRect pixmapRect =
        style()->itemPixmapRect(QRect(0, 0, width(), captionRect.top() - spacing), Qt::AlignCenter, pixmap);
    if (!pixmap.isNull()) {
        style()->drawItemPixmap(painter, pixmapRect, Qt::AlignCenter, pixmap);
    }
}

} // namespace TBK
