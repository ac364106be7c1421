#pragma once

#include "vedurazerlib.h"

#include <QObject>

namespace TBK {

// The outcome of a folder's sync run. For now only its status: the branding
// maps each status to a header text and an icon before the engine exists.
class VEDURAZER_EXPORT SyncResult
{
    Q_GADGET
public:
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6, // success, but some files were ignored
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)
};

} // namespace TBK
