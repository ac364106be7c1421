#pragma once

#include "account/accountfwd.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;

namespace TBK {

/**
 * Temporary minimal dialog behind "Add folder" until the folder wizard exists: asks for
 * the local folder and the remote folder (and virtual files), and answers the same
 * field and properties the wizard will ("sourceFolder", "targetPath",
 * "useVirtualFiles", "selectiveSyncBlackList"), so the account page does not change
 * when the wizard replaces it.
 */
class FolderWizardStandIn : public QDialog
{
    Q_OBJECT
    Q_PROPERTY(QString targetPath READ targetPath)
    Q_PROPERTY(bool useVirtualFiles READ useVirtualFiles)
    Q_PROPERTY(QStringList selectiveSyncBlackList READ selectiveSyncBlackList)
public:
    explicit FolderWizardStandIn(const AccountPtr &account, QWidget *parent = nullptr);

    QVariant field(const QString &name) const;
    QString targetPath() const;
    bool useVirtualFiles() const;
    QStringList selectiveSyncBlackList() const { return {}; }

private:
    QLineEdit *_localFolder;
    QLineEdit *_remoteFolder;
    QCheckBox *_virtualFiles;
};

} // namespace TBK
