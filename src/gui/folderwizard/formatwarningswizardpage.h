#pragma once

#include <QPalette>
#include <QStringList>
#include <QWizardPage>

namespace TBK {

/// The warning yellow of the folder wizard's pages: Window and Base of every colour
/// group of @p palette become a dark olive in a dark colour scheme, a pale yellow
/// otherwise. Re-applied whenever the palette, the style or the theme changes.
QPalette warningPaletteFor(const QPalette &palette);

/// Base of the folder wizard's pages that show warnings in a label of their own.
class FormatWarningsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;

protected:
    /// Rich text for the warning label: nothing, one warning, or a list of them. The
    /// warnings are inserted as they are: callers escape what needs escaping.
    QString formatWarningText(const QStringList &warnings) const;
};

} // namespace TBK
