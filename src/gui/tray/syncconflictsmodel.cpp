/*
 * Presents sync conflicts as rows that pair the existing file with its conflict copy, and carries
 * out the user's choice for each. Setting the activities rebuilds _conflictData, one entry per
 * activity, with display texts, absolute paths and a stamp of both files. The selection setters
 * change the two flags of a row and keep the "all selected" flags in step. applySolution then
 * copies the chosen rows into decisions, and applyInTurn hands them to a ConflictSolver one after
 * another, skipping a pair whose stamps no longer match.
 */
#include "syncconflictsmodel.h"

#include "base/trayimagesource.h"
#include "base/userprompt.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>
#include <QVector>

#include <algorithm>
#include <memory>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcSyncConflictsModel, "pellaris.syncconflictsmodel", QtInfoMsg)

// A path inside a folder as the journal and the activities keep it: relative, already
// clean, and no component that climbs out. Anything else names nothing of the folder.
bool isPlainRelativePath(const QString &path)
{
    // The path must equal its own cleaned form, so "a/../b" (cleaned to "b") and "docs/" are
    // refused. A name that merely begins with two dots, such as "..notes", passes, because only
    // ".." itself or a leading "../" climbs out.
    return !path.isEmpty() && !QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path &&
        path != QLatin1String("..") && !path.startsWith(QLatin1String("../"));
}

// Size, modification time and inode of a file as it is now; empty when it is gone.
QString fileStamp(const QString &path)
{
    // A file of 1200 bytes, modified at 5000 ms and with inode 42, gives "1200:5000:42". Replacing
    // it by another file of equal size and time still changes the stamp through the inode. The
    // empty result differs from every real stamp, so a file that vanishes or appears also counts
    // as changed.
    const QFileInfo info(path);
    if (!info.exists()) {
        return QString();
    }
    quint64 inode = 0;
    FileSystem::getInode(path, &inode);
    return QStringLiteral("%1:%2:%3").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()).arg(inode);
}

QUrl previewUrl(const QString &absolutePath)
{
    return QUrl(TrayImageSource::fileIconUrl(absolutePath));
}
} // namespace

// The existing file is the remote version and the conflict copy the local one, matching the names
// applyInTurn gives the solver. With neither selected this also returns KeepLocalVersion, so a
// caller must sort out such rows first, as applySolution does.
ConflictSolver::Solution SyncConflictsModel::ConflictInfo::solution() const
{
    if (existingSelected && conflictSelected) {
        return ConflictSolver::KeepBothVersions;
    }
    if (existingSelected) {
        return ConflictSolver::KeepRemoteVersion;
    }
    return ConflictSolver::KeepLocalVersion;
}

SyncConflictsModel::SyncConflictsModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

int SyncConflictsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _data.size();
}

QVariant SyncConflictsModel::data(const QModelIndex &index, int role) const
{
    // The row is checked against _conflictData, the vector read below, and not against _data,
    // which rowCount uses.
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size()) {
        return {};
    }
    const auto &info = _conflictData.at(index.row());
    // Roles outside the enum, such as Qt's own display role, match no case and yield an empty
    // variant.
    switch (static_cast<SyncConflictRoles>(role)) {
    case SyncConflictRoles::ExistingFileName:
        return info.existingFileName;
    case SyncConflictRoles::ExistingSize:
        return info.existingSize;
    case SyncConflictRoles::ConflictSize:
        return info.conflictSize;
    case SyncConflictRoles::ExistingDate:
        return info.existingDate;
    case SyncConflictRoles::ConflictDate:
        return info.conflictDate;
    case SyncConflictRoles::ExistingSelected:
        return info.existingSelected;
    case SyncConflictRoles::ConflictSelected:
        return info.conflictSelected;
    case SyncConflictRoles::ExistingPreviewUrl:
        return info.existingPreviewUrl;
    case SyncConflictRoles::ConflictPreviewUrl:
        return info.conflictPreviewUrl;
    case SyncConflictRoles::ExistingFolder:
        return info.existingFolder;
    }
    return {};
}

bool SyncConflictsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.parent().isValid() || index.row() >= _conflictData.size()) {
        return false;
    }
    // Only the two selection flags can be written. The setters index _conflictData without a check
    // of their own and rely on the one above.
    switch (static_cast<SyncConflictRoles>(role)) {
    case SyncConflictRoles::ExistingSelected:
        setExistingSelected(value.toBool(), index, role);
        return true;
    case SyncConflictRoles::ConflictSelected:
        setConflictingSelected(value.toBool(), index, role);
        return true;
    default:
        return false;
    }
}

QHash<int, QByteArray> SyncConflictsModel::roleNames() const
{
    // The base names stay and ours are added. A role new to data() needs its name here too, or QML
    // cannot reach it.
    auto roles = QAbstractListModel::roleNames();
    roles[int(SyncConflictRoles::ExistingFileName)] = "existingFileName";
    roles[int(SyncConflictRoles::ExistingSize)] = "existingSize";
    roles[int(SyncConflictRoles::ConflictSize)] = "conflictSize";
    roles[int(SyncConflictRoles::ExistingDate)] = "existingDate";
    roles[int(SyncConflictRoles::ConflictDate)] = "conflictDate";
    roles[int(SyncConflictRoles::ExistingSelected)] = "existingSelected";
    roles[int(SyncConflictRoles::ConflictSelected)] = "conflictSelected";
    roles[int(SyncConflictRoles::ExistingPreviewUrl)] = "existingPreviewUrl";
    roles[int(SyncConflictRoles::ConflictPreviewUrl)] = "conflictPreviewUrl";
    roles[int(SyncConflictRoles::ExistingFolder)] = "existingFolder";
    return roles;
}

// Gives the existing file first and the conflict copy second. A row out of range and a row that
// was filled with an empty ConflictInfo both return two empty strings.
QPair<QString, QString> SyncConflictsModel::filePaths(int row) const
{
    if (row < 0 || row >= _conflictData.size()) {
        return {};
    }
    return {_conflictData.at(row).existingFilePath, _conflictData.at(row).conflictingFilePath};
}

void SyncConflictsModel::setConflictActivities(const ActivityList &conflicts)
{
    // The sharing test is cheap and spares the element-by-element comparison when both lists are
    // the same data. An unchanged list returns here without a reset, so the selections made so far
    // survive.
    if (_data.isSharedWith(conflicts) || _data == conflicts) {
        return;
    }
    beginResetModel();
    _data = conflicts;
    emit conflictActivitiesChanged();
    updateConflictsData();
    endResetModel();
}

// Rebuilds all rows from _data and drops earlier selections with the old entries. It emits nothing
// itself, so it has to run inside the caller's model reset.
void SyncConflictsModel::updateConflictsData()
{
    _conflictData.clear();
    _conflictData.reserve(_data.size());
    auto *folderMan = FolderMan::instance();
    for (const auto &activity : qAsConst(_data)) {
        auto *folder = folderMan ? folderMan->folder(activity.folderAlias) : nullptr;
        if (!folder) {
            qCWarning(lcSyncConflictsModel) << "no Folder instance for" << activity.folderAlias;
            // An empty entry keeps the row numbers of _conflictData and _data the same; leaving it
            // out would shift every later row. Its empty paths make applySolution pass over it.
            _conflictData.append(ConflictInfo());
            continue;
        }
        const QString conflictRelative = activity.file;
        // The journal is asked only about a plain path. Otherwise the base stays empty, which the
        // check below refuses as well.
        const QString baseRelative = isPlainRelativePath(conflictRelative)
            ? QString::fromUtf8(folder->journalDb().conflictFileBaseName(conflictRelative.toUtf8()))
            : QString();
        // Only a real conflict copy with a base file of another name: acting on anything
        // else could replace or delete a synced file.
        if (!isPlainRelativePath(conflictRelative) || !isPlainRelativePath(baseRelative) ||
            !Utility::isConflictFile(conflictRelative) || baseRelative == conflictRelative) {
            // Names that would leave the folder are shown as an empty row that nothing acts on.
            qCWarning(lcSyncConflictsModel) << "Conflict names outside the folder" << activity.folderAlias
                                            << "ignored:" << conflictRelative << baseRelative;
            _conflictData.append(ConflictInfo());
            continue;
        }
        const QFileInfo existingInfo(folder->path() + baseRelative);
        const QFileInfo conflictInfo(folder->path() + conflictRelative);

        ConflictInfo info;
        info.existingFileName = existingInfo.fileName();
        info.existingFolder = QDir::toNativeSeparators(existingInfo.absolutePath());
        // Two decimals in binary units: 1536 bytes read as "1.50 KiB" in an English locale.
        info.existingSize = _locale.formattedDataSize(existingInfo.size(), 2, QLocale::DataSizeIecFormat);
        info.conflictSize = _locale.formattedDataSize(conflictInfo.size(), 2, QLocale::DataSizeIecFormat);
        info.existingDate = existingInfo.lastModified().toString();
        info.conflictDate = conflictInfo.lastModified().toString();
        info.existingPreviewUrl = previewUrl(existingInfo.absoluteFilePath());
        info.conflictPreviewUrl = previewUrl(conflictInfo.absoluteFilePath());
        info.existingFilePath = existingInfo.absoluteFilePath();
        info.conflictingFilePath = conflictInfo.absoluteFilePath();
        // These stamps record the files as the row describes them; applyInTurn compares them with
        // fresh ones before it touches either file.
        info.existingStamp = fileStamp(info.existingFilePath);
        info.conflictStamp = fileStamp(info.conflictingFilePath);
        _conflictData.append(info);
    }
}

void SyncConflictsModel::setExistingSelected(bool value, const QModelIndex &index, int role)
{
    _conflictData[index.row()].existingSelected = value;
    emit dataChanged(index, index, {role});
    // Clearing one row is enough to drop the "all" flag. Setting one needs a look at all rows,
    // made only while the flag is off. With three rows and two selected, selecting the third turns
    // the flag on, and clearing any of them later turns it off. The signal goes out only when the
    // flag flips.
    if (!value && _allExistingsSelected) {
        _allExistingsSelected = false;
        emit allExistingsSelectedChanged();
    } else if (value && !_allExistingsSelected &&
        std::all_of(_conflictData.cbegin(), _conflictData.cend(),
            [](const ConflictInfo &info) { return info.existingSelected; })) {
        _allExistingsSelected = true;
        emit allExistingsSelectedChanged();
    }
}

// The counterpart of setExistingSelected for the conflict copies. The two selections are
// independent: both may be set on one row, which then means keeping both versions.
void SyncConflictsModel::setConflictingSelected(bool value, const QModelIndex &index, int role)
{
    _conflictData[index.row()].conflictSelected = value;
    emit dataChanged(index, index, {role});
    if (!value && _allConflictingSelected) {
        _allConflictingSelected = false;
        emit allConflictingSelectedChanged();
    } else if (value && !_allConflictingSelected &&
        std::all_of(_conflictData.cbegin(), _conflictData.cend(),
            [](const ConflictInfo &info) { return info.conflictSelected; })) {
        _allConflictingSelected = true;
        emit allConflictingSelectedChanged();
    }
}

void SyncConflictsModel::selectAllExisting(bool selected)
{
    // The flags are written directly, not through setExistingSelected, so that the views get one
    // dataChanged for the whole range instead of one per row. Rows with an empty entry are marked
    // too.
    for (auto &info : _conflictData) {
        info.existingSelected = selected;
    }
    // An empty model has no first or last row to name in the signal.
    if (!_conflictData.isEmpty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {int(SyncConflictRoles::ExistingSelected)});
    }
    if (_allExistingsSelected != selected) {
        _allExistingsSelected = selected;
        emit allExistingsSelectedChanged();
    }
}

void SyncConflictsModel::selectAllConflicting(bool selected)
{
    for (auto &info : _conflictData) {
        info.conflictSelected = selected;
    }
    if (!_conflictData.isEmpty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {int(SyncConflictRoles::ConflictSelected)});
    }
    if (_allConflictingSelected != selected) {
        _allConflictingSelected = selected;
        emit allConflictingSelectedChanged();
    }
}

namespace {
// One row's decision, as the user made it about the two versions the row showed.
struct Decision
{
    QString existingFileName;
    QString existingFilePath;
    QString conflictingFilePath;
    QString existingStamp;
    QString conflictStamp;
    ConflictSolver::Solution solution;
};

// Applies decisions[next] and, once it is done (its question answered), the ones after it,
// one at a time: the questions do not stack. The turns hold nothing of the model, which
// goes with its dialog as soon as the user chose.
void applyInTurn(const std::shared_ptr<const QVector<Decision>> &decisions, int next)
{
    for (; next < decisions->size(); ++next) {
        const Decision &decision = decisions->at(next);
        // Compared right before this pair's turn and not once for all, since earlier questions may
        // have stayed open for long. One differing stamp is enough to skip the pair.
        if (fileStamp(decision.existingFilePath) != decision.existingStamp ||
            fileStamp(decision.conflictingFilePath) != decision.conflictStamp) {
            qCWarning(lcSyncConflictsModel)
                << "Changed since the dialog opened, left alone:" << decision.existingFilePath
                << decision.conflictingFilePath;
            UserPrompt::notify(UserPrompt::Kind::Warning, SyncConflictsModel::tr("Conflict not resolved"),
                SyncConflictsModel::tr("<i>%1</i> changed while the dialog was open and was left as it is. Open the "
                                       "dialog again to see both versions as they are now.")
                    .arg(decision.existingFileName.toHtmlEscaped()),
                nullptr, Qt::RichText);
            // A skipped pair needs no answer, so the loop goes straight on. Of three decisions
            // with the second one changed, the first runs, and the next turn skips the second and
            // starts the third.
            continue;
        }
        qCInfo(lcSyncConflictsModel) << decision.existingFilePath << decision.conflictingFilePath << decision.solution;
        // Without a parent widget: its questions and errors are boxes of their own. It
        // goes once it is done.
        auto *solver = new ConflictSolver;
        // The conflict copy holds the local version and the file under the original name the
        // remote one. Swapping these two would turn each choice into its opposite.
        solver->setLocalVersionFilename(decision.conflictingFilePath);
        solver->setRemoteVersionFilename(decision.existingFilePath);
        // A refusal or failure was told to the user by the solver; the others still run.
        solver->exec(decision.solution, [solver, decisions, next](bool) {
            // The solver is still running its callback here, so it is deleted later and not at
            // once. The next turn starts from the event loop, which keeps the calls from nesting
            // however many decisions there are. The application object serves as context because
            // the model may be gone by then, and the captured shared pointer keeps the decisions
            // alive.
            solver->deleteLater();
            QTimer::singleShot(
                0, QCoreApplication::instance(), [decisions, next] { applyInTurn(decisions, next + 1); });
        });
        // Leaves the loop after starting one solver; the callback continues with the next index.
        return;
    }
}
} // namespace

void SyncConflictsModel::applySolution()
{
    auto decisions = std::make_shared<QVector<Decision>>();
    for (const auto &info : qAsConst(_conflictData)) {
        // A row without any selection is left undecided and both its files stay as they are.
        if (!info.existingSelected && !info.conflictSelected) {
            continue;
        }
        if (info.existingFilePath.isEmpty() || info.conflictingFilePath.isEmpty()) {
            continue;
        }
        // The stamps come from the row and are not taken anew: fresh ones would hide a change made
        // since the row was filled.
        decisions->append({info.existingFileName, info.existingFilePath, info.conflictingFilePath, info.existingStamp,
            info.conflictStamp, info.solution()});
    }
    applyInTurn(decisions, 0);
}

} // namespace TBK
