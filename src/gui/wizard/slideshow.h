#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QVariantAnimation;

namespace TBK {

/// Shows slides (a picture above a caption) one at a time and changes between them with
/// a sliding crossfade. With no slide it shows nothing and does nothing.
class SlideShow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(int currentSlide READ currentSlide WRITE setCurrentSlide NOTIFY currentSlideChanged)

public:
    explicit SlideShow(QWidget *parent = nullptr);

    void appendSlide(const QPixmap &picture, const QString &caption);
    int slideCount() const { return captions.size(); }
    /// The picture of slide @p index; null where there is none.
    QPixmap slidePicture(int index) const { return pictures.value(index); }

    int interval() const { return _interval; }
    void setInterval(int interval);

    int currentSlide() const { return currentIndex; }
    void setCurrentSlide(int index);

    bool isGoingBack() const { return goingBack; }
    bool isRunning() const { return advanceTimer.isActive(); }

    QSize sizeHint() const override;

signals:
    void clicked();
    void currentSlideChanged(int index);
    void intervalChanged();

public slots:
    void startShow(int interval = 0);
    void stopShow();
    void nextSlide();
    void prevSlide();
    void reset();

protected:
    void timerEvent(QTimerEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void paintSlide(QPainter *painter, int index);

    bool goingBack = false;
    int _interval = 3500;
    int currentIndex = 0;
    QPoint pressPosition;
    QBasicTimer advanceTimer;
    QStringList captions;
    QVector<QPixmap> pictures;
    QPointer<QVariantAnimation> crossfade;
};

} // namespace TBK
