#pragma once

#include "vedurazerlib.h"

#include <QMetaType>

namespace TBK {

/// What kind of failure an error report carries; travels with itemCompleted,
/// syncError and addErrorToGui so the GUI can offer the right follow-up.
enum class ErrorCategory {
    None = 0,
    Generic = 1,
    Network = 2, // remote host closed, temporary network failure: worth a quick retry
    RemoteStorageFull = 3, // the server's quota is exhausted
    // The local file changed while it was being sent, or is too new to send: it is still
    // being written and goes up in a later run, once it has settled.
    LocalFileChanging = 4,
};

/// Set by the engine during a run; its caller reads it after finished() to decide on a
/// follow-up run.
enum AnotherSyncNeeded {
    NotNeeded = 0,
    RunAgainNow = 1,
    RunAgainLater = 2,
};

/// How a run finds local changes: by listing every local folder, or by trusting the
/// journal except for the paths a watcher reported.
enum class LocalDiscoveryStyle {
    FilesystemOnly = 0,
    DatabaseAndFilesystem = 1,
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::ErrorCategory)
Q_DECLARE_METATYPE(TBK::AnotherSyncNeeded)
Q_DECLARE_METATYPE(TBK::LocalDiscoveryStyle)
