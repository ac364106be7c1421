/*
 * Supplies the yellow palette and the rich text for the wizard pages' warnings; both are computed
 * afresh on each call, and the caller applies them to its label.
 */
#include "folderwizard/formatwarningswizardpage.h"

#include "config/theme.h"

namespace TBK {

QPalette warningPaletteFor(const QPalette &palette)
{
    QPalette result = palette;
    const QColor yellow = Theme::instance()->darkMode() ? QColor(63, 63, 0) : QColor(255, 255, 192);
    const QBrush brush(yellow, Qt::SolidPattern);
    // All three groups are set, so the label stays yellow when its window loses focus or it is
    // disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        result.setBrush(group, QPalette::Window, brush);
        result.setBrush(group, QPalette::Base, brush);
    }
    return result;
}

QString FormatWarningsWizardPage::formatWarningText(const QStringList &warnings) const
{
    if (warnings.isEmpty()) {
        return QString();
    }
    if (warnings.size() == 1) {
        return tr("<b>Warning:</b> %1").arg(warnings.first());
    }
    QString text = tr("<b>Warning:</b>") + QStringLiteral(" <ul>");
    for (const QString &warning : warnings) {
        text += QStringLiteral("<li>%1</li>").arg(warning);
    }
    text += QStringLiteral("</ul>");
    return text;
}

} // namespace TBK
