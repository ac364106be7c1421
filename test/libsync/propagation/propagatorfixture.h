/*
 * Starts a development server with one user, an account logged in as that user, and a journal in a
 * temporary folder, and keeps them together for one test. A test puts files on the server or in
 * the folder, describes the work with downloadItem or plainItem, hands the items to run, and reads
 * the outcome from the completed list, the disk, the journal and the server. Server, folder,
 * journal and bulk blacklist outlive a run, so a second run starts from what the first one left.
 * The propagator and the completed list are replaced at each run.
 */
#pragma once

// A propagator run against the development server (in process, loopback) and a
// temporary local folder with its own journal, with items made by hand.

#include "account/account.h"
#include "items/syncfileitem.h"
#include "items/syncoptions.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "devserver.h"
#include "syncjournaldb.h"
#include "testcredentials.h"
#include "utility.h"
#include "vfsoff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace TBK {

class PropagatorFixture
{
public:
    PropagatorFixture()
    {
        server.addUser(QStringLiteral("alice"), QStringLiteral("pw"));
        QString error;
        if (!server.start(&error)) {
            // A constructor has no result a test could check, so a server that did not start ends
            // the whole test program here.
            qFatal("development server did not start: %s", qPrintable(error));
        }
        account = Account::create();
        account->setUrl(server.url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        localDir = Utility::trailingSlashPath(dir.path());
        journal = std::make_unique<SyncJournalDb>(localDir + QStringLiteral(".sync_test.db"));
        journal->open();
    }

    /// Runs one propagation of the items and returns the run's final status.
    SyncFileItem::Status run(SyncFileItemVector items, const std::function<void(TamberlyPropagator &)> &setup = {})
    {
        completed.clear();
        // The propagator stays after run returns, because tests read _needsAnotherSync from it.
        // The next run destroys it, so a pointer to it must not be kept across runs.
        propagator =
            std::make_unique<TamberlyPropagator>(account, localDir, QStringLiteral("/"), journal.get(), bulkBlacklist);
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        propagator->setSyncOptions(options);
        QObject::connect(propagator.get(), &TamberlyPropagator::itemCompleted, propagator.get(),
            [this](const SyncFileItemPtr &item, ErrorCategory) { completed.append(item); });
        if (setup) {
            setup(*propagator);
        }
        QSignalSpy finished(propagator.get(), &TamberlyPropagator::finished);
        std::sort(items.begin(), items.end());
        propagator->start(std::move(items));
        // The wait also returns false when finished came before it began, so the spy's own list
        // decides. NoStatus therefore means that 30 seconds passed without an end.
        if (!finished.wait(30000) && finished.isEmpty()) {
            return SyncFileItem::NoStatus;
        }
        journal->commit(QStringLiteral("test"));
        return finished.first().first().value<SyncFileItem::Status>();
    }

    /// An item for a download of what the server holds at path.
    SyncFileItemPtr downloadItem(
        const QString &path, DOdadEnums::SyncInstructions instruction = DOdadEnums::DODAD_INSTRUCTION_NEW)
    {
        auto item = SyncFileItemPtr::create();
        const auto stat = server.stat(QStringLiteral("alice"), path);
        item->_file = path;
        item->_originalFile = path;
        item->_instruction = instruction;
        item->_direction = SyncFileItem::Down;
        // A path the server does not hold is no error here: the item keeps the default type, size
        // and ETag.
        if (stat) {
            item->_type = stat->isDir ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
            item->_size = stat->isDir ? 0 : stat->size;
            item->_modtime = stat->mtime;
            item->_etag = stat->etag;
            item->_fileId = server.publicFileId(stat->fileId);
        }
        return item;
    }

    SyncFileItemPtr plainItem(const QString &path, DOdadEnums::SyncInstructions instruction,
        SyncFileItem::Direction direction, DOdadEnums::ItemType type = DOdadEnums::ItemTypeFile)
    {
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_originalFile = path;
        item->_instruction = instruction;
        item->_direction = direction;
        item->_type = type;
        return item;
    }

    QString localPath(const QString &rel) const { return localDir + rel; }

    QByteArray localContent(const QString &rel) const
    {
        QFile f(localPath(rel));
        // A missing file and an empty one both give an empty array, so a test that cares must
        // check existence too.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool writeLocal(const QString &rel, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(localPath(rel)).path());
        QFile f(localPath(rel));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
    }

    /// A journal record as discovery would have left it after an earlier sync.
    void recordInJournal(const QString &rel, DOdadEnums::ItemType type = DOdadEnums::ItemTypeFile)
    {
        SyncJournalFileRecord rec;
        rec._path = rel.toUtf8();
        rec._type = type;
        rec._etag = "old";
        rec._fileId = "id-" + rel.toUtf8();
        rec._modtime = 1000;
        // A file already written is recorded as it is, as a sync would have left it.
        const QFileInfo local(localPath(rel));
        // A folder, or a file not on disk yet, keeps the time 1000 and no size. Write the local
        // file first when the record has to match it.
        if (type == DOdadEnums::ItemTypeFile && local.isFile()) {
            rec._fileSize = local.size();
            rec._modtime = FileSystem::getModTime(local.filePath());
        }
        rec._remotePerm = RemotePermissions::fromDbValue("WDNVCK");
        journal->setFileRecord(rec);
    }

    bool hasRecord(const QString &rel)
    {
        SyncJournalFileRecord rec;
        // A failed query and a record that is not there both count as having none.
        return journal->getFileRecord(rel, &rec) && rec.isValid();
    }

    SyncFileItemPtr completedItem(const QString &path) const
    {
        for (const auto &i : completed) {
            if (i->_file == path) {
                return i;
            }
        }
        return {};
    }

    // Members are destroyed from the last to the first: the propagator goes before the blacklist
    // and journal it was given, and the journal before the folder that holds its file.
    DevServer server;
    AccountPtr account;
    QTemporaryDir dir;
    QString localDir;
    std::unique_ptr<SyncJournalDb> journal;
    QSet<QString> bulkBlacklist;
    std::unique_ptr<TamberlyPropagator> propagator;
    SyncFileItemVector completed;
};

} // namespace TBK
