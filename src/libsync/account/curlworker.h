#pragma once

#include "vedurazerlib.h"

#include <QSet>
#include <QString>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace TBK {

/// A thread that drives libcurl transfers with one multi handle, so that the transfers
/// share its connections (kept alive between requests, `TCP_NODELAY` on each). Transfers
/// are handed over from any thread; their callbacks then run on the worker's thread.
///
/// An access manager keeps one worker for its requests; a transfer that moves a large
/// body may get a worker of its own, so that its bytes are copied on a core of their own.
/// The worker ends (its thread joined) when the last owner drops it; it never holds
/// itself, and the transfers it runs never hold it.
class VEDURAZER_EXPORT CurlWorker
{
public:
    /// One transfer as the worker sees it. Its easy handle is set up before add() and
    /// used by the worker alone until the transfer ended or was removed.
    class Transfer
    {
    public:
        virtual ~Transfer() = default;
        virtual CURL *easyHandle() const = 0;
        /// Called on the worker's thread once the transfer is over (never after remove()).
        virtual void transferEnded(int curlCode) = 0;
        /// Called on the worker's thread before the handle is taken up again after a pause.
        virtual void resuming() { }
    };
    using TransferPtr = std::shared_ptr<Transfer>;

    CurlWorker();
    ~CurlWorker();
    CurlWorker(const CurlWorker &) = delete;
    CurlWorker &operator=(const CurlWorker &) = delete;

    /// Starts @p transfer on the worker's thread. False when the worker could not be set up.
    bool add(const TransferPtr &transfer);
    /// Stops @p transfer (if it still runs) without calling transferEnded().
    void remove(const TransferPtr &transfer);
    /// Takes up a transfer whose callback paused it.
    void resume(const TransferPtr &transfer);

    /// Origins (scheme://host:port) whose certificate verification only Qt may decide
    /// (a certificate libcurl refused): their requests go through Qt from then on.
    void setNeedsQt(const QString &origin);
    bool needsQt(const QString &origin) const;

    /// libcurl's global set-up, once per process, before the first handle is made.
    static void initialiseCurl();

private:
    enum class Command { Add, Remove, Resume };
    void post(Command command, const TransferPtr &transfer);
    void run();

    CURLM *_multi = nullptr;
    mutable std::mutex _mutex;
    std::vector<std::pair<Command, TransferPtr>> _commands; // guarded by _mutex
    bool _stopping = false; // guarded by _mutex
    QSet<QString> _needsQt; // guarded by _mutex
    // The worker thread's alone.
    std::unordered_map<CURL *, TransferPtr> _running;
    std::thread _thread;
};

} // namespace TBK
