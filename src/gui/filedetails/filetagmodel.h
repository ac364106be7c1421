/*
 * Keeps the tag list of a file and derives from it the visible rows, the total and the overflow
 * text, so a changed limit needs no new request. A changed path or account drops the list and
 * fetches again through fetchFileTags(), and the reply comes back in one of the two process slots.
 */
#pragma once

#include "account/account.h"

#include <QAbstractListModel>
#include <QStringList>

namespace TBK {

/// The tags of one file as the server knows them, read with one PROPFIND. With
/// `maxTags` above 0 the model shows that many and names the others in
/// `overflowTagsString`.
class FileTagModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(
        QString serverRelativePath READ serverRelativePath WRITE setServerRelativePath NOTIFY serverRelativePathChanged)
    Q_PROPERTY(TBK::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(int maxTags READ maxTags WRITE setMaxTags NOTIFY maxTagsChanged)
    Q_PROPERTY(int totalTags READ totalTags NOTIFY totalTagsChanged)
    Q_PROPERTY(QString overflowTagsString READ overflowTagsString NOTIFY overflowTagsStringChanged)

public:
    FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent = nullptr);
    ~FileTagModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    QString serverRelativePath() const { return _serverRelativePath; }
    AccountPtr account() const { return _account; }
    int maxTags() const { return _maxTags; }
    int totalTags() const { return _tags.size(); }
    QString overflowTagsString() const { return _overflowTagsString; }

public slots:
    void setServerRelativePath(const QString &serverRelativePath);
    void setAccount(const TBK::AccountPtr &account);
    void setMaxTags(int maxTags);
    void updateOverflowTagsString();
    void resetForNewFile();
    // Returns without a request while the account is null or the path is empty, so a model may be
    // created first and given its file later.
    void fetchFileTags();
    void processFileTagRequestFinished(const QVariantMap &result);
    void processFileTagRequestFinishedWithError();

signals:
    void serverRelativePathChanged();
    void accountChanged();
    void maxTagsChanged();
    void totalTagsChanged();
    void overflowTagsStringChanged();

private:
    void clearTags();

    QString _serverRelativePath;
    AccountPtr _account;
    // The tags read, also those beyond the limit; totalTags() counts these, not the rows.
    QStringList _tags;
    // 0 or less shows every tag.
    int _maxTags = 0;
    QString _overflowTagsString;
};

} // namespace TBK
