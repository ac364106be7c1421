/*
 * Brings one file from the server to the local disk through a temporary file beside the target,
 * renamed into place after its checks. start() finds out about encryption,
 * startAfterIsEncryptedIsChecked() settles cases without a transfer, and startDownload() chooses
 * one GET or several parts. Both kinds meet in bodyReceived(), followed by checksum validation,
 * decryption, disk sync, the rename in downloadFinished() and the journal update in
 * updateMetadata(). Signals join many of the steps, so _item, _tmpFile and _isEncrypted carry the
 * state between them. Failure paths differ in whether they keep the temporary file and its resume
 * record, which decides whether a later run can resume.
 */
#include "propagation/propagatedownload.h"
#include "propagation/encrypted/propagatedownloadencrypted.h"

#include "propagation/getfilejob.h"
#include "propagation/propagatefilledplaceholderjob.h"
#include "propagation/rangeddownload.h"
#include "propagation/tamberlypropagator.h"

#include "account/capabilities.h"
#include "checksums.h"
#include "computechecksum.h"
#include "config/filesystem.h"
#include "networkjobs/requestetagjob.h"
#include "networkjobs/simplefilejob.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QtConcurrent>

#include <filesystem>

#include <sys/stat.h>

namespace TBK {

using namespace DOdadEnums;

// The default level is info: the qCDebug messages in this source appear only when debug output is
// enabled for the category.
Q_LOGGING_CATEGORY(lcPropagateDownload, "pellaris.sync.propagator.download", QtInfoMsg)

QString createDownloadTmpFileName(const QString &previous)
{
    // Builds a hidden name in the same folder as the target, so that the finished file needs just
    // a rename. With the random value 7996, "docs/a.txt" gives "docs/.a.txt.~1f3c".
    QString tmpFileName;
    QString tmpPath;
    const int slashPos = previous.lastIndexOf(QLatin1Char('/'));
    // The name stays below 255 bytes, the file system's limit: a dot, at most 242 bytes of
    // the name (whole characters), ".~" and 8 hex digits.
    const int overhead = 1 + 1 + 2 + 8;
    // 254 - 12 leaves 242 bytes for the name, so the longest result has 1 + 242 + 2 + 8 = 253
    // bytes. The cut counts UTF-8 bytes, not characters, because the file system's limit does.
    const int spaceForFileName = 254 - overhead;
    if (slashPos == -1) {
        tmpFileName = Utility::leftUtf8Bytes(previous, spaceForFileName);
    } else {
        tmpFileName = Utility::leftUtf8Bytes(previous.mid(slashPos + 1), spaceForFileName);
        tmpPath = previous.left(slashPos);
    }
    // The cast to unsigned comes first, so a negative random value cannot put a minus sign into
    // the name. The result fits in 32 bits, hence at most 8 hex digits; shorter numbers are not
    // padded.
    const quint32 random = static_cast<quint32>(static_cast<unsigned int>(Utility::rand()) % 0xFFFFFFFFu);
    tmpFileName = QLatin1Char('.') + tmpFileName + QLatin1String(".~") + QString::number(random, 16);
    return tmpPath.isEmpty() ? tmpFileName : tmpPath + QLatin1Char('/') + tmpFileName;
}

// Puts the recall suffix and the current UTC time before the extension: "report.txt" becomes
// "report_.sys.admin#recall#-", the time, then ".txt".
QString recallCopyName(const QString &path)
{
    const QString suffix = QStringLiteral("_.sys.admin#recall#-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    const int lastSlash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // In "/s/.profile" the last slash is at 2 and the dot at 3, so 3 <= 3 and the suffix goes to
    // the end. In "/s/a.b" the dot is at 4, past that bound, and the name is split there.
    if (dot <= lastSlash + 1) {
        // No extension, a hidden name, or a dot of a folder name.
        return path + suffix;
    }
    return path.left(dot) + suffix + path.mid(dot);
}

// Reads a list of file names, one per line and relative to the list's own folder, and copies each
// listed file to a recall name beside it. A line that cannot be used is logged and skipped; the
// caller learns nothing of it.
void handleRecallFile(const QString &recallFilePath, const QString &syncRootPath, SyncJournalDb &journal)
{
    qCDebug(lcPropagateDownload) << "handleRecallFile: " << recallFilePath;

    FileSystem::setFileHidden(recallFilePath, true);

    QFile file(recallFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPropagateDownload) << "Could not open recall file" << file.errorString();
        return;
    }
    const QString recallDir = QFileInfo(recallFilePath).absolutePath() + QLatin1Char('/');
    const QString root = Utility::trailingSlashPath(syncRootPath);

    // Bounded: a recall list names files, not megabytes of text.
    constexpr qint64 maxLineLength = 64 * 1024;
    int lines = 0;
    // Empty lines count towards the 10000 too. A line longer than 65536 bytes is read in pieces,
    // and each piece is handled and counted as a line.
    while (!file.atEnd() && ++lines <= 10000) {
        QByteArray line = file.readLine(maxLineLength);
        if (line.endsWith('\n')) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        // Cleaning resolves ".." before the prefix test: in the folder "/sync/a/" the line "../x"
        // becomes "/sync/x", which does not start with "/sync/a/" and is ignored.
        const QString recalledFile = QDir::cleanPath(recallDir + QString::fromUtf8(line));
        // Whole path components: "/sync/a" does not hold "/sync/ab".
        if (!recalledFile.startsWith(root) || !recalledFile.startsWith(recallDir)) {
            qCWarning(lcPropagateDownload) << "Ignoring recall of " << recalledFile;
            continue;
        }
        // The root ends with a slash, so the rest is the journal's relative path: "/sync/a/b"
        // without the 6 characters of "/sync/" is "a/b".
        const QString localRecalledFile = recalledFile.mid(root.size());
        SyncJournalFileRecord record;
        if (!journal.getFileRecord(localRecalledFile, &record) || !record.isValid()) {
            qCWarning(lcPropagateDownload) << "No db entry for recall of" << localRecalledFile;
            continue;
        }
        const QFileInfo recalledInfo(recalledFile);
        // isFile() follows links, so a link to a regular file passes it and has to be excluded
        // separately.
        if (!recalledInfo.isFile() || recalledInfo.isSymLink()) {
            qCWarning(lcPropagateDownload) << "Ignoring recall of " << recalledFile;
            continue;
        }
        qCInfo(lcPropagateDownload) << "Recalling" << localRecalledFile << "Checksum:" << record._checksumHeader;
        const QString targetPath = recallCopyName(recalledFile);
        // QFile::copy() does not overwrite; a copy left under this name would make it fail.
        FileSystem::remove(targetPath);
        QFile::copy(recalledFile, targetPath);
    }
}

PropagateDownloadFile::PropagateDownloadFile(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

PropagateDownloadFile::~PropagateDownloadFile() = default;

// The bytes this job still has to write while it runs: size 1000, resumed at 300 and 200 received
// since gives 500. The lower bound keeps the result at 0 when more arrives than the listing
// announced.
qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state == Running) {
        return qBound(0LL, _item->_size - _resumeStart - _downloadProgress, _item->_size);
    }
    return 0;
}

// Decides whether the file is encrypted before anything else happens. slotGetFinished() calls this
// again after a failed direct download, which is why the flag is reset here and an earlier helper
// is replaced below.
void PropagateDownloadFile::start()
{
    if (propagator()->_abortRequested) {
        return;
    }
    _isEncrypted = false;

    qCDebug(lcPropagateDownload) << _item->_file << propagator()->_activeJobList.count();

    // "a/b.txt" has the parent "a"; a file at the top level gets an empty parent path.
    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash > 0 ? _item->_file.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    if (!propagator()->_journal->getFileRecord(parentPath, &parentRec)) {
        qCWarning(lcPropagateDownload) << "could not get file from local DB" << parentPath;
        done(SyncFileItem::NormalError, tr("could not get file %1 from local DB").arg(parentPath),
            ErrorCategory::Generic);
        return;
    }

    // Encryption is taken from the parent folder's journal record, not from the item.
    // PropagateDirectory therefore records an encrypted folder before its contents are scheduled.
    if (propagator()->account()->capabilities().clientSideEncryptionAvailable() && parentRec.isValid() &&
        parentRec.isE2eEncrypted()) {
        if (_downloadEncryptedHelper)
            _downloadEncryptedHelper->deleteLater();
        _downloadEncryptedHelper = new PropagateDownloadEncrypted(propagator(), parentPath, _item, this);
        // The flag is set only once the helper has found the file's metadata; from then on the
        // name requested, the resume rules and the handling of the body differ.
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::fileMetadataFound, this, [this] {
            _isEncrypted = true;
            startAfterIsEncryptedIsChecked();
        });
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::failed, this, [this] {
            done(SyncFileItem::NormalError,
                tr("File %1 cannot be downloaded because encryption information is missing.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::Generic);
        });
        _downloadEncryptedHelper->start();
        return;
    }
    startAfterIsEncryptedIsChecked();
}

// Hashes the local file with the checksum type the journal names and compares the whole header,
// type included. When that gives no checksum, the item's header is tried the same way. The hashing
// is synchronous, so a large file holds up the calling thread.
bool PropagateDownloadFile::contentMatchesJournal() const
{
    const QString fn = propagator()->fullLocalPath(_item->_file);
    SyncJournalFileRecord record;
    if (!propagator()->_journal->getFileRecord(_item->_originalFile, &record) || !record.isValid())
        return false;
    const auto type = parseChecksumHeaderType(record._checksumHeader);
    if (!type.isEmpty()) {
        const auto checksum = ComputeChecksum::computeNowOnFile(fn, type);
        if (!checksum.isEmpty())
            return makeChecksumHeader(type, checksum) == record._checksumHeader;
    }
    // A record without a checksum: the item's, the server's content that discovery found
    // the file to hold. Without any, nothing proves that an edit in place did not keep the
    // size, the time and the inode.
    const auto itemType = parseChecksumHeaderType(_item->_checksumHeader);
    if (!itemType.isEmpty()) {
        const auto checksum = ComputeChecksum::computeNowOnFile(fn, itemType);
        if (!checksum.isEmpty())
            return makeChecksumHeader(itemType, checksum) == _item->_checksumHeader;
    }
    return false;
}

// Settles in turn dehydration, the creation of a virtual file, a folder in the way and a conflict
// of possibly equal contents. What is left goes to startDownload(). The order matters, since the
// later cases rely on the item type the earlier ones may have changed.
void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    _stopwatch.start();

    auto &syncOptions = propagator()->syncOptions();
    auto &vfs = syncOptions._vfs;

    // Dehydration throws the local content away, so that content must be proven to be the synced
    // one: first by size and time, which is cheap, then by its checksum.
    if (_item->_type == ItemTypeVirtualFileDehydration) {
        if (!FileSystem::verifyFileUnchanged(
                propagator()->fullLocalPath(_item->_file), _item->_previousSize, _item->_previousModtime)) {
            propagator()->_needsAnotherSync = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
        if (!contentMatchesJournal()) {
            // An edit that kept size and time: the content is not what was synced, so it is
            // not dropped; the next run uploads it first.
            qCWarning(lcPropagateDownload)
                << "Not dehydrating" << _item->_file << ": its content differs from the journal's";
            propagator()->_needsAnotherSync = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
        qCDebug(lcPropagateDownload) << "dehydrating file" << _item->_file;
        const auto r = vfs->dehydratePlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::Generic);
            return;
        }
        // The old record is deleted under the original name; updateMetadata() then writes the one
        // for the item's current name.
        if (!propagator()->_journal->deleteFileRecord(_item->_originalFile)) {
            qCWarning(lcPropagateDownload) << "could not delete file from local DB" << _item->_originalFile;
            done(SyncFileItem::NormalError,
                tr("Could not delete file record %1 from local DB").arg(_item->_originalFile), ErrorCategory::Generic);
            return;
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermWrite)) {
            FileSystem::setFileReadOnly(propagator()->fullLocalPath(_item->_file), true);
        }
        return;
    }

    // With virtual files switched off the item is turned into a plain file and goes through the
    // normal download.
    if (vfs->mode() == Vfs::Off && _item->_type == ItemTypeVirtualFile) {
        qCWarning(lcPropagateDownload) << "ignored virtual file type of" << _item->_file;
        _item->_type = ItemTypeFile;
    }
    // A virtual file whose name clashes with a local one is not created here. It falls through to
    // startDownload(), which turns it into a case clash download with real content.
    if (_item->_type == ItemTypeVirtualFile && !propagator()->localFileNameClash(_item->_file)) {
        qCDebug(lcPropagateDownload) << "creating virtual file" << _item->_file;
        if (propagator()->localFileNameClash(_item->_file)) {
            done(SyncFileItem::FileNameClash,
                tr("File %1 can not be downloaded because of a local file name clash!")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::Generic);
            return;
        }
        const auto r = vfs->createPlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::Generic);
            return;
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermWrite)) {
            FileSystem::setFileReadOnly(propagator()->fullLocalPath(_item->_file), true);
        }
        return;
    }

    // When this returns false, the job has already been ended with an error.
    if (_removeExistingFolder && !removeExistingFolder()) {
        return;
    }

    // Only logged at this point: the reply may still bring a usable Last-Modified time. The time
    // is checked for good before the file takes its final name.
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
    }

    // A conflict of equal contents needs no transfer. A server change of the etag only is
    // found after the transfer, from the bytes received (contentChecksumComputed): the
    // checksum a server lists can be stale, and would keep its new content away for good.
    const bool collisionSafeChecksum =
        _item->_checksumHeader.startsWith("SHA") || _item->_checksumHeader.startsWith("MD5:");
    // Equal sizes and a listed checksum are required. A "SHA" or "MD5:" checksum is enough on its
    // own; with a weaker type, such as Adler32, the modification times must agree as well.
    const bool conflictMayBeEqual = _item->_instruction == DODAD_INSTRUCTION_CONFLICT &&
        _item->_size == _item->_previousSize && !_item->_checksumHeader.isEmpty() &&
        (collisionSafeChecksum || _item->_modtime == _item->_previousModtime);
    if (conflictMayBeEqual) {
        qCDebug(lcPropagateDownload) << _item->_file << "may not need download, computing checksum";
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->_checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        // The job counts as active while the file is being hashed; conflictChecksumComputed()
        // takes it off the list before it decides.
        addToActiveJobList();
        computeChecksum->start(propagator()->fullLocalPath(_item->_file));
        return;
    }

    startDownload();
}

// True means that the download may go on: the folder is gone, was moved aside or was not there.
// False means that done() has already been called.
bool PropagateDownloadFile::removeExistingFolder()
{
    // The server has a file where the journal knows a folder: the records of what the folder
    // held go (left behind, one of them would be taken for the source of a move once the file
    // system gives its inode to another item); a folder still here with anything in it is
    // moved aside with its own.
    const auto forgetFolder = [this] {
        // The second argument includes the records of everything below the folder.
        if (propagator()->_journal->deleteFileRecord(_item->_file, true))
            return true;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_file),
            ErrorCategory::Generic);
        return false;
    };
    const QString existingDir = propagator()->fullLocalPath(_item->_file);
    const QFileInfo info(existingDir);
    // isDir() follows links, so a link to a folder would pass for one. Nothing on disk is touched
    // in this case; only the journal's knowledge of the folder goes.
    if (!info.isDir() || info.isSymLink()) {
        return forgetFolder();
    }
    // Only an empty folder is removed to make room; anything else is moved aside.
    const QDir dir(existingDir);
    // Hidden and system entries are listed too; without them a folder holding nothing but such
    // files would count as empty and be deleted.
    if (dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty()) {
        emit propagator()->touchedFile(existingDir);
        // If the removal fails, the folder takes the same way as one with contents and is moved
        // aside.
        if (FileSystem::removeRecursively(existingDir)) {
            return forgetFolder();
        }
    }
    QString error;
    if (!propagator()->createConflict(_item, associatedComposite(), &error)) {
        done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
        return false;
    }
    return true;
}

// Ends a conflict without a transfer when the local file already has the server's checksum: only
// the time and the journal record are brought up to date. With a different checksum the normal
// download starts.
void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    removeFromActiveJobList();
    if (propagator()->_abortRequested) {
        return;
    }
    if (makeChecksumHeader(checksumType, checksum) != _item->_checksumHeader) {
        startDownload();
        return;
    }

    qCInfo(lcPropagateDownload) << _item->_file << "remote and local checksum match";
    const QString fn = propagator()->fullLocalPath(_item->_file);
    const auto invalidTime = [this] {
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modified time reported by server. Do not save it.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
    };
    if (_item->_modtime <= 0) {
        invalidTime();
        return;
    }
    if (_item->_modtime != _item->_previousModtime) {
        emit propagator()->touchedFile(fn);
        FileSystem::setModTime(fn, _item->_modtime);
    }
    // The journal has to hold the time the file really has on disk; a time the file system rounded
    // would later look like a local edit.
    _item->_modtime = FileSystem::getModTime(fn);
    if (_item->_modtime <= 0) {
        invalidTime();
        return;
    }
    // A hydration whose file turned out complete already: its placeholder goes now.
    bool isConflict = false;
    // The call may set isConflict, when the placeholder turns out to hold content of the user's.
    // On false the job has been ended already.
    if (_item->_type == ItemTypeVirtualFileDownload && !finishSuffixHydration(&isConflict))
        return;
    updateMetadata(isConflict);
}

// Prepares the temporary file and starts the transfer. The steps build on each other: the resume
// record gives the name, the file found there gives the start position, and the new record is
// written after the open and the disk space check but before the first request.
void PropagateDownloadFile::startDownload()
{
    if (propagator()->_abortRequested) {
        return;
    }

    // Looked up now because the local folder may have changed since discovery. The instruction
    // makes downloadFinished() store the file under a conflict name instead of replacing the local
    // one.
    if (propagator()->localFileNameClash(_item->_file) && _item->_type != ItemTypeVirtualFile) {
        qCInfo(lcPropagateDownload) << "setting instruction to" << DODAD_INSTRUCTION_CASE_CLASH_CONFLICT
                                    << _item->_file;
        _item->_instruction = DODAD_INSTRUCTION_CASE_CLASH_CONFLICT;
    } else if (propagator()->localFileNameClash(_item->_file)) {
        _item->_instruction = DODAD_INSTRUCTION_CASE_CLASH_CONFLICT;
        // A clashing virtual file is downloaded for real. In suffix mode the item still has the
        // placeholder's name, so the suffix is cut off to get the name the server knows.
        _item->_type = ItemTypeVirtualFileDownload;
        const auto &vfs = propagator()->syncOptions()._vfs;
        if (vfs->mode() == Vfs::WithSuffix && _item->_file.endsWith(vfs->fileSuffix())) {
            _item->_file.chop(vfs->fileSuffix().size());
        }
    }

    propagator()->reportProgress(*_item, 0);

    QString tmpFileName;
    QByteArray expectedEtagForResume;
    const SyncJournalDb::DownloadInfo progressInfo = propagator()->_journal->getDownloadInfo(_item->_file);
    if (progressInfo._valid && _isEncrypted) {
        // Encrypted content is decrypted as a whole, with a key that may have changed
        // since: it is never resumed.
        const QString storedParent = QFileInfo(progressInfo._tmpfile).path();
        // The stored file is deleted only if its name passes the tests also used below: no "..",
        // the target's own folder, a leading dot. The record is cleared either way.
        if (!progressInfo._tmpfile.contains(QLatin1String("..")) && storedParent == QFileInfo(_item->_file).path() &&
            QFileInfo(progressInfo._tmpfile).fileName().startsWith(QLatin1Char('.')))
            FileSystem::remove(propagator()->fullLocalPath(progressInfo._tmpfile));
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    } else if (progressInfo._valid) {
        // The stored name is outside input (the journal file); it must stay beside the target.
        const QString storedParent = QFileInfo(progressInfo._tmpfile).path();
        const QString targetParent = QFileInfo(_item->_file).path();
        const bool sane = !progressInfo._tmpfile.contains(QLatin1String("..")) && storedParent == targetParent &&
            QFileInfo(progressInfo._tmpfile).fileName().startsWith(QLatin1Char('.'));
        // An etag with the marker of a download in parts differs from a listed one as well, so a
        // file with possible holes is removed here instead of being resumed.
        if (!sane || progressInfo._etag != _item->_etag) {
            // The partial content belongs to an older version.
            if (sane) {
                FileSystem::remove(propagator()->fullLocalPath(progressInfo._tmpfile));
            }
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        } else {
            tmpFileName = progressInfo._tmpfile;
            expectedEtagForResume = progressInfo._etag;
        }
    }

    if (tmpFileName.isEmpty()) {
        // Without a usable record the download gets a new random name and does not touch partial
        // files of other names.
        tmpFileName = createDownloadTmpFileName(_item->_file);
    }
    _tmpFile.setFileName(propagator()->fullLocalPath(tmpFileName));

    // What stands at the temporary name, taken as it is: a link is never followed (not to
    // resume from, not to change the mode of, not to write through).
    struct stat standing
    {
    };
    const bool present = ::lstat(QFile::encodeName(_tmpFile.fileName()).constData(), &standing) == 0;
    const bool isFile = present && S_ISREG(standing.st_mode);
    // The size of the partial file is the position to resume from: 300 bytes on disk mean that the
    // request starts at byte 300. With nothing there, or something that is not a regular file, it
    // stays 0.
    _resumeStart = isFile ? standing.st_size : 0;
    if (_resumeStart > 0 && _resumeStart == _item->_size) {
        // An earlier run wrote all of it but ended before the check: the check is made now,
        // against the checksum the listing gave.
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        // No body passes through this run, so there is no streamed checksum. The values are
        // emptied to keep transmissionChecksumValidated() from using old ones, and the validator
        // reads the file from disk.
        _streamedChecksumType.clear();
        _streamedChecksum.clear();
        auto validator = newTransmissionValidator();
        validator->start(_tmpFile.fileName(), _item->_checksumHeader);
        return;
    }

    // A partial file without write permission could not be opened for appending.
    if (isFile) {
        FileSystem::setFileReadOnly(_tmpFile.fileName(), false);
    }

    // Creating the temporary file needs a writable parent folder. The change is remembered and
    // undone by restoreParentReadOnly(), which the later steps call when they end the download or
    // have renamed the file.
    makeParentWritableForDownload();

    // A link is removed; anything else that is not a file (a folder, a pipe that would
    // block the open for good) fails this download alone, this time.
    if (present && S_ISLNK(standing.st_mode)) {
        QString error;
        if (!FileSystem::remove(_tmpFile.fileName(), &error)) {
            // The open below would follow it.
            qCWarning(lcPropagateDownload)
                << "could not remove the link where the temporary file goes" << _tmpFile.fileName() << error;
            restoreParentReadOnly();
            done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
            return;
        }
    } else if (present && !isFile) {
        qCWarning(lcPropagateDownload) << "not a file where the temporary file goes" << _tmpFile.fileName();
        // Nothing to resume there: the next run downloads under a name of its own.
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        restoreParentReadOnly();
        done(SyncFileItem::NormalError, tr("%1 is not a file").arg(QDir::toNativeSeparators(_tmpFile.fileName())),
            ErrorCategory::Generic);
        return;
    }
    // Append keeps the bytes already there and puts the new body behind them. Unbuffered writes go
    // straight to the file, so its size matches what was received.
    if (!_tmpFile.open(QIODevice::Append | QIODevice::Unbuffered)) {
        qCWarning(lcPropagateDownload) << "could not open temporary file" << _tmpFile.fileName();
        done(SyncFileItem::NormalError, _tmpFile.errorString(), ErrorCategory::Generic);
        return;
    }
    FileSystem::setFileHidden(_tmpFile.fileName(), true);

    const auto diskSpaceResult = propagator()->diskSpaceCheck();
    if (diskSpaceResult != TamberlyPropagator::DiskSpaceEnough) {
        // A partial file from an earlier run stays for a later try with more space; only one that
        // was new in this run is removed.
        if (_resumeStart == 0) {
            _tmpFile.close();
            FileSystem::remove(_tmpFile.fileName());
        }
        // Low space fails this download alone with a DetailError and is signalled to the
        // propagator; space below the critical limit is a FatalError.
        if (diskSpaceResult == TamberlyPropagator::DiskSpaceLow) {
            done(SyncFileItem::DetailError, tr("The download would reduce free local disk space below the limit"),
                ErrorCategory::Generic);
            emit propagator()->insufficientLocalStorage();
        } else {
            done(SyncFileItem::FatalError,
                tr("Free space on disk is less than %1").arg(Utility::octetsToString(criticalFreeSpaceLimit())),
                ErrorCategory::Generic);
        }
        return;
    }

    // One part means the plain GET, which is also the way for resumed, encrypted, direct and
    // speed-limited downloads.
    const int parts = canDownloadInParts() ? RangedDownload::partsFor(_item->_size) : 1;
    {
        SyncJournalDb::DownloadInfo pi;
        // While parts are written the file may have holes: its record then names it (for
        // its removal) but never matches a version, so that a run killed meanwhile does
        // not resume from it.
        pi._etag = parts > 1 ? downloadInPartsMarker() + _item->_etag : _item->_etag;
        pi._tmpfile = tmpFileName;
        pi._valid = true;
        propagator()->_journal->setDownloadInfo(_item->_file, pi);
        // On disk before the body: a run killed meanwhile leaves the next one a record to
        // resume from, whatever the file's size.
        propagator()->_journal->commit(QStringLiteral("download file start"));
    }

    if (parts > 1) {
        startDownloadInParts(parts);
        return;
    }
    startGetJob(expectedEtagForResume);
}

QByteArray PropagateDownloadFile::downloadInPartsMarker()
{
    // Never part of an etag a listing gives: XML has no such character.
    return QByteArrayLiteral("\x01parts:");
}

bool PropagateDownloadFile::canDownloadInParts() const
{
    // A fresh download of a file of the server's own (no direct URL, no encryption), at
    // full speed: under a limit the parts would only share it.
    return _resumeStart == 0 && !_isEncrypted && _item->_directDownloadUrl.isEmpty() &&
        propagator()->_downloadLimit == 0 && propagator()->_bandwidthManager.currentDownloadLimit() == 0 &&
        _item->_size > 0;
}

// Starts a plain GET that appends to the open temporary file. It also serves as the fallback when
// the server does not send parts; then no etag is expected and the start is byte 0, since
// canDownloadInParts() admits no resumed file.
void PropagateDownloadFile::startGetJob(const QByteArray &expectedEtagForResume)
{
    QMap<QByteArray, QByteArray> headers;
    if (_isEncrypted) {
        // The server knows the file by its random name only.
        _item->_directDownloadUrl.clear();
        _job = new GETFileJob(propagator()->account(), propagator()->fullRemotePath(_item->_encryptedFileName),
            &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    } else if (_item->_directDownloadUrl.isEmpty()) {
        _job = new GETFileJob(propagator()->account(), propagator()->fullRemotePath(_item->_file), &_tmpFile, headers,
            expectedEtagForResume, _resumeStart, this);
    } else {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->_file;
        if (!_item->_directDownloadCookies.isEmpty()) {
            headers["Cookie"] = _item->_directDownloadCookies.toUtf8();
        }
        const QUrl url = QUrl::fromUserInput(_item->_directDownloadUrl);
        _job =
            new GETFileJob(propagator()->account(), url, &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    }
    // For an encrypted file the hash would be that of the cipher text, while the journal records
    // the checksum of the plain text.
    if (!_isEncrypted) {
        // Without a checksum of the server's, the body is hashed for the journal's record.
        _job->setStreamedChecksumType(propagator()->account()->capabilities().preferredUploadChecksumType());
    }
    _job->setBandwidthManager(&propagator()->_bandwidthManager);
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    // Kept on the list until slotGetFinished() removes the job, whatever the outcome of the
    // request.
    addToActiveJobList();
    _job->start();
}

void PropagateDownloadFile::startDownloadInParts(int parts)
{
    // The hash the transmission check will most likely want: the listing's type, else the
    // one the journal records.
    QByteArray checksumType = parseChecksumHeaderType(_item->_checksumHeader);
    if (checksumType.isEmpty()) {
        checksumType = propagator()->account()->capabilities().preferredUploadChecksumType();
    }
    // The parts are written through the file's name, not through the handle in _tmpFile. That
    // handle stays open meanwhile, for the plain GET that may have to follow.
    _ranged = new RangedDownload(propagator()->account(), propagator()->fullRemotePath(_item->_file),
        _tmpFile.fileName(), _item->_size, checksumType, parts, this);
    connect(_ranged.data(), &RangedDownload::finished, this, &PropagateDownloadFile::slotPartsFinished);
    // The number covers the whole file, so unlike in slotDownloadProgress() no resume position is
    // added.
    connect(_ranged.data(), &RangedDownload::progress, this, [this](qint64 bytes) {
        _downloadProgress = bytes;
        propagator()->reportProgress(*_item, bytes);
    });
    addToActiveJobList();
    _ranged->start();
}

// Sorts out three outcomes: parts not served, which leads to a plain GET; a failure, which
// partsFailed() handles; and a complete file, which continues in bodyReceived() like the result of
// a plain GET.
void PropagateDownloadFile::slotPartsFinished()
{
    removeFromActiveJobList();
    // The member is cleared at once so that abort() no longer reaches the finished transfer; the
    // local pointer serves the rest of this method.
    QPointer<RangedDownload> ranged = _ranged;
    _ranged = nullptr;
    if (!ranged) {
        done(SyncFileItem::NormalError, tr("The download ended without a reply"), ErrorCategory::Generic);
        return;
    }
    // Deletion is deferred to the event loop, so the object can still be read below, also from
    // within bodyReceived().
    ranged->deleteLater();
    // The TB-ETag field wins; ETag is used only when the first is absent or empty.
    const QByteArray partsEtag = [&ranged] {
        const QByteArray etag = parseEtag(ranged->rawHeader("TB-ETag").constData());
        return etag.isEmpty() ? parseEtag(ranged->rawHeader("ETag").constData()) : etag;
    }();

    if (ranged->outcome() == RangedDownload::Outcome::NotServedInParts) {
        // Nothing was written: one plain GET, which also reports what the server says.
        qCInfo(lcPropagateDownload) << "The server did not send" << _item->_file << "in parts:" << ranged->httpStatus()
                                    << ranged->errorString();
        // The marker leaves the record: a plain GET fills the file from front to back, so what it
        // leaves behind after an interruption can be resumed.
        SyncJournalDb::DownloadInfo pi = propagator()->_journal->getDownloadInfo(_item->_file);
        pi._etag = _item->_etag;
        propagator()->_journal->setDownloadInfo(_item->_file, pi);
        // An abort may have come in while the parts were tried; without this test a new request
        // would start after it.
        if (propagator()->_abortRequested) {
            _tmpFile.close();
            restoreParentReadOnly();
            done(SyncFileItem::SoftError, ranged->errorString(), ErrorCategory::Generic);
            return;
        }
        startGetJob(QByteArray());
        return;
    }

    _item->_httpErrorCode = ranged->httpStatus();
    _item->_requestId = ranged->requestId();
    if (ranged->outcome() == RangedDownload::Outcome::Failed) {
        partsFailed(ranged, partsEtag);
        return;
    }

    // Whole: from here on as a file downloaded in one piece.
    _item->_httpErrorCode = 200;
    // The file has no holes any more, so the record gets the etag of the reply. If the run ends
    // before the check, the next one can find a complete file and check it without a transfer.
    SyncJournalDb::DownloadInfo pi = propagator()->_journal->getDownloadInfo(_item->_file);
    pi._etag = partsEtag;
    propagator()->_journal->setDownloadInfo(_item->_file, pi);
    _item->_responseTimeStamp = ranged->rawHeader("Date");
    // Remembered before it is overwritten: bodyReceived() compares both etags to learn whether the
    // listed size applies to this content.
    const QByteArray discoveredEtag = _item->_etag;
    if (!partsEtag.isEmpty()) {
        _item->_etag = partsEtag;
    }
    // Parsed as Qt parses the field of a reply.
    QNetworkRequest lastModified;
    lastModified.setRawHeader("Last-Modified", ranged->rawHeader("Last-Modified"));
    const QVariant modified = lastModified.header(QNetworkRequest::LastModifiedHeader);
    if (modified.isValid()) {
        _item->_modtime = Utility::qDateTimeToTime_t(modified.toDateTime());
        if (_item->_modtime <= 0) {
            qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        }
    }
    _tmpFile.close();
    // The lambda refers to a local variable, so bodyReceived() has to call it before returning and
    // must not keep it for the validation that follows later.
    bodyReceived(
        discoveredEtag, [&ranged](const char *name) { return ranged->rawHeader(name); }, ranged->checksumType(),
        ranged->checksum());
}

// Turns what is left of a failed download in parts into an ordinary partial file, if possible. If
// the first of two 100-byte parts stopped at 60 and the second is complete, only the first 60
// bytes can be kept.
void PropagateDownloadFile::partsFailed(RangedDownload *ranged, const QByteArray &partsEtag)
{
    const QNetworkReply::NetworkError err = ranged->networkError();
    const bool fileNotFound = _item->_httpErrorCode == 404;
    const qint64 kept = ranged->contiguousBytes();
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    QString errorString = ranged->errorString();
    // A file gone from the server is no hard error. Its path is marked for remote discovery, so
    // that a later run asks the server about it again.
    if (fileNotFound) {
        qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
        errorString = tr("File was deleted from server");
        status = SyncFileItem::SoftError;
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
    } else if (kept > 0 && err != QNetworkReply::OperationCanceledError) {
        // What arrived without a gap is kept and the next run resumes from it, without an
        // ignore time.
        qCInfo(lcPropagateDownload) << "download of" << _item->_file << "interrupted at" << kept;
        _item->_httpErrorCode = 0;
        propagator()->_needsAnotherSync = true;
        status = SyncFileItem::SoftError;
    }
    // Only a failure not classified above gets its status from the network error.
    if (status == SyncFileItem::NoStatus) {
        status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
    }
    const ErrorCategory category = errorCategoryFromNetworkError(err);
    _tmpFile.close();

    // The file beyond its whole start may have holes: it is cut there, and that start is
    // on disk before the record lets a later run resume from it.
    QString error;
    // The truncation is tried last, when there is something to keep and an etag to tie it to. If
    // it fails, file and record go, as a file with holes must not be resumed.
    if (kept <= 0 || fileNotFound || partsEtag.isEmpty() ||
        !FileSystem::truncateFile(_tmpFile.fileName(), kept, &error)) {
        deleteTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        restoreParentReadOnly();
        done(status, errorString, category);
        return;
    }
    const QString fileName = _tmpFile.fileName();
    // The record loses its parts marker only after the sync has succeeded. A run killed in between
    // still finds the marker and discards the file.
    onPoolThenHere(
        [fileName] {
            QString error;
            return FileSystem::syncFileData(fileName, &error) ? QString() : error;
        },
        [this, partsEtag, status, errorString, category] {
            SyncJournalDb::DownloadInfo pi = propagator()->_journal->getDownloadInfo(_item->_file);
            pi._etag = partsEtag;
            propagator()->_journal->setDownloadInfo(_item->_file, pi);
            propagator()->_journal->commit(QStringLiteral("download file parts"));
            restoreParentReadOnly();
            done(status, errorString, category);
        },
        [this, status, errorString, category](const QString &) {
            deleteTemporaryFile();
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            restoreParentReadOnly();
            done(status, errorString, category);
        });
}

// Makes a read-only parent folder writable for the time of the download and remembers its path and
// that it has to be changed back. An exception from the check is only logged; the download goes on
// and the open shows whether the folder can be written.
void PropagateDownloadFile::makeParentWritableForDownload()
{
    _parentPath = QFileInfo(_tmpFile.fileName()).absolutePath();
    try {
        if (FileSystem::isFolderReadOnly(std::filesystem::path(_parentPath.toStdString()))) {
            FileSystem::setFolderPermissions(_parentPath, FileSystem::FolderPermissions::ReadWrite);
            emit propagator()->touchedFile(_parentPath);
            _needParentFolderRestorePermissions = true;
        }
    } catch (const std::exception &e) {
        qCWarning(lcPropagateDownload) << "exception when checking parent folder access rights" << e.what();
    }
}

// The flag makes repeated calls harmless and leaves alone a folder that was writable from the
// start.
void PropagateDownloadFile::restoreParentReadOnly()
{
    if (_needParentFolderRestorePermissions) {
        FileSystem::setFolderPermissions(_parentPath, FileSystem::FolderPermissions::ReadOnly);
        emit propagator()->touchedFile(_parentPath);
        _needParentFolderRestorePermissions = false;
    }
}

// Closes the file before removing it and leaves the resume record to the caller. Where a matching
// record stays, the next startDownload() takes its name, finds no file and begins at byte 0.
void PropagateDownloadFile::deleteTemporaryFile()
{
    _tmpFile.close();
    FileSystem::remove(_tmpFile.fileName());
}

// Evaluates the end of a plain GET. Errors are sorted into those that drop the partial file and
// those that keep it for resuming; a good reply has its length checked and then goes to
// bodyReceived().
void PropagateDownloadFile::slotGetFinished()
{
    removeFromActiveJobList();

    GETFileJob *job = _job;
    ASSERT(job);
    if (!job) {
        done(SyncFileItem::NormalError, tr("The download ended without a reply"), ErrorCategory::Generic);
        return;
    }

    _item->_httpErrorCode = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_requestId = job->requestId();

    const QNetworkReply::NetworkError err = job->reply()->error();
    if (err != QNetworkReply::NoError) {
        // A 416 matters only for a resumed request: with 500 bytes on disk and a file of 400 on
        // the server, the range starts past the end. The partial file is dropped and another run
        // starts from the beginning.
        const bool badRangeError = job->resumeStart() > 0 && _item->_httpErrorCode == 416;
        if (badRangeError) {
            qCInfo(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
            propagator()->_needsAnotherSync = true;
        }
        const bool fileNotFound = _item->_httpErrorCode == 404;
        if (fileNotFound) {
            qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
        }
        if (_item->_httpErrorCode == 423) {
            qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";
        }

        // Partial content that cannot be trusted goes, with its resume record.
        if (_tmpFile.exists() && (_tmpFile.size() == 0 || badRangeError || fileNotFound)) {
            deleteTemporaryFile();
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        }

        // The download is started over without the direct URL. As the URL is empty then, this
        // branch cannot be taken twice for it. A cancelled transfer is left out, or an abort would
        // start a new request.
        if (!_item->_directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
            qCInfo(lcPropagateDownload) << "Direct download failed, retrying through WebDAV" << err;
            _item->_directDownloadUrl.clear();
            _tmpFile.close();
            start();
            return;
        }

        SyncFileItem::Status status = job->errorStatus();
        QByteArray body;
        QString errorString = _item->_httpErrorCode >= 400 ? job->errorStringParsingBody(&body) : job->errorString();
        const auto softErrorProperty = job->reply()->property("tamberly-custom-soft-error-string");
        // A cancel with this property set on the reply has a reason of its own, which becomes the
        // error text; other cancels are classified like any network error.
        if (err == QNetworkReply::OperationCanceledError && softErrorProperty.isValid()) {
            errorString = softErrorProperty.toString();
            status = SyncFileItem::SoftError;
        } else if (badRangeError) {
            status = SyncFileItem::SoftError;
        } else if (fileNotFound) {
            errorString = tr("File was deleted from server");
            status = SyncFileItem::SoftError;
            propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        }

        if (status == SyncFileItem::NoStatus) {
            // A body cut short too: what arrived stays with its record, and the next run resumes from it.
            status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync, body);
        }
        _tmpFile.close();
        restoreParentReadOnly();
        done(status, errorString, errorCategoryFromNetworkError(err));
        return;
    }

    _item->_responseTimeStamp = job->reply()->rawHeader("Date");
    // The listed etag is kept for bodyReceived(), because the reply may replace the one in the
    // item.
    const QByteArray discoveredEtag = _item->_etag;
    if (!job->etag().isEmpty()) {
        // The GET's etag is the version the content belongs to.
        _item->_etag = parseEtag(job->etag().constData());
    }
    if (job->lastModified() != 0) {
        _item->_modtime = job->lastModified();
        if (_item->_modtime <= 0) {
            qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        }
    }

    _tmpFile.close();
    _tmpFile.flush();

    // Size checks; compressed replies over HTTP/2 carry no usable length.
    const QByteArray sizeHeader("Content-Length");
    const QByteArray contentEncoding = job->reply()->rawHeader("content-encoding").toLower();
    const bool http2Compressed = (contentEncoding == "gzip" || contentEncoding == "deflate") &&
        job->reply()->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (!http2Compressed) {
        const bool hasSizeHeader = job->reply()->hasRawHeader(sizeHeader);
        const qint64 bodySize = job->reply()->rawHeader(sizeHeader).toLongLong();
        // The reply claims an empty body although the file has content. The partial file is
        // removed, so that the next try does not ask for a range again.
        if (hasSizeHeader && _tmpFile.size() > 0 && bodySize == 0) {
            deleteTemporaryFile();
            restoreParentReadOnly();
            done(SyncFileItem::SoftError,
                QStringLiteral("Broken webserver returning empty content length for non-empty file on resume"),
                ErrorCategory::Generic);
            return;
        }
        // Content-Length counts this reply's body alone. Resumed at 300 with a length of 700, the
        // file must have 1000 bytes; at 800 only 500 of the 700 arrived, and file and record stay
        // for the next run.
        if (bodySize > 0 && bodySize != _tmpFile.size() - job->resumeStart()) {
            qCDebug(lcPropagateDownload) << bodySize << _tmpFile.size() << job->resumeStart();
            const qint64 received = _tmpFile.size() - job->resumeStart();
            if (received > 0 && received < bodySize) {
                // A connection that ended early without an error from the network layer:
                // like any body cut mid-way, what arrived is kept for the next run and the
                // cut does not count as a failed try.
                _item->_httpErrorCode = 0;
            }
            propagator()->_needsAnotherSync = true;
            restoreParentReadOnly();
            done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."), ErrorCategory::Generic);
            return;
        }
    }

    // The checksum computed while the body was written stands for the file only if it
    // covers every byte of it.
    const bool streamedWhole = !_isEncrypted && job->streamedChecksumLength() == _tmpFile.size();
    // The reply outlives the call below, which reads the header fields before it returns.
    QNetworkReply *reply = job->reply();
    bodyReceived(
        discoveredEtag, [reply](const char *name) { return reply->rawHeader(name); },
        streamedWhole ? job->streamedChecksumType() : QByteArray(),
        streamedWhole ? job->streamedChecksum() : QByteArray());
}

// The point where a plain GET and a download in parts meet, with the temporary file closed. It
// first rejects bodies of the wrong size, then notes the conflict fields, and last starts the
// checksum validation, whose result arrives through a signal.
void PropagateDownloadFile::bodyReceived(const QByteArray &discoveredEtag,
    const std::function<QByteArray(const char *)> &field, const QByteArray &streamedChecksumType,
    const QByteArray &streamedChecksum)
{
    // The version discovery listed has a known size: anything else is not that file. With
    // virtual files an encrypted item lists its plain size; its content carries the tag too.
    const auto &vfs = propagator()->syncOptions()._vfs;
    // A listed plain size of 100 means that 116 bytes have to arrive in this case: the cipher text
    // and its 16-byte tag.
    const qint64 listedSize =
        _item->_size >= 0 && !_item->_encryptedFileName.isEmpty() && vfs && vfs->mode() != Vfs::Off ? _item->_size + 16
                                                                                                    : _item->_size;
    // The size is compared only if the content belongs to the listed version, that is, if the etag
    // did not change in between. An empty file of a listed size above 0 is left to the next test,
    // which has its own message.
    if (!_item->_etag.isEmpty() && _item->_etag == discoveredEtag && listedSize >= 0 && _tmpFile.size() != listedSize &&
        !(_tmpFile.size() == 0 && listedSize > 0)) {
        qCWarning(lcPropagateDownload) << "downloaded size" << _tmpFile.size() << "differs from the listed size"
                                       << listedSize << "of" << _item->_file;
        deleteTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        propagator()->_needsAnotherSync = true;
        restoreParentReadOnly();
        done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."), ErrorCategory::Generic);
        return;
    }

    if (_tmpFile.size() == 0 && _item->_size > 0) {
        deleteTemporaryFile();
        restoreParentReadOnly();
        done(SyncFileItem::NormalError,
            tr("The downloaded file is empty, but the server said it should have been %1.")
                .arg(Utility::octetsToString(_item->_size)),
            ErrorCategory::Generic);
        return;
    }

    // The conflict data is only collected here. downloadRenamed() writes it to the journal, so a
    // download that fails before that leaves no conflict record.
    if (field("TB-Conflict") == "1") {
        _conflictRecord.path = _item->_file.toUtf8();
        _conflictRecord.basePath = field("TB-ConflictInitialBasePath");
        _conflictRecord.baseFileId = field("TB-ConflictBaseFileId");
        _conflictRecord.baseEtag = field("TB-ConflictBaseEtag");
        const auto baseMtime = field("TB-ConflictBaseMtime");
        if (!baseMtime.isEmpty()) {
            _conflictRecord.baseModtime = baseMtime.toLongLong();
        }
    }

    // Kept for transmissionChecksumValidated(), which can use the value as content checksum when
    // the server's header has a different type.
    _streamedChecksumType = streamedChecksumType;
    _streamedChecksum = streamedChecksum;

    const QByteArray checksumHeader = transmissionChecksumHeader(field("TB-Checksum"), field("Content-MD5"));
    auto validator = newTransmissionValidator();
    // A hash made while the body arrived spares a second read of the file if it has the type the
    // server names. After a resume at byte 300 of 1000, a hash over the 700 new bytes does not
    // cover the file; slotGetFinished() then passes none and the file is read.
    if (!_streamedChecksum.isEmpty() && parseChecksumHeaderType(checksumHeader) == _streamedChecksumType) {
        validator->startWithKnownChecksum(checksumHeader, _streamedChecksumType, _streamedChecksum);
    } else {
        validator->start(_tmpFile.fileName(), checksumHeader);
    }
}

// Shared by fresh bodies and by complete files left from an earlier run. Both outcomes are
// connected before the caller starts the validator, so no result can be missed.
ValidateChecksumHeader *PropagateDownloadFile::newTransmissionValidator()
{
    auto validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this, &PropagateDownloadFile::slotChecksumFail);
    return validator;
}

// A mismatch need not mean a damaged download, as the server's stored checksum may be outdated.
// Where the account supports it, the server is asked to compute it again; other failures end the
// download directly.
void PropagateDownloadFile::slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
    const QByteArray &calculatedChecksum, ValidateChecksumHeader::FailureReason reason)
{
    if (reason == ValidateChecksumHeader::ChecksumMismatch &&
        propagator()->account()->isChecksumRecalculateRequestSupported()) {
        // Put together in the "type:checksum" form of the header, so that the server's answer can
        // be compared with it as a whole.
        const QByteArray calculatedChecksumHeader(calculatedChecksumType + ':' + calculatedChecksum);
        qCInfo(lcPropagateDownload) << "Checksum validation has failed for file:" << _tmpFile.fileName()
                                    << " Requesting checksum recalculation on the server...";
        QNetworkRequest req;
        req.setRawHeader("X-Recalculate-Hash", calculatedChecksumType);
        // The server knows a file of an encrypted folder by its random name only.
        const QString remoteName = _isEncrypted ? _item->_encryptedFileName : _item->_file;
        auto job = new SimpleFileJob(propagator()->account(), propagator()->fullRemotePath(remoteName), this);
        connect(
            job, &SimpleFileJob::finishedSignal, this, [this, calculatedChecksumHeader, errMsg](QNetworkReply *reply) {
                processChecksumRecalculate(reply, calculatedChecksumHeader, errMsg);
            });
        job->startRequest(QByteArrayLiteral("PATCH"), req);
        return;
    }
    checksumValidateFailedAbortDownload(errMsg);
}

// If the newly computed checksum equals the local one, the content was right and the download
// continues as if the first validation had passed. A failed request or a different value ends it
// with the original error message.
void PropagateDownloadFile::processChecksumRecalculate(
    QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url()
                                        << " Recalculation request has finished with error:" << reply->errorString();
        checksumValidateFailedAbortDownload(errorMessage);
        return;
    }
    const QByteArray newChecksumHeaderFromServer = reply->rawHeader("TB-Checksum");
    if (newChecksumHeaderFromServer == originalChecksumHeader) {
        const auto newChecksumHeaderFromServerSplit = newChecksumHeaderFromServer.split(':');
        // Type and checksum are handed on separately, so a header without a colon is not accepted.
        if (newChecksumHeaderFromServerSplit.size() > 1) {
            transmissionChecksumValidated(
                newChecksumHeaderFromServerSplit.first(), newChecksumHeaderFromServerSplit.last());
            return;
        }
    }
    qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url() << " "
                                    << newChecksumHeaderFromServer << "!=" << originalChecksumHeader;
    checksumValidateFailedAbortDownload(errorMessage);
}

// The content is not trusted, so file and record both go: the next run, requested here, loads the
// file from byte 0 instead of resuming or checking the same bytes again.
void PropagateDownloadFile::checksumValidateFailedAbortDownload(const QString &errMsg)
{
    deleteTemporaryFile();
    propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    propagator()->_needsAnotherSync = true;
    restoreParentReadOnly();
    done(SyncFileItem::SoftError, errMsg, ErrorCategory::Generic);
}

// Finds the checksum of the content for the journal once the transfer has been validated, and
// decrypts first where needed. It is also entered from processChecksumRecalculate().
void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = propagator()->account()->capabilities().preferredUploadChecksumType();

    if (_isEncrypted) {
        // What arrived is cipher text: decrypt (verifying its tag) before anything about
        // the content is recorded; the content checksum is that of the plaintext.
        if (!_downloadEncryptedHelper || !_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            const QString error = _downloadEncryptedHelper ? _downloadEncryptedHelper->errorString() : QString();
            deleteTemporaryFile();
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            restoreParentReadOnly();
            done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
            return;
        }
        // The temporary file now holds plain text. Its record goes, so that no later run takes it
        // for a part of the cipher text.
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        auto computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(theContentChecksumType.isEmpty() ? checksumType : theContentChecksumType);
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
        computeChecksum->start(_tmpFile.fileName());
        return;
    }

    // Reuse the transmission checksum as content checksum where it has the right type.
    if (theContentChecksumType == checksumType || theContentChecksumType.isEmpty()) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    if (!_streamedChecksum.isEmpty() && theContentChecksumType == _streamedChecksumType) {
        contentChecksumComputed(_streamedChecksumType, _streamedChecksum);
        return;
    }
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    computeChecksum->start(_tmpFile.fileName());
}

// Stores the content's checksum in the item, for the journal and for the comparison below, and
// then looks for a way to leave the local file untouched.
void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);

    const QString localFile = propagator()->fullLocalPath(_item->_file);
    if (_item->_instruction != DODAD_INSTRUCTION_CONFLICT && FileSystem::fileExists(localFile)) {
        SyncJournalFileRecord record;
        // Same time but another etag suggests that the content did not change. The local file is
        // hashed with the same type, so that the two headers can be compared.
        if (propagator()->_journal->getFileRecord(_item->_file, &record) && record.isValid() &&
            record._modtime == _item->_modtime && record._etag != _item->_etag) {
            // Perhaps only the etag changed on the server: compare the contents.
            auto computeChecksum = new ComputeChecksum(this);
            computeChecksum->setChecksumType(checksumType);
            connect(computeChecksum, &ComputeChecksum::done, this,
                &PropagateDownloadFile::localFileContentChecksumComputed);
            computeChecksum->start(localFile);
            return;
        }
    }
    finalizeDownload();
}

void PropagateDownloadFile::localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    // With equal content the new copy is dropped and just the record is renewed, so the user's
    // file is not replaced. If the local file gave no checksum, the new copy is installed as
    // usual.
    if (!checksum.isEmpty() && makeChecksumHeader(checksumType, checksum) == _item->_checksumHeader) {
        qCInfo(lcPropagateDownload) << "Content of" << _item->_file << "unchanged; only the etag changed";
        deleteTemporaryFile();
        restoreParentReadOnly();
        updateMetadata(false);
        return;
    }
    finalizeDownload();
}

void PropagateDownloadFile::finalizeDownload()
{
    // Before the file takes any name of the user's, its data is on disk: a power cut must
    // not leave an empty or partial file that the journal records as synced. The wait for
    // the disk happens on a pool thread, where several downloads' syncs share the file
    // system's commits and this thread goes on with other work.
    const QString fileName = _tmpFile.fileName();
    // When the sync fails, file and resume record are dropped, because it is not known how much of
    // the data reached the disk.
    onPoolThenHere(
        [fileName] {
            QString error;
            return FileSystem::syncFileData(fileName, &error) ? QString() : error;
        },
        [this] { downloadFinished(); },
        [this](const QString &error) {
            deleteTemporaryFile();
            propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            restoreParentReadOnly();
            done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
        });
}

// Runs wait on a pool thread and then one of the two callbacks on this object's thread. wait must
// not touch members, which is why the callers give it a copy of the file name. next and failed may
// use them.
void PropagateDownloadFile::onPoolThenHere(const std::function<QString()> &wait, const std::function<void()> &next,
    const std::function<void(const QString &)> &failed)
{
    // The watcher is a child of this job: if the job is destroyed first, neither callback runs,
    // although the work on the pool still goes on to its end.
    auto watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, next, failed] {
        const QString error = watcher->result();
        watcher->deleteLater();
        if (error.isEmpty()) {
            next();
        } else {
            failed(error);
        }
    });
    // Started after the connection above is made, so that even work that ends at once is noticed.
    watcher->setFuture(QtConcurrent::run([wait] {
        const QString error = wait();
        // An empty text means success: a failure always says something.
        return error.isNull() ? QString() : (error.isEmpty() ? QStringLiteral("Local disk error") : error);
    }));
}

// Gives the checked file its final name. Time and permissions are set on the temporary file first,
// so the file appears under its name complete; then conflicts and local changes are dealt with,
// and the rename comes last.
void PropagateDownloadFile::downloadFinished()
{
    ASSERT(!_tmpFile.isOpen());
    const QString fn = propagator()->fullLocalPath(_item->_file);
    const auto &vfs = propagator()->syncOptions()._vfs;

    const auto invalidTime = [this] {
        deleteTemporaryFile();
        propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        restoreParentReadOnly();
        done(SyncFileItem::NormalError,
            tr("File %1 has invalid modified time reported by server. Do not save it.")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
    };

    if (_item->_modtime <= 0) {
        invalidTime();
        return;
    }
    FileSystem::setModTime(_tmpFile.fileName(), _item->_modtime);
    // Read back: the file system may round the time.
    _item->_modtime = FileSystem::getModTime(_tmpFile.fileName());
    if (_item->_modtime <= 0) {
        invalidTime();
        return;
    }

    // Asked once more, as a file with a clashing name may have appeared during the transfer.
    if (propagator()->localFileNameClash(_item->_file)) {
        _item->_instruction = DODAD_INSTRUCTION_CASE_CLASH_CONFLICT;
    }

    // In a case clash the file found at this path is a different one whose name differs in case;
    // its permissions and placeholder state must not be carried over.
    bool previousFileExists =
        FileSystem::fileExists(fn) && _item->_instruction != DODAD_INSTRUCTION_CASE_CLASH_CONFLICT;
    if (previousFileExists) {
        const QFileInfo existing(fn);
        if (!existing.isDir()) {
            const auto existingPermissions = existing.permissions();
            // The rename would otherwise lose the permissions of the file it replaces, such as the
            // executable bit of a script.
            if (existingPermissions != QFileInfo(_tmpFile.fileName()).permissions()) {
                _tmpFile.setPermissions(existingPermissions);
            }
        }
        const auto result = vfs->convertToPlaceholder(_tmpFile.fileName(), *_item, fn, Vfs::AllMetadata);
        if (!result) {
            restoreParentReadOnly();
            done(SyncFileItem::NormalError, result.error(), ErrorCategory::Generic);
            return;
        }
    }

    // The write protection goes onto the temporary file, so the new version does not first appear
    // writable under its final name.
    const bool lockedByOther = _item->_locked == SyncFileItem::LockStatus::LockedItem &&
        (_item->_lockOwnerType != SyncFileItem::LockOwnerType::UserLock ||
            _item->_lockOwnerId != propagator()->account()->davUser());
    if (lockedByOther) {
        qCDebug(lcPropagateDownload) << fn << "file is locked: making it read only";
        FileSystem::setFileReadOnly(_tmpFile.fileName(), true);
    } else {
        const bool readOnly =
            !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermWrite);
        qCDebug(lcPropagateDownload) << fn << "file is not locked: making it"
                                     << (readOnly ? "read only" : "read write");
        FileSystem::setFileReadOnlyWeak(_tmpFile.fileName(), readOnly);
    }

    bool isConflict = false;
    // Contents decide here, not the instruction alone: if the local file equals the download, it
    // is simply replaced. A folder at the path counts as a conflict without a comparison.
    if (_item->_instruction == DODAD_INSTRUCTION_CONFLICT) {
        isConflict = QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile.fileName());
    } else {
        isConflict = _item->_instruction == DODAD_INSTRUCTION_CASE_CLASH_CONFLICT;
    }

    if (isConflict) {
        if (_item->_instruction == DODAD_INSTRUCTION_CASE_CLASH_CONFLICT) {
            qCInfo(lcPropagateDownload) << "downloading case clashed file" << _item->_file;
            // This way bypasses the rename below: the temporary file is handed over to be stored
            // under a name of its own, and the local file keeps its place.
            const auto caseClashConflictResult = propagator()->createCaseClashConflict(_item, _tmpFile.fileName());
            restoreParentReadOnly();
            doneAfterCaseClashConflict(caseClashConflictResult);
            return;
        }
        QString error;
        // Moves the local file aside. If that fails, the complete temporary file and its record
        // stay, and the next run can check it without loading it again.
        if (!propagator()->createConflict(_item, associatedComposite(), &error)) {
            restoreParentReadOnly();
            done(SyncFileItem::SoftError, error, ErrorCategory::Generic);
            return;
        }
        // The path is free now, so the tests for changes to the replaced file do not apply.
        previousFileExists = false;
    }

    // A conflict item compared the file under the plain name, which it may replace then.
    if (previousFileExists &&
        (vfs->mode() == Vfs::WindowsCfApi || _item->_type != ItemTypeVirtualFileDownload ||
            _item->_instruction == DODAD_INSTRUCTION_CONFLICT)) {
        // The user changed the file while it was downloading: keep it, try again later.
        // Size and time survive an edit in place by a program that sets the old time back;
        // the inode and change time discovery saw do not (Cloud Files placeholders are
        // worked on by the platform in between, and are left to size and time).
        quint64 inode = 0;
        qint64 changeTime = 0;
        // A change time of 0 means that discovery recorded none; then size and time alone have to
        // do, as they also do when inode and change time cannot be read.
        const bool rewritten = _item->_changeTime != 0 && vfs->mode() != Vfs::WindowsCfApi &&
            FileSystem::getInodeAndChangeTime(fn, &inode, &changeTime) &&
            (inode != _item->_inode || changeTime != _item->_changeTime);
        if (rewritten || !FileSystem::verifyFileUnchanged(fn, _item->_previousSize, _item->_previousModtime)) {
            propagator()->_needsAnotherSync = true;
            restoreParentReadOnly();
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
            return;
        }
    } else if (previousFileExists && vfs->mode() == Vfs::WithSuffix && _item->_type == ItemTypeVirtualFileDownload &&
        !QFileInfo(fn).isDir()) {
        // Hydration writes beside the placeholder: a file under the plain name was saved by
        // the user since discovery, and is not the download's to replace.
        propagator()->_needsAnotherSync = true;
        restoreParentReadOnly();
        done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
        return;
    }

    // A link or folder standing where the file goes is never replaced through this path.
    const QFileInfo target(fn);
    if (target.isSymLink() || (target.isDir() && !isConflict)) {
        propagator()->_needsAnotherSync = true;
        restoreParentReadOnly();
        done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::Generic);
        return;
    }

    QString error;
    emit propagator()->touchedFile(fn);
    // The rename replaces the old file in one step but does not yet bring the new name to disk;
    // the folder sync below does that.
    if (!FileSystem::uncheckedRenameReplaceUnsynced(_tmpFile.fileName(), fn, &error)) {
        qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
        // A locked target is reported through its own signal; other failures ask for another run.
        if (FileSystem::isFileLocked(fn)) {
            emit propagator()->seenLockedFile(fn);
        } else {
            propagator()->_needsAnotherSync = true;
        }
        restoreParentReadOnly();
        done(SyncFileItem::SoftError, error, ErrorCategory::Generic);
        return;
    }
    // Only now, since the rename itself needs write access to the folder.
    restoreParentReadOnly();
    // The hidden attribute was set on the temporary file and came along with the rename.
    FileSystem::setFileHidden(fn, false);
    // The journal needs the size on disk; after decryption it differs from the number of bytes
    // received.
    _item->_size = FileSystem::getSize(fn);

    // The journal records the file only once its new name is on disk; one sync of the
    // folder may serve the renames of several downloads.
    propagator()->_folderSyncs.syncParentFolder(fn, this, [this, isConflict](const QString &error) {
        if (error.isEmpty()) {
            downloadRenamed(isConflict);
            return;
        }
        // The file is in place, but no record is written for it, so the journal does not claim a
        // state that a power cut could undo.
        propagator()->_needsAnotherSync = true;
        done(SyncFileItem::NormalError, error, ErrorCategory::Generic);
    });
}

// Continues once the folder sync has succeeded: conflict record, leftover placeholder, then the
// file's record. isConflict may still turn true on the way.
void PropagateDownloadFile::downloadRenamed(bool isConflict)
{
    if (_conflictRecord.isValid()) {
        propagator()->_journal->setConflictRecord(_conflictRecord);
    }
    if (!finishSuffixHydration(&isConflict))
        return;
    updateMetadata(isConflict);
}

// In suffix mode the hydrated file stands beside its placeholder, so the placeholder, its record
// and its pin state have to be cleared up. False means that done() has already been called; other
// modes return true at once.
bool PropagateDownloadFile::finishSuffixHydration(bool *isConflict)
{
    const auto &vfs = propagator()->syncOptions()._vfs;
    if (vfs->mode() != Vfs::WithSuffix)
        return true;
    if (_item->_type == ItemTypeVirtualFileDownload) {
        const QString virtualFile = _item->_file + vfs->fileSuffix();
        const auto fsPath = propagator()->fullLocalPath(virtualFile);
        qCDebug(lcPropagateDownload) << "Download of previous virtual file finished" << fsPath;
        // Only a placeholder that is still dehydrated may be deleted below.
        if (FileSystem::fileExists(fsPath) && !vfs->isDehydratedPlaceholder(fsPath)) {
            // The user wrote into the placeholder: that content is kept, never deleted.
            QString keptAs;
            QString error;
            if (!PropagateFilledPlaceholderJob::keepContent(
                    propagator(), virtualFile, PropagateFilledPlaceholderJob::KeepMode::MoveAside, &keptAs, &error)) {
                propagator()->_needsAnotherSync = true;
                done(SyncFileItem::SoftError,
                    tr("The placeholder %1 holds content of its own, which could not be kept aside: %2")
                        .arg(QDir::toNativeSeparators(virtualFile), error),
                    ErrorCategory::Generic);
                return false;
            }
            *isConflict = true;
        } else if (FileSystem::fileExists(fsPath)) {
            QString error;
            if (!FileSystem::remove(fsPath, &error)) {
                // Its record stays with it: the next run finds the file complete beside the
                // placeholder, as after an interruption here, and settles both.
                qCWarning(lcPropagateDownload) << "Could not remove the placeholder" << fsPath << error;
                propagator()->_needsAnotherSync = true;
                done(SyncFileItem::SoftError,
                    tr("The placeholder %1 could not be removed: %2").arg(QDir::toNativeSeparators(virtualFile), error),
                    ErrorCategory::Generic);
                return false;
            }
        }
        // Comes after the placeholder is gone or moved aside: with its record deleted first, a
        // placeholder left on disk would be unknown to the journal.
        if (!propagator()->_journal->deleteFileRecord(virtualFile)) {
            qCWarning(lcPropagateDownload) << "could not delete file from local DB" << virtualFile;
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(virtualFile),
                ErrorCategory::Generic);
            return false;
        }
        // Reads the state set on the placeholder itself. An explicit one moves to the real name,
        // and the old name goes back to Inherited so that nothing stays pinned there. Failures are
        // only logged, since the content is complete.
        const auto pin = propagator()->_journal->internalPinStates().rawForPath(virtualFile.toUtf8());
        if (pin && *pin != PinState::Inherited) {
            if (!vfs->setPinState(_item->_file, *pin) || !vfs->setPinState(virtualFile, PinState::Inherited)) {
                qCWarning(lcPropagateDownload) << "Could not set pin state of" << virtualFile;
            }
        }
    }
    // The file now has its content, which contradicts a pin of OnlineOnly, be it explicit or taken
    // from a parent; the pin is lifted for this file.
    const auto pinState = vfs->pinState(_item->_file);
    if (pinState && *pinState == PinState::OnlineOnly && !vfs->setPinState(_item->_file, PinState::Unspecified)) {
        qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->_file;
    }
    return true;
}

// Writes the file's record and ends the job. Virtual files, dehydration, equal conflicts and
// changes of the etag alone end here too, without passing through downloadFinished().
void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    const QString fn = propagator()->fullLocalPath(_item->_file);
    // On false the job has been ended already, and the resume record stays as it is.
    if (!updateMetadataOrEnd(*_item)) {
        return;
    }

    // The resume record goes only after the file's own record has been written; the commit then
    // makes both changes permanent.
    propagator()->_journal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    propagator()->_journal->commit(QStringLiteral("download file start2"));

    // The lines below still use the item and other members, so done() must not destroy this object
    // before the method returns.
    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, QString(), ErrorCategory::None);

    // The name has to match as a whole path component, at the top level or in a folder. A file
    // marked PermShared is not treated as a recall list, whatever its name.
    if (!_item->_remotePerm.hasPermission(RemotePermissions::PermShared) &&
        (_item->_file == QLatin1String(".sys.admin#recall#") ||
            _item->_file.endsWith(QLatin1String("/.sys.admin#recall#")))) {
        handleRecallFile(fn, propagator()->localPath(), *propagator()->_journal);
    }

    // Lock and permissions are applied here again, because the ways without a transfer have not
    // set them on the file.
    const bool isOwnLock = (_item->_lockOwnerType == SyncFileItem::LockOwnerType::UserLock ||
                               _item->_lockOwnerType == SyncFileItem::LockOwnerType::TokenLock) &&
        _item->_lockOwnerId == propagator()->account()->davUser();
    if (_item->_locked == SyncFileItem::LockStatus::LockedItem && !isOwnLock) {
        qCDebug(lcPropagateDownload) << fn << "file is locked: making it read only";
        FileSystem::setFileReadOnly(fn, true);
    } else {
        const bool readOnly =
            !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::PermWrite);
        FileSystem::setFileReadOnlyWeak(fn, readOnly);
    }

    const qint64 duration = _stopwatch.elapsed();
    // Only a warning in the log: a job expected to be quick took more than 5000 ms, counted from
    // startAfterIsEncryptedIsChecked().
    if (isLikelyFinishedQuickly() && duration > 5 * 1000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << duration << "msec for"
                                       << _item->_size - _resumeStart << "bytes for" << _item->_file;
    }
}

// received counts the bytes of this request alone: resumed at 300 with 200 received, 500 are
// reported. _downloadProgress keeps the 200, as committedDiskSpace() subtracts the resume position
// itself.
void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job) {
        return;
    }
    _downloadProgress = received;
    propagator()->reportProgress(*_item, _resumeStart + received);
}

// Stops whichever transfer is running, a plain GET or one in parts. An asynchronous abort is
// reported as finished straight away, without waiting for the transfer's own signal.
void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply()) {
        _job->reply()->abort();
    }
    if (_ranged) {
        _ranged->abort();
    }
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

} // namespace TBK
