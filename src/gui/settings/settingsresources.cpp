#include "settings/settingsresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside of a namespace.
static void initSettingsIconsResource()
{
    Q_INIT_RESOURCE(settingsicons);
}

namespace TBK {

void initSettingsResources()
{
    static const bool done = (initSettingsIconsResource(), true);
    Q_UNUSED(done);
}

} // namespace TBK
