/*
 * Runs libcurl transfers on one thread that alone drives the multi handle after construction.
 * Callers on other threads queue commands under the mutex and wake the loop, which takes the whole
 * queue, carries it out in order, lets curl move data, reports ended transfers and then sleeps in
 * poll. Shared ownership in the running map keeps a transfer alive while curl holds its easy
 * handle.
 */
#include "account/curlworker.h"

#include <QLoggingCategory>

#include <curl/curl.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcCurlWorker, "pellaris.sync.networkjob.curlworker", QtInfoMsg)

namespace {
// Connections kept open for reuse by one worker; more than the propagator runs at once.
constexpr long maxKeptConnections = 32;
} // namespace

void CurlWorker::initialiseCurl()
{
    // Once per process, before the first handle (function-local statics are initialised
    // once, whichever thread comes first).
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised)
}

CurlWorker::CurlWorker()
{
    initialiseCurl();
    _multi = curl_multi_init();
    if (!_multi) {
        qCWarning(lcCurlWorker) << "Could not create a libcurl multi handle";
        return;
    }
    curl_multi_setopt(_multi, CURLMOPT_MAXCONNECTS, maxKeptConnections);
    _thread = std::thread([this] { run(); });
}

CurlWorker::~CurlWorker()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    // A wakeup sent while the thread is not polling makes its next poll return at once, so the
    // stop flag is not left waiting for the time-out.
    if (_multi) {
        curl_multi_wakeup(_multi);
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    // Only after the join, as run() uses the multi handle until it returns.
    if (_multi) {
        curl_multi_cleanup(_multi);
    }
}

bool CurlWorker::add(const TransferPtr &transfer)
{
    if (!_multi || !transfer || !transfer->easyHandle()) {
        return false;
    }
    // True means queued, not started: if curl then refuses the handle, the transfer hears of it
    // through transferEnded(CURLE_FAILED_INIT).
    post(Command::Add, transfer);
    return true;
}

void CurlWorker::remove(const TransferPtr &transfer)
{
    post(Command::Remove, transfer);
}

void CurlWorker::resume(const TransferPtr &transfer)
{
    post(Command::Resume, transfer);
}

void CurlWorker::setNeedsQt(const QString &origin)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _needsQt.insert(origin);
}

bool CurlWorker::needsQt(const QString &origin) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _needsQt.contains(origin);
}

void CurlWorker::post(Command command, const TransferPtr &transfer)
{
    if (!_multi) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _commands.emplace_back(command, transfer);
    }
    curl_multi_wakeup(_multi);
}

void CurlWorker::run()
{
    std::vector<std::pair<Command, TransferPtr>> commands;
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Swapping empties the shared queue in one step, so the commands run without the mutex
            // and a transfer's callback may post new ones without deadlock.
            commands.swap(_commands);
            stopping = _stopping;
        }
        for (auto &command : commands) {
            CURL *easy = command.second->easyHandle();
            switch (command.first) {
            case Command::Add:
                if (curl_multi_add_handle(_multi, easy) == CURLM_OK) {
                    _running.emplace(easy, command.second);
                } else {
                    command.second->transferEnded(CURLE_FAILED_INIT);
                }
                break;
            case Command::Remove: {
                auto it = _running.find(easy);
                if (it != _running.end()) {
                    // Out of the multi handle before the transfer (and its easy handle) may go.
                    curl_multi_remove_handle(_multi, easy);
                    _running.erase(it);
                }
                break;
            }
            case Command::Resume:
                // A resume that arrives after the transfer ended or was removed is ignored.
                if (_running.count(easy) > 0) {
                    command.second->resuming();
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                }
                break;
            }
        }
        // Drops the queue's references before the poll, so that a removed transfer is not kept
        // alive while the thread sleeps.
        commands.clear();
        if (stopping) {
            break;
        }

        int stillRunning = 0;
        curl_multi_perform(_multi, &stillRunning);
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(_multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL *easy = message->easy_handle;
            // Copied out first, because the message is no longer valid once its handle is removed
            // from the multi handle.
            const CURLcode result = message->data.result;
            auto it = _running.find(easy);
            curl_multi_remove_handle(_multi, easy);
            if (it != _running.end()) {
                // The local reference keeps the transfer alive through its callback after the map
                // entry is gone.
                const TransferPtr transfer = std::move(it->second);
                _running.erase(it);
                transfer->transferEnded(result);
            }
        }
        // Woken at once by post(); the time-out only bounds curl's own timers.
        curl_multi_poll(_multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running at the stop are detached and released without transferEnded().
    for (auto &running : _running) {
        curl_multi_remove_handle(_multi, running.first);
    }
    _running.clear();
}

} // namespace TBK
