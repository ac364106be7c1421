#include "base/linklabel.h"

#include "base/openexternal.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcLinkLabel, "pellaris.gui.linklabel", QtInfoMsg)

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{ }

void LinkLabel::setUrl(const QUrl &newUrl)
{
    url = newUrl;
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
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
    QLabel::mouseReleaseEvent(event);
}

void LinkLabel::enterEvent(QEvent *event)
{
    setFontUnderline(true);
    setCursor(Qt::PointingHandCursor);
    QLabel::enterEvent(event);
}

void LinkLabel::leaveEvent(QEvent *event)
{
    setFontUnderline(false);
    setCursor(Qt::ArrowCursor);
    QLabel::leaveEvent(event);
}

void LinkLabel::setFontUnderline(bool underline)
{
    auto labelFont = font();
    labelFont.setUnderline(underline);
    setFont(labelFont);
}

} // namespace TBK
