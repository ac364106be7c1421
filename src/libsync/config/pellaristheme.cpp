/*
 * Supplies the shown edition's only override, a hint address for the set-up wizard.
 */
#include "config/pellaristheme.h"

namespace TBK {

PellarisTheme::PellarisTheme() = default;

QString PellarisTheme::wizardUrlHint() const
{
    return QStringLiteral("https://try.pellaris.example");
}

} // namespace TBK
