/*
 * Fetches the tags of one file over WebDAV and serves them as list rows. Construction, a new path,
 * a new account and resetForNewFile all lead to fetchFileTags, whose PropfindJob answers later in
 * processFileTagRequestFinished, where the rows are replaced. _tags keeps the names read, while
 * rowCount and updateOverflowTagsString split them at _maxTags into shown rows and a joined text
 * for the remainder.
 */
#include "filedetails/filetagmodel.h"

#include "davnamespaces.h"
#include "networkjobs/propfindjob.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcFileTagModel, "pellaris.gui.filetagmodel", QtInfoMsg)

namespace {
// A server may list any number of tags; the header shows a few and names the rest.
constexpr int maxTagsRead = 1000;
} // namespace

FileTagModel::FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent)
    : QAbstractListModel(parent)
    , _serverRelativePath(serverRelativePath)
    , _account(account)
{
    fetchFileTags();
}

FileTagModel::~FileTagModel() = default;

// A limit of 0 or below means no limit. With five tags and _maxTags 3 the view gets three rows,
// and the tags at positions 3 and 4 go to the overflow text.
int FileTagModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    if (_maxTags <= 0 || _tags.size() < _maxTags)
        return _tags.size();
    return _maxTags;
}

QVariant FileTagModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _tags.size() || role != Qt::DisplayRole)
        return {};
    return _tags.at(index.row());
}

void FileTagModel::clearTags()
{
    beginResetModel();
    _tags.clear();
    endResetModel();
    emit totalTagsChanged();
}

void FileTagModel::setServerRelativePath(const QString &serverRelativePath)
{
    if (_serverRelativePath == serverRelativePath)
        return;
    _serverRelativePath = serverRelativePath;
    emit serverRelativePathChanged();
    // The rows go before the request is sent, so the old file's tags are not shown while the new
    // answer is awaited.
    clearTags();
    fetchFileTags();
}

void FileTagModel::setAccount(const AccountPtr &account)
{
    if (_account == account)
        return;
    _account = account;
    emit accountChanged();
    clearTags();
    fetchFileTags();
}

void FileTagModel::setMaxTags(int maxTags)
{
    if (_maxTags == maxTags)
        return;
    if (maxTags < _tags.size()) {
        beginResetModel();
        _maxTags = maxTags;
        endResetModel();
    } else {
        // Rows appear when the limit grows beyond the ones shown.
        beginResetModel();
        _maxTags = maxTags;
        endResetModel();
    }
    emit maxTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::updateOverflowTagsString()
{
    if (_maxTags > 0 && _tags.size() > _maxTags) {
        _overflowTagsString = _tags.mid(_maxTags).join(QStringLiteral(", "));
    } else {
        _overflowTagsString.clear();
    }
    qDebug() << "Updated overflow tags string:" << _overflowTagsString;
    emit overflowTagsStringChanged();
}

void FileTagModel::resetForNewFile()
{
    clearTags();
    fetchFileTags();
}

void FileTagModel::fetchFileTags()
{
    if (!_account || _serverRelativePath.isEmpty()) {
        qCDebug(lcFileTagModel) << "Cannot fetch filetags as account is null, or server relative path is empty";
        return;
    }
    qCDebug(lcFileTagModel) << "Starting fetch of filetags for file at:" << _serverRelativePath;
    // Each property is asked for as namespace, colon and name; the answer is keyed by the bare
    // name, as processFileTagRequestFinished reads it.
    const QString extraNs = QString::fromLatin1(DavNamespaces::serverExtra);
    auto *job = new PropfindJob(_account, _serverRelativePath, this);
    job->setProperties(
        {(extraNs + QStringLiteral(":tags")).toUtf8(), (extraNs + QStringLiteral(":system-tags")).toUtf8()});
    connect(job, &PropfindJob::result, this, &FileTagModel::processFileTagRequestFinished);
    connect(job, &PropfindJob::finishedWithError, this, &FileTagModel::processFileTagRequestFinishedWithError);
    job->start();
}

void FileTagModel::processFileTagRequestFinished(const QVariantMap &result)
{
    // An empty answer changes nothing and sends no signal.
    if (result.isEmpty()) {
        qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, but received empty results...";
        return;
    }
    beginResetModel();
    _tags.clear();
    // Empty names are dropped, and once maxTagsRead names are held the others are skipped, so
    // totalTags() is at most 1000.
    const auto appendTag = [this](const QString &tag) {
        if (_tags.size() < maxTagsRead && !tag.isEmpty())
            _tags.append(tag);
    };
    for (const auto &tag : result.value(QStringLiteral("tags")).toStringList())
        appendTag(tag);
    // Plain tags come as strings, system tags as maps with the name under "tag". An entry that is
    // no map yields an empty name, which appendTag drops. System tags are appended last, so a
    // limit pushes them into the overflow text first.
    for (const auto &systemTag : result.value(QStringLiteral("system-tags")).toList())
        appendTag(systemTag.toMap().value(QStringLiteral("tag")).toString());
    endResetModel();
    emit totalTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::processFileTagRequestFinishedWithError()
{
    qCWarning(lcFileTagModel) << "File tag fetch request job ended with error.";
}

} // namespace TBK
