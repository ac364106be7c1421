#pragma once

#include "account/accountfwd.h"

#include <QWizard>

namespace TBK {

class FolderWizardLocalPath;
class FolderWizardRemotePath;
class FolderWizardSelectiveSync;

/// Adds a further sync connection to an account that is set up already: page 0 the
/// local folder, page 1 the server folder (absent when the theme allows one synced
/// folder only), page 2 what to sync. The opener reads, once accepted, the field
/// "sourceFolder" and the properties "targetPath", "selectiveSyncBlackList" and
/// "useVirtualFiles". The wizard itself creates nothing but remote folders the user
/// asks for on page 1.
class FolderWizard : public QWizard
{
    Q_OBJECT
public:
    enum PageId { Page_Source = 0, Page_Target = 1, Page_SelectiveSync = 2 };

    FolderWizard(AccountPtr account, QWidget *parent = nullptr);
    ~FolderWizard() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    FolderWizardLocalPath *localPathPage() const { return _folderWizardSourcePage; }
    /// Null when the theme allows one synced folder only.
    FolderWizardRemotePath *remotePathPage() const { return _folderWizardTargetPage; }
    FolderWizardSelectiveSync *selectiveSyncPage() const { return _folderWizardSelectiveSyncPage; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardLocalPath *_folderWizardSourcePage;
    FolderWizardRemotePath *_folderWizardTargetPage = nullptr;
    FolderWizardSelectiveSync *_folderWizardSelectiveSyncPage;
};

} // namespace TBK
