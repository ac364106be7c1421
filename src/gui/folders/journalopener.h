#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <deque>
#include <functional>
#include <memory>

namespace TBK {

class SyncJournalDb;

/**
 * Opens the folders' journals one after the other on a thread of its own. Making a new
 * journal waits for the disk several times: a start with many folders beside a busy disk
 * spent minutes of its GUI thread on them, and answered nobody meanwhile. The next journal
 * opens only once the GUI thread has heard of the last one, so that the folder manager
 * closes the idle ones as they open.
 */
class JournalOpener : public QObject
{
    Q_OBJECT
public:
    /// One journal waiting to be opened, or being opened.
    class Opening
    {
    public:
        /// Drops the opening: waits while it runs, and it runs no more. Called before the
        /// journal goes or is removed.
        void cancel();

    private:
        friend class JournalOpener;
        QMutex _mutex;
        SyncJournalDb *_journal = nullptr;
    };

    /// The opener of the program (owned by the application object).
    static JournalOpener *instance();

    ~JournalOpener() override;

    /// Opens @p journal after the journals asked for before; @p opened then runs on the
    /// GUI thread, unless @p context has gone or the opening was cancelled meanwhile.
    std::shared_ptr<Opening> open(SyncJournalDb *journal, QObject *context, std::function<void()> opened);

private:
    explicit JournalOpener(QObject *parent);
    void startNext();
    void finishCurrent();

    struct Request
    {
        std::shared_ptr<Opening> opening;
        QPointer<QObject> context;
        std::function<void()> opened;
    };
    std::deque<Request> _queue; ///< the front one opens while `_opening`
    bool _opening = false;
    QThreadPool _thread;
};

} // namespace TBK
