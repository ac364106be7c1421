#include "trayresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside of a namespace.
static void initTrayResourceFiles()
{
    Q_INIT_RESOURCE(tray);
    Q_INIT_RESOURCE(resolveconflicts);
    Q_INIT_RESOURCE(style);
    Q_INIT_RESOURCE(trayicons);
    Q_INIT_RESOURCE(callicons);
    Q_INIT_RESOURCE(unifiedsearch);
}

namespace TBK {

void initTrayResources()
{
    static const bool done = (initTrayResourceFiles(), true);
    Q_UNUSED(done);
}

} // namespace TBK
