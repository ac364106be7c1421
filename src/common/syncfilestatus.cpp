/*
 * Turns a sync tag and the shared flag into the word for the socket API. A tag outside the known
 * values adds no word, so a shared file then yields just "+SWM".
 */
#include "syncfilestatus.h"

namespace TBK {

QString SyncFileStatus::toSocketAPIString() const
{
    QString statusString;
    switch (_tag) {
    case TagNone:
        // "No status" never carries the shared marker.
        return QStringLiteral("NOP");
    case TagSyncing:
        statusString = QStringLiteral("SYNC");
        break;
    case TagWarning:
    case TagExcluded:
        statusString = QStringLiteral("IGNORE");
        break;
    case TagUpToDate:
        statusString = QStringLiteral("OK");
        break;
    case TagError:
        statusString = QStringLiteral("ERROR");
        break;
    }
    if (_shared) {
        statusString += QStringLiteral("+SWM");
    }
    return statusString;
}

} // namespace TBK
