/*
 * Takes in uploads sent whole, as chunks in two naming styles, or as many files in one multipart
 * body, and passes the result to DavHandler for storing. Chunks gather in a folder per upload. The
 * request that completes it renames the folder with claim(), assembles without holding _mutex,
 * then must call release(), which discards the chunks or gives them back. _mutex guards those
 * renames, the remembered replies and the jobs; _discardMutex guards the queue of the background
 * deleting thread. recover() has to run before requests are served. Whole and chunked uploads end
 * in finished(), which can turn the reply into a job to poll.
 */
#include "uploadhandler.h"

#include "devservertokens.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include <QMap>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

Q_LOGGING_CATEGORY(lcUploadHandler, "dravik.devserver.upload", QtInfoMsg)

namespace TBK {

namespace {
// A chunk folder whose name ends in this is owned by the request assembling it. The state lives on
// the disk, not in memory, so it outlasts the process and recover() has to undo it.
const char claimSuffix[] = ".assembling";
// Sits below the same data folder as the chunk folders, so moving a folder here is normally a
// rename and copies nothing.
const char discardFolder[] = "/discarded";
// How long a second request waits for the one assembling the same chunks before it is answered
// 423.
constexpr int claimWaitSecs = 60;
// How many replies of completed uploads are remembered for requests that are sent again; beyond it
// the oldest entry goes.
constexpr int resultLimit = 1000;
// Buffer size of the plain read and write copy; the kernel copy asks for 64 times as much per
// call, 64 MiB.
constexpr qint64 copyBlock = 1024 * 1024;
// Parts are read in small steps: most are small, and a part is found by reading past its end.
constexpr qint64 partBlock = 64 * 1024;
// Jobs are not removed when their result is fetched, so this limit is what keeps the table from
// growing.
constexpr int jobLimit = 10000;
// The name pattern in put() lets through counts of up to six digits, so 999999 matches it and is
// refused by this limit.
constexpr int maxChunks = 100000;
// A longer line is not an error in itself: readLine() returns it in pieces of this size.
constexpr int maxPartHeaderLine = 16 * 1024;
// Exactly 100 headers pass, as the loop in readHeaders() runs once more for the blank line; the
// 101st makes it fail.
constexpr int maxPartHeaders = 100;

// Names of upload collections and of the chunks in them.
const QRegularExpression uploadNamePattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}$"));

// Finds the first header of that name, ignoring case. A missing header and one with an empty value
// both give an empty result.
QByteArray replyHeader(const DevServerReply &reply, const char *name)
{
    for (const auto &h : reply.headers)
        if (qstricmp(h.first.constData(), name) == 0)
            return h.second;
    return QByteArray();
}

// The message of a WebDAV error document.
QString errorMessage(const DevServerReply &reply)
{
    // Descends into the "error" root and skips its other children until "message" turns up. A body
    // that is not such a document gives the fallback text, for example "Error 507".
    QXmlStreamReader r(reply.body);
    while (r.readNextStartElement()) {
        if (r.name() == QLatin1String("message"))
            return r.readElementText();
        if (r.name() != QLatin1String("error"))
            r.skipCurrentElement();
    }
    return QStringLiteral("Error %1").arg(reply.status);
}

// Turns text of any length and with any characters into 40 hex digits, so user names and paths
// containing "/" can serve as a single folder name.
QByteArray hexName(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex();
}

QByteArray uploadCompact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Reads the parts of a multipart body from a file, one part at a time, so that memory
// stays bounded whatever the size of the parts.
class MultipartReader
{
public:
    // The delimiter is kept with its two leading dashes, as it stands at the start of a line. The
    // file is held by reference, must be open, and its position is the reader's only state, so the
    // calls have to follow the order of the message: skipPreamble(), then readHeaders() and
    // copyBody() in turn.
    MultipartReader(QFile &file, const QByteArray &boundary)
        : _file(file)
        , _boundary("--" + boundary)
    { }

    // Moves past the text before the first part. False means that no part follows: the closing
    // delimiter came first, the file ended, or 1000 lines went by without a delimiter.
    bool skipPreamble()
    {
        for (int lines = 0; lines < 1000 && !_file.atEnd(); ++lines) {
            const QByteArray line = readLine();
            if (line == _boundary)
                return true;
            if (line == _boundary + "--")
                return false;
        }
        return false;
    }

    // Reads up to and including the blank line, which leaves the file at the first byte of the
    // part's body.
    bool readHeaders(HeaderList *headers)
    {
        headers->clear();
        while (headers->size() <= maxPartHeaders) {
            // Tested before reading, because readLine() returns an empty line at the end of the
            // file too, and that would pass for the blank line that ends the headers.
            if (_file.atEnd())
                return false;
            const QByteArray line = readLine();
            if (line.isEmpty())
                return true;
            // A line without a colon, or with an empty name before it, makes the whole message
            // malformed.
            const int colon = line.indexOf(':');
            if (colon <= 0)
                return false;
            headers->append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return false;
    }

    // Copies the body up to the next delimiter into `out`, adding it to `hash` on the way;
    // `last` tells whether that delimiter closed the message.
    bool copyBody(QFile &out, QCryptographicHash &hash, qint64 *size, bool *last)
    {
        // The line break before the boundary belongs to the delimiter, not to the body, so it is
        // neither written nor hashed.
        const QByteArray delimiter = "\r\n" + _boundary;
        QByteArray buffer;
        // File offset of the first byte in the buffer. It moves along with each flush, so that a
        // position in the buffer can be turned back into one in the file.
        qint64 bufferStart = _file.pos();
        *size = 0;
        while (true) {
            const QByteArray more = _file.read(partBlock);
            // Bytes searched in an earlier round are skipped, except for a tail in which a
            // delimiter may have begun. With the boundary "abc" the delimiter has 7 bytes, so the
            // search starts 6 bytes before the new data.
            const int searchFrom = qMax(0, buffer.size() - delimiter.size() + 1);
            buffer += more;
            const int at = buffer.indexOf(delimiter, searchFrom);
            if (at >= 0) {
                if (out.write(buffer.constData(), at) != at)
                    return false;
                hash.addData(buffer.constData(), at);
                *size += at;
                // The read went past the delimiter into the next part, so the file is set back to
                // just behind it, where the next readHeaders() has to begin.
                if (!_file.seek(bufferStart + at + delimiter.size()))
                    return false;
                const QByteArray rest = readLine();
                *last = rest.startsWith("--");
                // Only "--" or blanks may follow the boundary on its line. Other text there means
                // that the line merely starts like the boundary, and the part is given up as
                // malformed.
                return *last || rest.trimmed().isEmpty();
            }
            if (more.isEmpty())
                return false; // the message ended inside a part
            // Holds back one byte less than the delimiter's length, since those bytes may be the
            // start of one that the next read completes. The rest cannot belong to a delimiter and
            // is written out, so the buffer stays near one read step in size.
            const int keep = qMin(buffer.size(), delimiter.size() - 1);
            const int flush = buffer.size() - keep;
            if (out.write(buffer.constData(), flush) != flush)
                return false;
            hash.addData(buffer.constData(), flush);
            *size += flush;
            bufferStart += flush;
            buffer.remove(0, flush);
        }
    }

private:
    // Strips one line ending, "\n" or "\r\n", so that lines compare equal to the boundary
    // whichever of the two the client sends.
    QByteArray readLine()
    {
        QByteArray line = _file.readLine(maxPartHeaderLine);
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        return line;
    }

    QFile &_file;
    QByteArray _boundary;
};

// An empty result stands for every refusal alike: another content type, no boundary parameter, an
// empty boundary, or one of more than 200 bytes. Quotes around the value are taken off, so "abc"
// in quotes and bare abc give the same boundary.
QByteArray boundaryOf(const QByteArray &contentType)
{
    const QList<QByteArray> params = contentType.split(';');
    if (params.isEmpty() || params.first().trimmed().toLower() != "multipart/related")
        return QByteArray();
    for (const QByteArray &p : params.mid(1)) {
        const QByteArray param = p.trimmed();
        if (param.toLower().startsWith("boundary=")) {
            QByteArray value = param.mid(9).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value.size() <= 200 ? value : QByteArray();
        }
    }
    return QByteArray();
}
} // namespace

UploadHandler::UploadHandler(DevServerStore &store, DavHandler &dav)
    : _store(store)
    , _dav(dav)
{ }

UploadHandler::~UploadHandler()
{
    {
        // Set under the mutex so that the remover cannot test the flag, miss the change and then
        // sleep through the wake-up.
        std::lock_guard<std::mutex> lock(_discardMutex);
        _stopping = true;
    }
    _discardWake.notify_all();
    // Waits until the remover has worked through its queue, which may take a while if large
    // folders are left. The thread exists only if something was discarded.
    if (_remover.joinable())
        _remover.join();
}

// Gets a folder out of the way by a rename and leaves the slow deletion to a thread, because
// release() calls this while holding _mutex and would otherwise block other uploads for that time.
void UploadHandler::discard(const QString &folder)
{
    // The running number tells the folders of this process apart, and the process id keeps them
    // from clashing with those another process left.
    const QString parent = _store.dataDir() + QLatin1String(discardFolder);
    const QString target = parent + QLatin1Char('/') + QString::number(++_discardCount) + QLatin1Char('-') +
        QString::number(QCoreApplication::applicationPid());
    // When the folder cannot be moved it is deleted on the spot: slower, but its old name must be
    // free when this returns.
    if (!QDir().mkpath(parent) || !QDir().rename(folder, target)) {
        QDir(folder).removeRecursively();
        return;
    }
    std::lock_guard<std::mutex> lock(_discardMutex);
    _discarded.append(target);
    // The thread starts with the first discarded folder. It blocks on the mutex held here until
    // the folder is in the list and this method returns.
    if (!_remover.joinable())
        _remover = std::thread([this] { removeDiscarded(); });
    _discardWake.notify_all();
}

void UploadHandler::removeDiscarded()
{
    std::unique_lock<std::mutex> lock(_discardMutex);
    while (true) {
        // The condition is checked before sleeping, so a folder queued before the thread got here
        // is not missed.
        _discardWake.wait(lock, [this] { return _stopping || !_discarded.isEmpty(); });
        // Tested on the list rather than on the flag, so that folders still queued at shutdown are
        // deleted before the thread ends.
        if (_discarded.isEmpty())
            return; // stopping, and nothing is left
        const QString folder = _discarded.takeFirst();
        // Unlocked during the deletion, so that discard() can queue more folders meanwhile without
        // waiting for the disk.
        lock.unlock();
        QDir(folder).removeRecursively();
        lock.lock();
    }
}

// Cleans up after a process that ended in the middle of its work: half-deleted folders go, and
// claimed chunk folders get their plain name back so that clients can complete them. It does not
// check for a running assembly, whose folder it would pull away.
void UploadHandler::recover()
{
    QDir(_store.dataDir() + QLatin1String(discardFolder)).removeRecursively();
    // "a1b2.assembling" becomes "a1b2" again. If a folder "a1b2" exists as well, both are left as
    // they are.
    auto putBack = [](QDir folder) {
        for (const QString &claimed : folder.entryList({QLatin1String("*") + claimSuffix}, QDir::Dirs)) {
            const QString dir = claimed.chopped(int(strlen(claimSuffix)));
            if (!folder.exists(dir))
                folder.rename(claimed, dir);
        }
    };
    putBack(QDir(_store.dataDir() + QStringLiteral("/chunks")));
    QDir transfers(_store.dataDir() + QStringLiteral("/transfers"));
    // These folders lie one level deeper than those in "chunks", below a folder for each user, as
    // transferDir() builds them.
    for (const QString &user : transfers.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        putBack(QDir(transfers.filePath(user)));
}

// Makes this request the only one to assemble the folder. On true the chunks are found under the
// claimed name and release() must follow, whatever the outcome; on false `done` holds the reply to
// send and nothing is to be released.
bool UploadHandler::claim(const QString &dir, DevServerReply *done)
{
    std::unique_lock<std::mutex> lock(_mutex);
    const QString claimed = dir + QLatin1String(claimSuffix);
    // Another request assembles these chunks: wait for it, then answer as it did when
    // it completed the file, or try again from the chunks it kept.
    const bool free =
        _assembled.wait_for(lock, std::chrono::seconds(claimWaitSecs), [&] { return !QFileInfo::exists(claimed); });
    if (!free) {
        *done = DevServerReply::error(
            423, "Sabre\\DAV\\Exception\\Locked", QStringLiteral("The upload is being assembled by another request"));
        return false;
    }
    // The remembered reply counts only while the folder is gone. If it is there again, a new
    // upload has begun under the same name and has to be assembled itself.
    const auto result = _results.constFind(dir);
    if (!QFileInfo(dir).isDir() && result != _results.constEnd()) {
        *done = *result;
        return false;
    }
    // The rename is the claim: it succeeds for one request, and under _mutex no chunk can be
    // stored halfway through it. It fails when the folder does not exist, hence the 404.
    if (!QDir().rename(dir, claimed)) {
        *done = DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
            QStringLiteral("Upload folder with name %1 could not be located").arg(QFileInfo(dir).fileName()));
        return false;
    }
    return true;
}

// Ends a claim. `dir` is the plain name as passed to claim(), not the claimed one. Success
// remembers the reply for repeated requests; failure is not remembered, so that the next try
// assembles again.
void UploadHandler::release(const QString &dir, const DevServerReply &reply)
{
    const QString claimed = dir + QLatin1String(claimSuffix);
    std::lock_guard<std::mutex> lock(_mutex);
    if (reply.status < 300) {
        discard(claimed);
        _results.insert(dir, reply);
        _resultOrder.append(dir);
        // _resultOrder holds the folders in the order of completion, so its first entry is the
        // oldest.
        if (_resultOrder.size() > resultLimit)
            _results.remove(_resultOrder.takeFirst());
    } else {
        // Keep the chunks, so that the client can complete the file with another try.
        QDir(dir).removeRecursively();
        // The rename needs the plain name to be free, which is why whatever stands there is
        // removed first.
        QDir().rename(claimed, dir);
    }
    // Requests waiting for different folders share this condition variable, so all are woken and
    // each checks its own folder again.
    _assembled.notify_all();
}

// Moves the received body into the upload folder; after success it is no longer found at
// `bodyFile`. With `create` the folder is made when needed, otherwise a missing one is a conflict,
// as the client has to make it with MKCOL. `reply` is filled in on success and on failure.
bool UploadHandler::storeChunk(const QString &dir, const QString &name, const QString &bodyFile,
    const std::optional<qint64> &offset, bool create, DevServerReply *reply)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Checked under the same mutex as the rename in claim(), so a chunk either is in the folder
    // before assembly begins or is refused.
    if (QFileInfo::exists(dir + QLatin1String(claimSuffix))) {
        *reply = DevServerReply::error(423, "Sabre\\DAV\\Exception\\Locked",
            QStringLiteral("The upload is being assembled; its chunks cannot change"));
        return false;
    }
    if (!QFileInfo(dir).isDir() && create)
        _results.remove(dir); // a new upload under the name of a completed one
    if (!QFileInfo(dir).isDir() && !(create && QDir().mkpath(dir))) {
        *reply = create ? DevServerReply::error(507, "Sabre\\DAV\\Exception\\InsufficientStorage",
                              QStringLiteral("The chunk cannot be stored"))
                        : DevServerReply::error(409, "Sabre\\DAV\\Exception\\Conflict",
                              QStringLiteral("Upload folder could not be located"));
        return false;
    }
    const QString chunk = dir + QLatin1Char('/') + name;
    const bool replaced = QFileInfo::exists(chunk);
    // Removed before the chunk is replaced, so that a new chunk sent without an offset is not
    // checked against the old one's.
    QFile::remove(offsetFile(chunk));
    // The old chunk goes first: a rename over an existing file makes ext4 write the new
    // one out at once (its guard for files replaced that way), which would hold up every
    // sync on the file system until a big chunk is on the disk. A chunk missing after a
    // crash just here is sent again.
    if (replaced)
        QFile::remove(chunk);
    if (::rename(QFile::encodeName(bodyFile).constData(), QFile::encodeName(chunk).constData()) != 0) {
        *reply = DevServerReply::error(
            507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("The chunk cannot be stored"));
        return false;
    }
    if (offset) {
        QFile f(offsetFile(chunk));
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(*offset)) <= 0) {
            // A chunk whose offset was lost would pass assembly without the check the client asked
            // for, so it goes too and has to be sent again.
            QFile::remove(chunk);
            *reply = DevServerReply::error(
                507, "Sabre\\DAV\\Exception\\InsufficientStorage", QStringLiteral("The chunk cannot be stored"));
            return false;
        }
    }
    reply->status = replaced ? 204 : 201;
    return true;
}

// The leading dot keeps the file out of the chunk listing: for "00001" the offset is in
// ".00001.offset" beside it.
QString UploadHandler::offsetFile(const QString &chunk)
{
    const int slash = chunk.lastIndexOf(QLatin1Char('/'));
    return chunk.left(slash + 1) + QLatin1Char('.') + chunk.mid(slash + 1) + QStringLiteral(".offset");
}

// Checks the chunks against what the client announced, joins them and hands the file over. It
// neither claims nor releases; the caller does both around it.
DevServerReply UploadHandler::assemble(const DevServerRequest &request, const QString &user, const QString &destPath,
    const QVector<Chunk> &chunks, const std::optional<QByteArray> &ifMatch)
{
    auto bad = [](const QString &message) {
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest", message);
    };
    // Running total, which is also where the next chunk has to start. With chunks of 10 and 5
    // bytes the announced offsets must be 0 and 10. An offset of -1 means that none was announced.
    qint64 total = 0;
    for (const Chunk &c : chunks) {
        if (c.offset >= 0 && c.offset != total)
            return bad(QStringLiteral("Chunk %1 starts at byte %2, not at %3 where the chunks before it end")
                           .arg(QFileInfo(c.file).fileName())
                           .arg(c.offset)
                           .arg(total));
        total += c.size;
    }
    // Catches missing chunks at the end, which leave no gap in the numbering: 15 bytes present
    // against 20 announced is a 400, and the chunks are kept.
    if (request.hasHeader("TB-Total-Length")) {
        bool ok = false;
        const qint64 announced = request.header("TB-Total-Length").trimmed().toLongLong(&ok);
        if (!ok || announced != total)
            return bad(QStringLiteral("Chunks on server do not sum up to %1 but to %2 bytes")
                           .arg(QString::fromLatin1(request.header("TB-Total-Length")))
                           .arg(total));
    }
    const QString assembled = _store.newUploadPath();
    QString error;
    DevServerReply reply;
    if (!concatenate(chunks, assembled, &error)) {
        reply = DevServerReply::error(507, "Sabre\\DAV\\Exception\\InsufficientStorage", error);
    } else if (QFileInfo(assembled).size() != total) {
        reply = DevServerReply::error(500, "Sabre\\DAV\\Exception",
            QStringLiteral("The assembled file has %1 bytes instead of %2")
                .arg(QFileInfo(assembled).size())
                .arg(total));
    } else {
        reply = _dav.storeUpload(request, user, destPath, assembled, ifMatch);
    }
    // Clears what may still stand under the temporary name after a refusal or a failed copy. When
    // concatenate() made a link, this removes the second name and the chunk itself remains.
    QFile::remove(assembled);
    return reply;
}

// Takes effect for uploads that finish from now on. With two polls, a job reports "started" twice
// and its result on the third request; a negative number counts as zero.
void UploadHandler::setAsync(bool on, int pollsBeforeDone)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _async = on;
    _pollsBeforeDone = qMax(0, pollsBeforeDone);
}

// Joins the parts in the order given. No parts at all yield an empty file. On failure `error` is
// set and a partial target may remain, which the caller removes.
bool UploadHandler::concatenate(const QVector<Chunk> &parts, const QString &target, QString *error)
{
    const QByteArray targetName = QFile::encodeName(target);
    // One chunk is the whole file: a second name for it costs no copy. The chunk stays
    // as it is, so a failure later on leaves it for another try.
    if (parts.size() == 1 && parts.first().size >= 0 &&
        ::link(QFile::encodeName(parts.first().file).constData(), targetName.constData()) == 0) {
        // The link refers to the file as it is now, while the size was taken earlier, so a
        // difference shows that the chunk changed in between.
        if (QFileInfo(target).size() == parts.first().size)
            return true;
        QFile::remove(target);
        *error =
            QStringLiteral("Chunk %1 changed while it was assembled").arg(QFileInfo(parts.first().file).fileName());
        return false;
    }
    const int out = ::open(targetName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    std::vector<char> buffer;
    bool ok = true;
    for (const Chunk &part : parts) {
        const int in = ::open(QFile::encodeName(part.file).constData(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            *error = QString::fromLocal8Bit(strerror(errno));
            ok = false;
            break;
        }
        qint64 copied = 0;
        bool kernelCopy = true;
        while (true) {
            ssize_t n = -1;
            // The kernel copies without the data passing through this process; where it
            // cannot (another file system, an old kernel), a plain read and write.
            if (kernelCopy) {
                // Without explicit offsets the call advances the positions of both files, so the
                // next call goes on where this one stopped, and the next chunk is appended behind
                // this one.
                n = ::copy_file_range(in, nullptr, out, nullptr, size_t(copyBlock) * 64, 0);
                // The switch to plain copying happens only before the first byte of a chunk; an
                // error after that ends the copy. The choice is made anew for each chunk.
                if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                    copied == 0) {
                    kernelCopy = false;
                    continue;
                }
            } else {
                if (buffer.empty())
                    buffer.resize(size_t(copyBlock));
                n = ::read(in, buffer.data(), buffer.size());
                if (n > 0 && ::write(out, buffer.data(), size_t(n)) != n)
                    n = -1;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = QString::fromLocal8Bit(strerror(errno));
                ok = false;
                break;
            }
            // Zero bytes mean the end of this chunk, in both ways of copying.
            if (n == 0)
                break;
            copied += n;
        }
        ::close(in);
        if (!ok)
            break;
        // A chunk cut short or grown since it was listed would shift everything behind it. A size
        // of -1 means that it was not known, and the check is skipped.
        if (part.size >= 0 && copied != part.size) {
            *error = QStringLiteral("Chunk %1 changed while it was assembled").arg(QFileInfo(part.file).fileName());
            ok = false;
            break;
        }
    }
    // Closing can report a write error that was held back until then. The file is closed in either
    // case, but an earlier error keeps its message.
    if (::close(out) != 0 && ok) {
        *error = QString::fromLocal8Bit(strerror(errno));
        ok = false;
    }
    return ok;
}

// In direct mode the reply passes through unchanged. In async mode the work is just as complete by
// now, but the client gets a 202 and learns the outcome, success or error, from jobStatus().
DevServerReply UploadHandler::finished(const QString &user, DevServerReply reply)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_async)
        return reply;
    Job job;
    job.user = user;
    job.pollsLeft = _pollsBeforeDone;
    // Holds the HTTP status for successful uploads too, for example 201.
    job.result.insert(QStringLiteral("errorCode"), reply.status);
    if (reply.status < 300) {
        job.result.insert(QStringLiteral("status"), QStringLiteral("finished"));
        job.result.insert(QStringLiteral("fileId"), QString::fromLatin1(replyHeader(reply, "TB-FileID")));
        job.result.insert(QStringLiteral("ETag"), QString::fromLatin1(replyHeader(reply, "ETag")));
    } else {
        job.result.insert(QStringLiteral("status"), QStringLiteral("error"));
        job.result.insert(QStringLiteral("errorMessage"), errorMessage(reply));
    }
    const QString id = QString::fromLatin1(DevServerTokens::randomText(32));
    _jobs.insert(id, job);
    _jobOrder.append(id);
    // Dropping the oldest job makes its address answer 404, even if its result was never fetched.
    if (_jobOrder.size() > jobLimit)
        _jobs.remove(_jobOrder.takeFirst());
    DevServerReply accepted;
    accepted.status = 202;
    accepted.addHeader(
        "TB-JobStatus-Location", "/remote.php/dav/jobs/" + QUrl::toPercentEncoding(user) + '/' + id.toLatin1());
    return accepted;
}

DevServerReply UploadHandler::jobStatus(const QString &user, const QString &jobId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _jobs.find(jobId);
    // A job of another user gets the same answer as one that does not exist, so the reply does not
    // reveal which ids are in use.
    if (it == _jobs.end() || it->user != user)
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such job"));
    // Each poll counts down by one, so the delay depends on the number of requests and not on
    // time.
    if (it->pollsLeft > 0) {
        --it->pollsLeft;
        return DevServerReply::json(
            200, uploadCompact(QJsonObject {{QStringLiteral("status"), QStringLiteral("started")}}));
    }
    return DevServerReply::json(200, uploadCompact(it->result));
}

DevServerReply UploadHandler::put(const DevServerRequest &request, const QString &user, const QString &relPath)
{
    // A part of a file is never taken for the whole file.
    if (request.hasHeader("Content-Range"))
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("Content-Range is not supported on PUT; upload the whole file or in chunks"));
    if (request.hasHeader("TB-Chunked")) {
        // Numbers as the client writes them: decimal, without leading zeros.
        static const QRegularExpression chunkName(
            QStringLiteral("^(.+)-chunking-(0|[1-9]\\d{0,9})-([1-9]\\d{0,5})-(0|[1-9]\\d{0,5})$"));
        // Only the last path segment carries the chunk numbers. "docs/a.txt-chunking-4711-3-0" is
        // the first of three chunks of transfer 4711 for "docs/a.txt".
        const QString name = relPath.section(QLatin1Char('/'), -1);
        const auto m = chunkName.match(name);
        const int count = m.captured(3).toInt();
        const int index = m.captured(4).toInt();
        // Indexes run from 0 to count - 1, so with a count of 3 an index of 3 is refused.
        if (!m.hasMatch() || count < 1 || count > maxChunks || index >= count)
            return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("A chunk must be named <file>-chunking-<transfer>-<count>-<index>"));
        const QString parent = DevServerStore::parentOf(relPath);
        const QString target = parent.isEmpty() ? m.captured(1) : parent + QLatin1Char('/') + m.captured(1);
        QString why;
        // Checked on the name without its chunk suffix, as that is the name the file will be
        // stored under.
        if (!DevServerStore::validPath(target, &why))
            return DevServerReply::error(400, "Dravik\\DAV\\Exception\\InvalidPath", why);
        return chunkV1(request, user, target, m.captured(2), count, index);
    }
    std::optional<QByteArray> ifMatch;
    if (request.hasHeader("If-Match"))
        ifMatch = request.header("If-Match");
    return finished(user, _dav.storeUpload(request, user, relPath, request.bodyFile, ifMatch));
}

// Stores one chunk of the older style, which has no closing request: whichever chunk makes the set
// complete triggers the assembly. If that fails, the chunks are kept, and sending one of them
// again starts another try.
DevServerReply UploadHandler::chunkV1(const DevServerRequest &request, const QString &user, const QString &target,
    const QString &transfer, int count, int index)
{
    // Asked before the chunk is stored, so that a client does not send a whole set for a file it
    // cannot replace.
    if (auto locked = _dav.lockedFor(user, target))
        return *locked;
    // User, target, transfer and count together name the folder. The same transfer number with
    // another count is therefore a separate upload, and chunks of the two do not mix.
    const QString dir = _store.dataDir() + QStringLiteral("/chunks/") +
        QString::fromLatin1(hexName(user + QLatin1Char('\n') + target + QLatin1Char('\n') + transfer +
            QLatin1Char('\n') + QString::number(count)));
    DevServerReply stored;
    if (!storeChunk(dir, QString::number(index), request.bodyFile, std::nullopt, true, &stored))
        return stored;
    // Replaces the 204 that storeChunk() sets when a chunk was sent again: for this style both
    // cases look alike.
    stored.status = 201; // stored; no ETag yet, as the file is not complete

    // The chunk that completes the set assembles the file.
    if (QDir(dir).entryList(QDir::Files).size() < count)
        return stored;
    // Two requests may both find the set complete. claim() lets one of them through; the other
    // waits and gets the reply of the finished file, or 404 if the folder is gone without a
    // remembered reply.
    DevServerReply reply;
    if (!claim(dir, &reply))
        return reply.status == 404 ? stored : reply; // another request completed the set meanwhile
    const QString claimed = dir + QLatin1String(claimSuffix);
    QVector<Chunk> chunks;
    // Walks the expected indexes instead of the files found, which gives the numeric order. A
    // missing file is listed with size -1, so the one-chunk link is not tried and the assembly
    // ends in an error.
    for (int i = 0; i < count; ++i) {
        const QFileInfo info(claimed + QLatin1Char('/') + QString::number(i));
        chunks.append({info.filePath(), info.exists() ? info.size() : -1, -1});
    }
    std::optional<QByteArray> ifMatch;
    if (request.hasHeader("If-Match"))
        ifMatch = request.header("If-Match");
    reply = assemble(request, user, target, chunks, ifMatch);
    release(dir, reply);
    return finished(user, reply);
}

QString UploadHandler::transferDir(const QString &user, const QString &id) const
{
    return _store.dataDir() + QStringLiteral("/transfers/") + QString::fromLatin1(hexName(user)) + QLatin1Char('/') +
        id;
}

// `rest` is the path below the user's upload folder: empty, an upload id, or an id and a chunk
// name. A new-style upload runs as MKCOL, PUT for each chunk, then MOVE of ".file" to the
// destination.
DevServerReply UploadHandler::uploads(const DevServerRequest &request, const QString &user, const QStringList &rest)
{
    const QByteArray &m = request.method;
    // The top folder is reported as an empty-looking collection; uploads in progress are not
    // listed here.
    if (rest.isEmpty()) {
        if (m == "PROPFIND" || m == "OPTIONS") {
            DevServerReply reply;
            reply.status = m == "PROPFIND" ? 207 : 200;
            if (m == "PROPFIND") {
                reply.addHeader("Content-Type", "application/xml; charset=utf-8");
                reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response>"
                             "<d:href>/remote.php/dav/uploads/" +
                    QUrl::toPercentEncoding(user) +
                    "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                    "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>\n";
            }
            return reply;
        }
        return DevServerReply::error(405, "Sabre\\DAV\\Exception\\MethodNotAllowed",
            QStringLiteral("Upload collections are made with MKCOL below this folder"));
    }
    const QString id = rest[0];
    if (rest.size() > 2 || !uploadNamePattern.match(id).hasMatch())
        return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such upload"));
    const QString dir = transferDir(user, id);
    const bool exists = QFileInfo(dir).isDir();
    // While the folder is claimed its plain name is missing, and without this test clients would
    // be told 404 and might start over. The final MOVE is let through because claim() waits for
    // the other request, and MKCOL has its own answer below.
    if (!exists && m != "MKCOL" && !(rest.size() == 2 && rest[1] == QLatin1String(".file") && m == "MOVE") &&
        QFileInfo::exists(dir + QLatin1String(claimSuffix)))
        return DevServerReply::error(423, "Sabre\\DAV\\Exception\\Locked",
            QStringLiteral("The upload is being assembled; its chunks cannot change"));

    if (rest.size() == 1) {
        if (m == "MKCOL") {
            if (exists || QFileInfo::exists(dir + QLatin1String(claimSuffix)))
                return DevServerReply::error(405, "Sabre\\DAV\\Exception\\MethodNotAllowed",
                    QStringLiteral("The resource you tried to create already exists"));
            std::lock_guard<std::mutex> lock(_mutex);
            _results.remove(dir); // a new upload under the name of a completed one
            if (!QDir().mkpath(dir))
                return DevServerReply::error(507, "Sabre\\DAV\\Exception\\InsufficientStorage",
                    QStringLiteral("The upload folder cannot be created"));
            DevServerReply reply;
            reply.status = 201;
            return reply;
        }
        if (!exists)
            return DevServerReply::error(404, "Sabre\\DAV\\Exception\\NotFound",
                QStringLiteral("Upload folder with name %1 could not be located").arg(id));
        if (m == "PROPFIND")
            return listV2(request, user, id, dir);
        if (m == "DELETE") {
            // Taken so that the deletion cannot overlap with the rename in claim() or with a chunk
            // being stored.
            std::lock_guard<std::mutex> lock(_mutex);
            QDir(dir).removeRecursively();
            DevServerReply reply;
            reply.status = 204;
            return reply;
        }
        return DevServerReply::error(405, "Sabre\\DAV\\Exception\\MethodNotAllowed",
            QStringLiteral("%1 is not allowed on an upload folder").arg(QString::fromLatin1(m)));
    }

    const QString name = rest[1];
    // Also when the upload is gone: a MOVE sent again after the first completed the file
    // (its answer was lost, say) gets that answer.
    if (name == QLatin1String(".file") && m == "MOVE")
        return assembleV2(request, user, dir);
    // Rules out names that start with a dot as well, so a client cannot address an offset file or,
    // except by MOVE, ".file".
    if (chunkNumber(name) < 1)
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("Not a valid chunk name: %1 (chunks are numbered 00001, 00002, ...)").arg(name));
    const QString chunk = dir + QLatin1Char('/') + name;
    if (m == "PUT") {
        std::optional<qint64> offset;
        if (request.hasHeader("TB-Chunk-Offset")) {
            bool ok = false;
            offset = request.header("TB-Chunk-Offset").trimmed().toLongLong(&ok);
            if (!ok || *offset < 0)
                return DevServerReply::error(
                    400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("TB-Chunk-Offset is not a byte offset"));
        }
        DevServerReply reply;
        // The result can be ignored, as the reply is filled in either way.
        storeChunk(dir, name, request.bodyFile, offset, false, &reply);
        return reply;
    }
    if (m == "DELETE") {
        std::lock_guard<std::mutex> lock(_mutex);
        // The offset goes with its chunk; left behind, it would be applied to a later chunk of the
        // same number.
        QFile::remove(offsetFile(chunk));
        if (!QFile::remove(chunk))
            return DevServerReply::error(
                404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("Chunk %1 could not be located").arg(name));
        DevServerReply reply;
        reply.status = 204;
        return reply;
    }
    return DevServerReply::error(405, "Sabre\\DAV\\Exception\\MethodNotAllowed",
        QStringLiteral("%1 is not allowed on a chunk").arg(QString::fromLatin1(m)));
}

// Lets a client that resumes an upload see which chunks arrived and how large they are.
DevServerReply UploadHandler::listV2(
    const DevServerRequest &request, const QString &user, const QString &id, const QString &dir)
{
    const QByteArray base = "/remote.php/dav/uploads/" + QUrl::toPercentEncoding(user) + '/' + id.toLatin1() + '/';
    // The entity tag is made of the modification time in milliseconds and the size, both in hex,
    // so no chunk has to be read for it.
    auto entry = [](const QByteArray &href, const QFileInfo &info, bool isDir) -> QByteArray {
        QByteArray out = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>";
        out += isDir ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
        if (!isDir)
            out += "<d:getcontentlength>" + QByteArray::number(info.size()) + "</d:getcontentlength>";
        out += "<d:getlastmodified>" + DavHandler::httpDate(info.lastModified().toSecsSinceEpoch()) +
            "</d:getlastmodified><d:getetag>&quot;" + QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) +
            '-' + QByteArray::number(info.size(), 16) + "&quot;</d:getetag>";
        return out + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    DevServerReply reply;
    reply.status = 207;
    reply.addHeader("Content-Type", "application/xml; charset=utf-8");
    reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">";
    reply.body += entry(base, QFileInfo(dir), true);
    // Depth "0" asks for the folder alone. Other values, and a missing header, list the chunks
    // too.
    if (request.header("Depth").trimmed() != "0") {
        const QFileInfoList chunks = QDir(dir).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo &info : chunks) {
            if (!info.fileName().startsWith(QLatin1Char('.')))
                reply.body += entry(base + info.fileName().toLatin1(), info, false);
        }
    }
    reply.body += "</d:multistatus>\n";
    return reply;
}

// Completes a new-style upload. The checks that need no chunks come before claim(), since after it
// every path has to reach release().
DevServerReply UploadHandler::assembleV2(const DevServerRequest &request, const QString &user, const QString &dir)
{
    QString destPath;
    DevServerReply destinationError;
    if (!DavHandler::destination(request, user, &destPath, &destinationError))
        return destinationError;

    // "If: <destination> (["etag"])" puts the condition on the destination.
    std::optional<QByteArray> ifMatch;
    if (request.hasHeader("If")) {
        static const QRegularExpression etagList(QStringLiteral("\\[([^\\]]*)\\]"));
        QStringList etags;
        auto it = etagList.globalMatch(QString::fromUtf8(request.header("If")));
        while (it.hasNext())
            etags.append(it.next().captured(1));
        // Several tags are joined with commas into one If-Match value: (["a"] ["b"]) becomes
        // "a","b" with the quotes kept. An If header without tags sets no condition, and If-Match
        // is then not looked at.
        if (!etags.isEmpty())
            ifMatch = etags.join(QLatin1Char(',')).toUtf8();
    } else if (request.hasHeader("If-Match")) {
        ifMatch = request.header("If-Match");
    }

    DevServerReply reply;
    if (!claim(dir, &reply))
        return reply;
    // From here on no request changes the chunks: they are read as they are now.
    const QString claimed = dir + QLatin1String(claimSuffix);
    // Keyed by number because the order of names is not the order of chunks: "100000" sorts before
    // "99999" as text.
    QMap<qint64, Chunk> numbered;
    for (const QFileInfo &info : QDir(claimed).entryInfoList(QDir::Files, QDir::Name)) {
        if (info.fileName().startsWith(QLatin1Char('.')))
            continue;
        Chunk c {info.filePath(), info.size(), -1};
        QFile offset(offsetFile(c.file));
        if (offset.open(QIODevice::ReadOnly))
            c.offset = offset.readAll().toLongLong();
        numbered.insert(chunkNumber(info.fileName()), c);
    }
    // Chunks 1 to n, each once: anything else is a lost or a stray chunk.
    qint64 expected = 1;
    // With chunks 1 and 3 the loop stops at the second entry and reports 00002 as missing. An
    // upload without chunks passes and becomes an empty file.
    for (auto it = numbered.cbegin(); it != numbered.cend(); ++it, ++expected) {
        if (it.key() != expected) {
            reply = DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
                QStringLiteral("Chunk %1 is missing").arg(expected, 5, 10, QLatin1Char('0')));
            break;
        }
    }
    // Skipped after a missing chunk, but release() still runs, so the client can send that chunk
    // and repeat the MOVE.
    if (reply.status < 300)
        reply = assemble(request, user, destPath, numbered.values().toVector(), ifMatch);
    release(dir, reply);
    return finished(user, reply);
}

// Returns the number, or -1 for a name that is not a chunk's.
qint64 UploadHandler::chunkNumber(const QString &name)
{
    // Five digits at least, zero-padded, from 00001 on; one name for each number.
    if (name.size() < 5 || name.size() > 10)
        return -1;
    for (const QChar c : name)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    const qint64 n = name.toLongLong();
    // Writing the number out again and comparing gives the one accepted spelling: "00001" and
    // "123456" pass, while "000001" and "00000" give -1. Without this, two files could stand for
    // the same chunk.
    return QString::number(n).rightJustified(5, QLatin1Char('0')) == name && n >= 1 ? n : -1;
}

// Works in two passes: the body is read completely and its parts are checked, then the accepted
// ones are stored in one call. A malformed body thus stores nothing, while a part that fails its
// own checks is reported in the result without stopping the others. The outcome goes straight to
// the client, without a job.
DevServerReply UploadHandler::bulk(const DevServerRequest &request, const QString &user)
{
    const QByteArray boundary = boundaryOf(request.header("Content-Type"));
    if (boundary.isEmpty())
        return DevServerReply::error(400, "Sabre\\DAV\\Exception\\BadRequest",
            QStringLiteral("A bulk upload is a multipart/related body with a boundary"));
    QFile body(request.bodyFile);
    if (!body.open(QIODevice::ReadOnly))
        return DevServerReply::error(500, "Sabre\\DAV\\Exception", QStringLiteral("The request body is gone"));
    MultipartReader reader(body, boundary);
    auto malformed = [] {
        return DevServerReply::error(
            400, "Sabre\\DAV\\Exception\\BadRequest", QStringLiteral("The multipart body is malformed"));
    };
    if (!reader.skipPreamble())
        return malformed();

    QJsonObject result;
    // The parts that passed their checks, stored together once the body is read.
    QVector<DavHandler::PendingUpload> pending;
    // Runs in parallel with `pending`, as do the replies and items below, so an entry has to be
    // added to both lists or to neither.
    QVector<QString> pendingKeys;
    // Used when the body turns out malformed: the parts accepted so far have temporary files that
    // nobody else would remove.
    auto dropPending = [&pending] {
        for (const auto &p : qAsConst(pending))
            QFile::remove(p.tmpFile);
    };
    bool last = false;
    // copyBody() sets `last` before a part is checked, so the `continue` statements below still
    // end the loop after the closing delimiter.
    while (!last) {
        DevServerRequest part;
        part.method = "PUT";
        HeaderList headers;
        if (!reader.readHeaders(&headers)) {
            dropPending();
            return malformed();
        }
        part.bodyFile = _store.newUploadPath();
        QFile out(part.bodyFile);
        qint64 size = 0;
        // The MD5 is taken while the part is copied, so that it is read once.
        QCryptographicHash md5(QCryptographicHash::Md5);
        // The flush belongs to the test because writes are buffered, and a full disk may show up
        // only here.
        if (!out.open(QIODevice::WriteOnly) || !reader.copyBody(out, md5, &size, &last) || !out.flush()) {
            out.close();
            QFile::remove(part.bodyFile);
            dropPending();
            return malformed();
        }
        out.close();
        part.headers = headers;
        part.bodySize = size;

        // The path exactly as sent is also the key of the part's entry in the result, so the
        // client can match it. If two parts carry the same path, the entry written last remains.
        const QByteArray rawKey = part.header("X-File-Path");
        // The raw bytes: a NUL would cut the text short.
        const QString key = QString::fromUtf8(rawKey.constData(), rawKey.size());
        auto fail = [&](const QString &message) {
            result.insert(key, QJsonObject {{QStringLiteral("error"), true}, {QStringLiteral("message"), message}});
            QFile::remove(part.bodyFile);
        };
        if (rawKey.isEmpty()) {
            qCWarning(lcUploadHandler) << "bulk upload part without X-File-Path ignored";
            QFile::remove(part.bodyFile);
            continue;
        }
        // Clients send the path from the user's root with one leading "/".
        const QString relPath = key.startsWith(QLatin1Char('/')) ? key.mid(1) : key;
        QString why;
        // `why` is filled in by validPath() only, so an empty path needs its own text.
        if (relPath.isEmpty() || !DevServerStore::validPath(relPath, &why)) {
            fail(QStringLiteral("Invalid path: %1").arg(relPath.isEmpty() ? QStringLiteral("no name") : why));
            continue;
        }
        bool lengthOk = true;
        const qint64 length = part.header("Content-Length").trimmed().toLongLong(&lengthOk);
        // A missing header also makes the conversion fail, so the result counts only if the part
        // has a Content-Length.
        if (part.hasHeader("Content-Length") && (!lengthOk || length != size)) {
            fail(QStringLiteral("The part's length does not match its Content-Length"));
            continue;
        }
        const QByteArray digest = md5.result().toHex();
        QByteArray announced = part.header("X-File-MD5").trimmed();
        // The digest may come with or without the "MD5:" prefix, in either case of letters. A part
        // without one is accepted unchecked.
        if (announced.toUpper().startsWith("MD5:"))
            announced = announced.mid(4);
        if (!announced.isEmpty() && announced.toLower() != digest) {
            fail(QStringLiteral("The computed checksum does not match the one received from the client."));
            continue;
        }
        // Stored as a PUT with the same conditions would be.
        part.headers.append({"TB-Checksum", "MD5:" + digest});
        // The part's own time header is passed on under the name used for plain uploads.
        if (part.hasHeader("X-File-Mtime"))
            part.headers.append({"X-TB-Mtime", part.header("X-File-Mtime")});
        std::optional<QByteArray> ifMatch;
        if (part.hasHeader("If-Match"))
            ifMatch = part.header("If-Match");
        // Copied out first, because the initializer below moves `part` away before it would get to
        // read its file name.
        const QString tmpFile = part.bodyFile;
        pending.append({std::move(part), relPath, tmpFile, ifMatch});
        pendingKeys.append(key);
    }

    QVector<DavItem> items;
    const QVector<DevServerReply> replies = _dav.storeUploads(user, pending, &items);
    for (int i = 0; i < pending.size(); ++i) {
        const QString &key = pendingKeys[i];
        const DevServerReply &stored = replies[i];
        if (stored.status >= 300) {
            // A refused part leaves its temporary file to this method. The other parts go on, and
            // the request as a whole still answers 200.
            QFile::remove(pending[i].tmpFile);
            result.insert(
                key, QJsonObject {{QStringLiteral("error"), true}, {QStringLiteral("message"), errorMessage(stored)}});
            continue;
        }
        const DavItem &item = items[i];
        const QString etag = QString::fromLatin1(replyHeader(stored, "ETag"));
        const QString fileId = QString::fromLatin1(replyHeader(stored, "TB-FileID"));
        QJsonObject entry {{QStringLiteral("error"), false}, {QStringLiteral("etag"), etag},
            {QStringLiteral("TB-ETag"), etag}, {QStringLiteral("TB-FileID"), fileId},
            {QStringLiteral("fileid"), fileId},
            {QStringLiteral("permissions"),
                !item.permissions.isEmpty() ? QString::fromUtf8(item.permissions) : QStringLiteral("RDNVW")}};
        // Reported only when the reply to the stored part carries the header, so the client can
        // tell whether its time was taken over.
        if (!replyHeader(stored, "X-TB-MTime").isEmpty())
            entry.insert(QStringLiteral("X-TB-MTime"), QStringLiteral("accepted"));
        result.insert(key, entry);
    }
    return DevServerReply::json(200, uploadCompact(result));
}

} // namespace TBK
