// What this client wrote in the clear into a folder that the server had listed empty, and
// that another computer end-to-end encrypted while the write was on its way: the journal
// notes each such write before it goes (PropagateItemJob::notePlainWrite), and every run
// that finds the folder encrypted names what the server still holds of them there.

#include "discovery/processdirectoryjob.h"

#include "account/account.h"
#include "discovery/discoveryphase.h"
#include "networkjobs/lscoljob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

#include <memory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

using namespace DOdadEnums;

namespace {

/// The writes noted directly into @p folder (a server path relative to the sync root).
QStringList plainWritesNotedIn(SyncJournalDb *journal, const QString &folder)
{
    QStringList found;
    const QString prefix = folder + QLatin1Char('/');
    for (const QString &note : journal->notes(SyncJournalDb::NoteKind::PlainWriteBelowRoot)) {
        if (note.startsWith(prefix) && note.indexOf(QLatin1Char('/'), prefix.size()) < 0)
            found << note;
    }
    return found;
}

QString translate(const char *text)
{
    return QCoreApplication::translate("TBK::ProcessDirectoryJob", text);
}

} // namespace

QString ProcessDirectoryJob::plainWriteHeldText(const QString &path, const QString &folder, bool isDirectory)
{
    return (isDirectory ? translate("The folder %1 was made in the clear while %2 was being end-to-end encrypted on "
                                    "the server, and it is stored there unencrypted: remove it from the server "
                                    "folder to keep it from being read there")
                        : translate("%1 was sent in the clear while %2 was being end-to-end encrypted on the server, "
                                    "and it is stored there unencrypted: remove it from the server folder to keep it "
                                    "from being read there"))
        .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(folder));
}

void ProcessDirectoryJob::emitPlainWriteHeld(const QString &path, bool isDirectory, const QString &text)
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_originalFile = path;
    item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;
    item->_instruction = DODAD_INSTRUCTION_ERROR;
    item->_status = SyncFileItem::NormalError;
    item->_errorString = text;
    // The folder is listed again by every run while it holds the copy: each one names it.
    _childIgnored = true;
    emitItem(item);
}

void ProcessDirectoryJob::settlePlainWrites(bool listedEncrypted)
{
    // The root's own names are judged with its listing (SyncEngine::judgeRootListing).
    if (!_dirItem)
        return;
    const QString folder = _currentFolder._serverPath;
    for (const QString &note : plainWritesNotedIn(_discovery->_journal, folder)) {
        const QString name = note.mid(folder.size() + 1);
        const auto copy = _unmappedServerEntries.constFind(name);
        if (!listedEncrypted || copy == _unmappedServerEntries.cend()) {
            // In a plain folder the write is where it belongs; an encrypted folder that does
            // not hold it (never landed, or removed since) has nothing of it in the clear.
            qCInfo(lcDisco) << "The plain write" << note << "is settled";
            _discovery->_journal->deleteNote(SyncJournalDb::NoteKind::PlainWriteBelowRoot, note);
            continue;
        }
        // A file recorded as this client's upload is mended, or named, as any unlisted copy is
        // (processUnlistedServerCopy), from its record on: the note has done its part (and the
        // copy may turn out to be someone else's version, theirs to keep). Without a record (the
        // run was killed before the answer, or it is a folder made in the race) the copy is
        // named, and the local item of that name waits: it goes up encrypted once the server no
        // longer has the copy.
        SyncJournalFileRecord record;
        if (_discovery->_journal->getFileRecord(note, &record) && record.isValid()) {
            _discovery->_journal->deleteNote(SyncJournalDb::NoteKind::PlainWriteBelowRoot, note);
            continue;
        }
        _plainWritesHeld.insert(name, copy->isDirectory);
    }
}

void ProcessDirectoryJob::namePlainWritesHeld()
{
    for (auto it = _plainWritesHeld.cbegin(); it != _plainWritesHeld.cend(); ++it) {
        const QString path = PathTuple::pathAppend(_currentFolder._targetPath, it.key());
        qCWarning(lcDisco) << "The encrypted folder" << _currentFolder._serverPath << "holds this client's plain write"
                           << path;
        emitPlainWriteHeld(path, it.value(),
            plainWriteHeldText(path, _currentFolder._targetPath, it.value()) + QLatin1String("; ") +
                translate("what this computer has of it goes up encrypted once the server no longer has it"));
    }
}

void ProcessDirectoryJob::namePlainWritesInSkippedFolder(const PathTuple &path, const SyncFileItemPtr &item)
{
    const QStringList noted = plainWritesNotedIn(_discovery->_journal, path._serverPath);
    if (noted.isEmpty())
        return;
    // The folder is not read without the account's keys: only its names are asked for, to
    // tell which of this client's plain writes it still holds. Nothing below the folder's item
    // is carried out, so the folder's own item names them.
    auto *job = new LsColJob(_discovery->_account, _discovery->_remoteRoot + path._serverPath);
    job->setParent(this);
    job->setProperties({QByteArrayLiteral("resourcetype")});
    QString expected =
        Utility::concatUrlPath(_discovery->_account->davUrl(), _discovery->_remoteRoot + path._serverPath)
            .path(QUrl::FullyDecoded);
    while (expected.endsWith(QLatin1Char('/')))
        expected.chop(1);
    auto listed = std::make_shared<QHash<QString, bool>>();
    connect(job, &LsColJob::directoryListingIterated, this,
        [expected, listed](const QString &entry, const QMap<QString, QString> &properties) {
            if (!entry.startsWith(expected + QLatin1Char('/')))
                return;
            const QString name = entry.mid(expected.size() + 1);
            if (!name.isEmpty() && !name.contains(QLatin1Char('/')))
                listed->insert(
                    name, properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection")));
        });
    const auto answered = [this, path, noted, listed, item](const QString &error) {
        if (_pendingChecks < 0)
            return; // the job already ended
        --_pendingChecks;
        QStringList held;
        QStringList shown;
        for (const QString &note : noted) {
            const QString name = note.mid(path._serverPath.size() + 1);
            const auto copy = listed->constFind(name);
            if (error.isEmpty() && copy == listed->cend()) {
                qCInfo(lcDisco) << "The plain write" << note << "is no longer on the server";
                _discovery->_journal->deleteNote(SyncJournalDb::NoteKind::PlainWriteBelowRoot, note);
                continue;
            }
            held << name;
            // Every name goes to the log; the message stays readable.
            constexpr int shownAtMost = 10;
            if (shown.size() < shownAtMost) {
                shown << (copy != listed->cend() && copy.value() ? translate("the folder \"%1\"").arg(name)
                                                                 : QLatin1Char('"') + name + QLatin1Char('"'));
            }
        }
        if (!held.isEmpty()) {
            qCWarning(lcDisco) << "The encrypted folder" << path._serverPath << "holds this client's plain writes"
                               << held << error;
            QString list = shown.join(QStringLiteral(", "));
            if (held.size() > shown.size())
                list += translate(" and %1 more").arg(held.size() - shown.size());
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            item->_status = SyncFileItem::NormalError;
            item->_plainWritesHeld = held;
            item->_errorString = error.isEmpty()
                ? translate("This computer sent %1 into this folder in the clear while it was being end-to-end "
                            "encrypted on the server, and the server stores them there unencrypted: remove them "
                            "from the server folder to keep them from being read there. The rest of the folder is "
                            "not synced without the account's encryption keys.")
                      .arg(list)
                : translate("This computer sent %1 into this folder in the clear while it may have been end-to-end "
                            "encrypted on the server, and the server could not be asked whether it still holds them "
                            "there unencrypted: %2")
                      .arg(list, error);
        }
        QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
    };
    connect(job, &LsColJob::finishedWithoutError, this, [answered] { answered(QString()); });
    connect(job, &LsColJob::finishedWithError, this, [answered, job](QNetworkReply *reply) {
        // Gone since its parent was listed: it holds nothing any more.
        if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
            answered(QString());
            return;
        }
        answered(job->listingError().isEmpty() ? job->errorString() : job->listingError());
    });
    ++_pendingChecks;
    job->start();
}

} // namespace TBK
