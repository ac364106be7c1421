#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>

// Wheel, touchpad and keyboard scrolling for a Flickable of the tray window. The QML sets
// only the target; the handler moves the target's content by whole steps for a mouse
// wheel, by the given pixels for a touchpad, by a step for the arrow keys (unless the
// target is a list that moves its current item with them) and by a page for Page Up and
// Page Down, always within the content.
class WheelHandler : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(qreal verticalStepSize READ verticalStepSize WRITE setVerticalStepSize NOTIFY verticalStepSizeChanged)

public:
    explicit WheelHandler(QObject *parent = nullptr);
    ~WheelHandler() override;

    QQuickItem *target() const;
    void setTarget(QQuickItem *target);

    qreal verticalStepSize() const;
    void setVerticalStepSize(qreal stepSize);

    // Moves the target's content by dy pixels (positive: down), kept within the content;
    // returns whether it moved.
    Q_INVOKABLE bool scrollBy(qreal dy);

Q_SIGNALS:
    void targetChanged();
    void verticalStepSizeChanged();
    /// A wheel or touchpad event reached the target, whether or not it scrolls it: the user
    /// has taken the scrolling over.
    void wheel();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickItem> _target;
    qreal _verticalStepSize = 20.0;
};
