#include "base/wizardcommon.h"

#include "base/labeltext.h"
#include "config/theme.h"

#include <QLabel>
#include <QPixmap>

namespace TBK {

Q_LOGGING_CATEGORY(lcWizard, "pellaris.gui.wizard", QtInfoMsg)

namespace WizardCommon {

void initErrorLabel(QLabel *errorLabel)
{
    errorLabel->setStyleSheet(QStringLiteral("border: 1px solid #eed3d7; border-radius: 5px; padding: "
                                             "3px;background-color: #f2dede; color: #b94a48;"));
    errorLabel->setWordWrap(true);
    auto policy = errorLabel->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    errorLabel->setSizePolicy(policy);
    errorLabel->setVisible(false);
}

void customizeHintLabel(QLabel *label)
{
    // The label's own softened colours are dropped first: they were taken from the colours
    // of an earlier moment, and a desktop that turned dark or light since would leave them
    // on a background they were never meant for.
    label->setPalette(QPalette());
    auto palette = label->palette();
    // Softened: the text laid over the window at half strength, or as much stronger as it
    // takes to read as well as any other text.
    const QColor background = palette.color(label->backgroundRole());
    QColor textColor = palette.color(QPalette::Text);
    for (int alpha = 128; alpha < 255; alpha += 4) {
        textColor.setAlpha(alpha);
        if (Theme::contrastRatio(textColor, background) >= Theme::readableContrast) {
            break;
        }
    }
    if (Theme::contrastRatio(textColor, background) < Theme::readableContrast) {
        textColor.setAlpha(255);
    }
    palette.setColor(QPalette::Text, textColor);
    palette.setColor(QPalette::WindowText, textColor);
    label->setPalette(palette);
}

void setupCustomMedia(const QVariant &variant, QLabel *label)
{
    if (!label) {
        return;
    }
    const QPixmap pix = variant.value<QPixmap>();
    if (!pix.isNull()) {
        label->setPixmap(pix);
        label->setAlignment(Qt::AlignTop | Qt::AlignRight);
        label->setVisible(true);
    } else {
        const QString str = variant.toString();
        if (!str.isEmpty()) {
            LabelText::setRich(label, str);
            label->setVisible(true);
        }
    }
}

void setupTopAndBottomMedia(QLabel *topLabel, QLabel *bottomLabel)
{
    topLabel->hide();
    bottomLabel->hide();
    auto *theme = Theme::instance();
    const QVariant top = theme->customMedia(Theme::tBSetupTop);
    if (!top.isNull()) {
        setupCustomMedia(top, topLabel);
    }
    setupCustomMedia(theme->customMedia(Theme::tBSetupBottom), bottomLabel);
}

QString titleTemplate()
{
    return QStringLiteral("<font color=\"%1\" size=\"5\">").arg(Theme::instance()->wizardHeaderTitleColor().name()) +
        QStringLiteral("%1</font>");
}

QString subTitleTemplate()
{
    return QStringLiteral("<font color=\"%1\">").arg(Theme::instance()->wizardHeaderTitleColor().name()) +
        QStringLiteral("%1</font>");
}

} // namespace WizardCommon
} // namespace TBK
