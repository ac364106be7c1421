#pragma once

#include "account/accountfwd.h"

#include <QStringList>
#include <QVariantMap>
#include <QWizardPage>

#include <memory>

class QRadioButton;
class QProgressIndicator;

namespace TBK {

namespace Ui {
class TamberlyAdvancedSetupPage;
}
class TamberlyWizard;

/// Page 5, the last page of the account wizard: the local folder, what to sync and the
/// confirmations for big folders and external storage. "Connect" asks the setup
/// controller to create the folders; the wizard finishes only after it reported success.
class TamberlyAdvancedSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit TamberlyAdvancedSetupPage(TamberlyWizard *wizard);
    ~TamberlyAdvancedSetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    bool validatePage() override;
    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool useVirtualFileSync() const;
    bool isConfirmBigFolderChecked() const;
    void setRemoteFolder(const QString &remoteFolder);
    void markFoldersCreated();

    QString errorText() const;
    bool isErrorShown() const;
    /// The remote folder's size as the server reported it; -1 until it did.
    qint64 remoteSize() const { return remoteFolderSize; }
    QRadioButton *syncFromScratchButton() const;

signals:
    void createLocalAndRemoteFolders(const QString &, const QString &);

public slots:
    void setErrorString(const QString &);
    void slotStyleChanged();

private slots:
    void slotSelectFolder();
    void slotSyncEverythingClicked();
    void slotSelectiveSyncClicked();
    void slotVirtualFileSyncClicked();
    void slotQuotaRetrieved(const QVariantMap &result);

private:
    /// With an address the wizard must use: the stored overrides go once the wizard is
    /// done, and a stored folder is taken at once.
    void applyForcedOverride();
    void clearStoredOverrides();
    void selectSyncMode(QRadioButton *button);
    void refreshStatus();
    /// Shows the user's picture, cut into a circle, where the program's icon stands.
    void fetchAvatar(const AccountPtr &account);
    QUrl serverUrlWithUser() const;
    qint64 availableLocalSpace() const;
    QString checkLocalSpace(qint64 remoteSize) const;
    void startSpinner();
    void stopSpinner();
    /// Softens the help texts, from the colours the page has now.
    void customizeHintLabels();

    TamberlyWizard *wizard;
    bool creationPending = false;
    bool foldersCreated = false;
    bool localFolderAccepted = false;
    QProgressIndicator *busyIndicator = nullptr;
    QString remoteFolder;
    QStringList blacklist;
    qint64 remoteFolderSize = -1;
    qint64 selectedSize = -1;
    std::unique_ptr<Ui::TamberlyAdvancedSetupPage> _ui;
};

} // namespace TBK
