#include "base/linklabel.h"

#include "base/openexternal.h"

#include "config/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcLinkLabel, "pellaris.gui.linklabel", QtInfoMsg)

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{
    // A link is reached and followed from the keyboard too.
    setFocusPolicy(Qt::StrongFocus);
    followPalette();
}

void LinkLabel::setUrl(const QUrl &newUrl)
{
    url = newUrl;
}

void LinkLabel::activate()
{
    if (url.isValid()) {
        // Only web addresses go to the browser: a label must never start a program.
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) {
            if (!OpenExternal::openUrl(url)) {
                qCWarning(lcLinkLabel) << "QDesktopServices::openUrl failed for" << url.toDisplayString();
            }
        } else {
            qCWarning(lcLinkLabel) << "URL format is not supported, or it has been compromised for:"
                                   << url.toDisplayString();
        }
    }
    emit clicked();
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    activate();
    QLabel::mouseReleaseEvent(event);
}

void LinkLabel::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        event->accept();
        activate();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

void LinkLabel::enterEvent(QEvent *event)
{
    _hovered = true;
    setFontUnderline(true);
    setCursor(Qt::PointingHandCursor);
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent *event)
{
    _hovered = false;
    setFontUnderline(hasFocus());
    setCursor(Qt::ArrowCursor);
    QLabel::leaveEvent(event);
}

void LinkLabel::focusInEvent(QFocusEvent *event)
{
    setFontUnderline(true);
    QLabel::focusInEvent(event);
}

void LinkLabel::focusOutEvent(QFocusEvent *event)
{
    setFontUnderline(_hovered);
    QLabel::focusOutEvent(event);
}

void LinkLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange && !_settingPalette) {
        followPalette();
    }
    QLabel::changeEvent(event);
}

void LinkLabel::setFontUnderline(bool underline)
{
    auto labelFont = font();
    labelFont.setUnderline(underline);
    setFont(labelFont);
}

void LinkLabel::followPalette()
{
    // The colour follows the window's palette: taken from the parent's (the label's own
    // holds the colour chosen last), lighter on a dark window and darker on a light one
    // until it reads. A disabled link keeps the palette's disabled text colour.
    const QPalette source = parentWidget() ? parentWidget()->palette() : QApplication::palette(this);
    const QColor background = source.color(QPalette::Active, QPalette::Window);
    const bool darkWindow = Theme::isDarkColor(background);
    QColor link = source.color(QPalette::Active, QPalette::Link);
    constexpr int steps = 12;
    for (int step = 0; step < steps && Theme::contrastRatio(link, background) < minimumContrast; ++step) {
        link = darkWindow ? link.lighter(120) : link.darker(120);
    }
    QPalette own = palette();
    own.setColor(QPalette::Active, QPalette::WindowText, link);
    own.setColor(QPalette::Inactive, QPalette::WindowText, link);
    _settingPalette = true;
    setPalette(own);
    _settingPalette = false;
}

} // namespace TBK
