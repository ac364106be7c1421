/*
 * Fills labels with text stripped of bidirectional controls and routes their link clicks through a
 * scheme check. The rich path installs the link guard before it sets the markup.
 */
#include "base/labeltext.h"

#include "base/openexternal.h"
#include "utility.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QUrl>

Q_LOGGING_CATEGORY(lcLabelText, "pellaris.gui.labeltext", QtInfoMsg)

namespace TBK {

void LabelText::setPlain(QLabel *label, const QString &text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(Utility::withoutBidiControls(text));
}

void LabelText::setRich(QLabel *label, const QString &html)
{
    label->setTextFormat(Qt::RichText);
    guardLinks(label);
    label->setText(Utility::withoutBidiControls(html));
}

void LabelText::guardLinks(QLabel *label)
{
    // While this is on, QLabel opens links itself and does not emit linkActivated.
    label->setOpenExternalLinks(false);
    // One connection however often the label is filled.
    static const char guardedC[] = "tbkLinksGuarded";
    // Without this flag each refill would add a connection, and one click would open the link
    // several times.
    if (label->property(guardedC).toBool())
        return;
    label->setProperty(guardedC, true);
    QObject::connect(label, &QLabel::linkActivated, label, [](const QString &link) { openWebLink(QUrl(link)); });
}

bool LabelText::openWebLink(const QUrl &url)
{
    // A relative link has an empty scheme and is refused too.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcLabelText) << "Not opening a link of the scheme" << scheme;
        return false;
    }
    return OpenExternal::openUrl(url);
}

} // namespace TBK
