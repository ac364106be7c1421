/*
 * Reads one local directory in a single pass and hands it over as one batch. Each entry's name is
 * checked for valid UTF-8 before its attributes are copied into a LocalInfo. The batch is emitted
 * only when reading reached the end without an error, so a partial listing is dropped, not
 * reported as finished. Entries with undecodable names are reported during the loop, so those
 * signals can precede a fatal error.
 */
#include "discovery/discoverysinglelocaldirectoryjob.h"

#include "account/account.h"
#include "vio/dodadviolocal.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextCodec>

#include <cerrno>

namespace TBK {

Q_LOGGING_CATEGORY(lcDiscoveryLocal, "pellaris.sync.discovery", QtInfoMsg)

DiscoverySingleLocalDirectoryJob::DiscoverySingleLocalDirectoryJob(
    const AccountPtr &account, const QString &localPath, const QSharedPointer<Vfs> &vfs, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _account(account)
    , _vfs(vfs)
{
    // Queued delivery looks the argument type up by name, so the string has to match the spelling
    // in the signal's declaration.
    qRegisterMetaType<QVector<LocalInfo>>("QVector<TBK::LocalInfo>");
}

void DiscoverySingleLocalDirectoryJob::run()
{
    QString path = _localPath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    auto tr = [](const char *text) {
        return QCoreApplication::translate("TBK::DiscoverySingleLocalDirectoryJob", text);
    };

    errno = 0;
    auto dh = dodad_vio_local_opendir(path);
    if (!dh) {
        // Saved at once, because the logging and translation below may change errno.
        const int err = errno;
        qCInfo(lcDiscoveryLocal) << "Error while opening directory" << path << err;
        const QString errorString = tr("Error while opening directory %1").arg(path);
        if (err == EACCES) {
            emit finishedNonFatalError(tr("Directory not accessible on client, permission denied"));
        } else if (err == ENOENT) {
            emit finishedFatalError(tr("Directory not found: %1").arg(path));
        } else if (err == ENOTDIR) {
            // The folder turned into a file since its parent was listed. Discovery must not
            // wait for this side forever: the folder is left alone in this run and the next
            // run sees the new state.
            emit finishedNonFatalError(errorString);
        } else {
            emit finishedFatalError(errorString);
        }
        return;
    }

    static QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    QVector<LocalInfo> results;
    // A null entry means either the end or a failure, and only errno tells them apart. Each path
    // through the loop therefore zeroes it before the next read; a value left by decoding or a
    // slot would turn a normal end into a fatal error.
    errno = 0;
    while (auto dirent = dodad_vio_local_readdir(dh, _vfs.data())) {
        if (dirent->type == DOdadEnums::ItemTypeSkip) {
            errno = 0;
            continue;
        }
        QTextCodec::ConverterState state;
        LocalInfo i;
        i.name = codec->toUnicode(dirent->path.constData(), dirent->path.size(), &state);
        // remainingChars catches a name cut off inside a sequence: for the bytes 61 C3, C3
        // announces a second byte that never comes, so invalidChars is 0 but remainingChars is 1.
        if (state.invalidChars > 0 || state.remainingChars > 0) {
            emit childIgnored(true);
            auto item = SyncFileItemPtr::create();
            // The name is not valid UTF-8: it is shown, never used as a path. The listing
            // knows the name only; the receiver puts it below its folder in the sync folder.
            item->_file = i.name;
            item->_instruction = DOdadEnums::DODAD_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::NormalError;
            item->_errorString = tr("Filename encoding is not valid");
            emit itemDiscovered(item);
            errno = 0;
            continue;
        }
        i.modtime = dirent->modtime;
        i.size = dirent->size;
        i.inode = dirent->inode;
        i.changeTime = dirent->changeTime;
        i.type = dirent->type;
        i.isDirectory = dirent->type == DOdadEnums::ItemTypeDirectory;
        i.isHidden = dirent->is_hidden;
        // A placeholder marked for download still counts as virtual; `type` keeps the difference.
        i.isVirtualFile =
            dirent->type == DOdadEnums::ItemTypeVirtualFile || dirent->type == DOdadEnums::ItemTypeVirtualFileDownload;
        i.isSymLink = dirent->type == DOdadEnums::ItemTypeSoftLink;
        i.isMetadataMissing = dirent->isMetadataMissing;
        results.push_back(std::move(i));
        errno = 0;
    }
    if (errno != 0) {
        // Kept for the log line, since closing the handle can overwrite errno.
        const int err = errno;
        dodad_vio_local_closedir(dh);
        qCWarning(lcDiscoveryLocal) << "readdir failed for file in " << path << " - errno: " << err;
        emit finishedFatalError(tr("Error while reading directory %1").arg(path));
        return;
    }
    errno = 0;
    // A failed close is only logged: the entries are already complete by then.
    if (dodad_vio_local_closedir(dh) != 0 || errno != 0)
        qCWarning(lcDiscoveryLocal) << "closedir failed for file in " << path << " - errno: " << errno;
    emit finished(results);
}

} // namespace TBK
