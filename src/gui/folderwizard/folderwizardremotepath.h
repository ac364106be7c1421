#pragma once

#include "account/accountfwd.h"
#include "folderwizard/formatwarningswizardpage.h"

#include <QMap>
#include <QTimer>

#include <memory>

class QNetworkReply;
class QTreeWidgetItem;

namespace Ui {
class FolderWizardTargetPage;
}

namespace TBK {

class LsColJob;

/// The first child of @p item, in index order, whose text is exactly @p name; null when
/// there is none.
QTreeWidgetItem *childItemWithText(QTreeWidgetItem *item, const QString &name);

/// Page 1 of the folder wizard: the server folder of the new sync connection, picked
/// from a tree that is listed folder by folder as it is expanded, typed as a path, or
/// created. Overlaps with folders the account already syncs are warned about but never
/// block. The choice is written to the wizard's "targetPath" property.
///
/// Nothing below an end-to-end-encrypted folder is offered: such a folder cannot be
/// the root of a plain sync connection.
class FolderWizardRemotePath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    static constexpr int typedPathDelayMs = 500;

    explicit FolderWizardRemotePath(const AccountPtr &account);
    ~FolderWizardRemotePath() override;

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

    const ::Ui::FolderWizardTargetPage &form() const { return *_form; }
    /// The encrypted folders seen since the last refresh, relative to the account root.
    QStringList encryptedPaths() const { return _encryptedPaths; }
    /// Tests: the timer that delays the listing of a typed path.
    QTimer &typedPathTimer() { return _lscolTimer; }

protected slots:
    void showWarn(const QString &msg = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &name);
    void slotCreateRemoteFolderFinished();
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotHandleLsColNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &list);
    void slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *item);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);
    void changeStyle();

protected:
    void changeEvent(QEvent *event) override;

private:
    LsColJob *startFolderListing(const QString &path);
    void insertPathTrail(QTreeWidgetItem *parent, QStringList parts);
    bool selectItemByPath(QString path);
    /// Whether @p relativePath is an encrypted folder or lies below one, by whole path
    /// components: "Documents/Vaults" is not below "Documents/Vault".
    bool isInsideEncryptedFolder(const QString &relativePath) const;
    QString davBasePath() const;

    std::unique_ptr<::Ui::FolderWizardTargetPage> _form;
    AccountPtr _account;
    QTimer _lscolTimer;
    QStringList _encryptedPaths;
};

} // namespace TBK
