#pragma once

#include "config/theme.h"

namespace TBK {

// The edition shipped here: the plain branding plus a trial-server hint.
class VEDURAZER_EXPORT PellarisTheme : public Theme
{
    Q_OBJECT
public:
    PellarisTheme();
    QString wizardUrlHint() const override;
};

} // namespace TBK
