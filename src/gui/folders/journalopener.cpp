/*
 * Opens journals one at a time on a single worker thread, so that callers need not wait. A request
 * stays at the front of the queue while startNext has it opened; finishCurrent, queued back to
 * this object's thread, removes it, calls back unless it was cancelled, and starts the next.
 */
#include "folders/journalopener.h"

#include "syncjournaldb.h"

#include <QCoreApplication>

namespace TBK {

// The worker holds this mutex while opening, so cancelling waits for an opening under way. Once it
// returns, the worker no longer touches the journal.
void JournalOpener::Opening::cancel()
{
    QMutexLocker locker(&_mutex);
    _journal = nullptr;
}

JournalOpener *JournalOpener::instance()
{
    static QPointer<JournalOpener> opener;
    if (!opener) {
        opener = new JournalOpener(QCoreApplication::instance());
    }
    return opener;
}

JournalOpener::JournalOpener(QObject *parent)
    : QObject(parent)
{
    _thread.setMaxThreadCount(1);
    // A negative timeout keeps the idle thread for the next journal.
    _thread.setExpiryTimeout(-1);
}

JournalOpener::~JournalOpener()
{
    // The opening under way ends first; its report to this object is dropped with it.
    _queue.clear();
    _thread.waitForDone();
}

std::shared_ptr<JournalOpener::Opening> JournalOpener::open(
    SyncJournalDb *journal, QObject *context, std::function<void()> opened)
{
    auto opening = std::make_shared<Opening>();
    opening->_journal = journal;
    _queue.push_back({opening, context, std::move(opened)});
    startNext();
    return opening;
}

void JournalOpener::startNext()
{
    if (_opening || _queue.empty()) {
        return;
    }
    _opening = true;
    _thread.start([this, opening = _queue.front().opening] {
        {
            QMutexLocker locker(&opening->_mutex);
            if (opening->_journal) {
                opening->_journal->open();
            }
        }
        QMetaObject::invokeMethod(this, &JournalOpener::finishCurrent, Qt::QueuedConnection);
    });
}

void JournalOpener::finishCurrent()
{
    Request done = std::move(_queue.front());
    _queue.pop_front();
    _opening = false;
    bool cancelled = false;
    {
        QMutexLocker locker(&done.opening->_mutex);
        cancelled = !done.opening->_journal;
    }
    if (!cancelled && done.context && done.opened) {
        done.opened();
    }
    startNext();
}

} // namespace TBK
