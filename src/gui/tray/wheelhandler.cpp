#include "wheelhandler.h"

#include <QKeyEvent>
#include <QWheelEvent>
#include <QtMath>

namespace {
// One notch of a mouse wheel, in eighths of a degree.
constexpr qreal notch = 120.0;
// A mouse wheel notch scrolls this many steps, as desktop lists do.
constexpr qreal stepsPerNotch = 3.0;
} // namespace

WheelHandler::WheelHandler(QObject *parent)
    : QObject(parent)
{ }

WheelHandler::~WheelHandler()
{
    if (_target)
        _target->removeEventFilter(this);
}

QQuickItem *WheelHandler::target() const
{
    return _target;
}

void WheelHandler::setTarget(QQuickItem *target)
{
    if (_target == target)
        return;
    if (_target)
        _target->removeEventFilter(this);
    _target = target;
    if (_target)
        _target->installEventFilter(this);
    emit targetChanged();
}

qreal WheelHandler::verticalStepSize() const
{
    return _verticalStepSize;
}

void WheelHandler::setVerticalStepSize(qreal stepSize)
{
    if (stepSize <= 0 || qFuzzyCompare(stepSize, _verticalStepSize))
        return;
    _verticalStepSize = stepSize;
    emit verticalStepSizeChanged();
}

bool WheelHandler::scrollBy(qreal dy)
{
    if (!_target)
        return false;
    // A Flickable's content runs from originY to originY + contentHeight; the view shows
    // height of it, so the top of the view can go up to originY + contentHeight - height.
    const qreal contentHeight = _target->property("contentHeight").toReal();
    const qreal originY = _target->property("originY").toReal();
    const qreal topMargin = _target->property("topMargin").toReal();
    const qreal bottomMargin = _target->property("bottomMargin").toReal();
    const qreal minY = originY - topMargin;
    const qreal maxY = qMax(minY, originY + contentHeight + bottomMargin - _target->height());
    const qreal current = _target->property("contentY").toReal();
    const qreal next = qBound(minY, current + dy, maxY);
    if (qFuzzyCompare(next + 1.0, current + 1.0))
        return false;
    _target->setProperty("contentY", next);
    return true;
}

bool WheelHandler::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _target)
        return false;
    switch (event->type()) {
    case QEvent::Wheel: {
        emit this->wheel();
        auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->modifiers() & Qt::ControlModifier)
            return false; // zooming belongs to the content
        qreal dy = 0;
        if (!wheel->pixelDelta().isNull())
            dy = -wheel->pixelDelta().y();
        else
            dy = -wheel->angleDelta().y() / notch * stepsPerNotch * _verticalStepSize;
        if (qFuzzyIsNull(dy))
            return false;
        scrollBy(dy);
        // The wheel is taken even at either end, so an outer list does not move instead.
        event->accept();
        return true;
    }
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        const qreal page = _target->height();
        qreal dy = 0;
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            // A list that moves its current item with the arrows keeps them.
            if (_target->property("keyNavigationEnabled").toBool())
                return false;
            dy = key->key() == Qt::Key_Up ? -_verticalStepSize : _verticalStepSize;
            break;
        case Qt::Key_PageUp:
            dy = -page;
            break;
        case Qt::Key_PageDown:
            dy = page;
            break;
        default:
            return false;
        }
        return scrollBy(dy);
    }
    default:
        return false;
    }
}
