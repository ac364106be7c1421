#pragma once

#include "account/accountfwd.h"

#include <QWizardPage>

class QCheckBox;

namespace TBK {

class SelectiveSyncWidget;

/// Page 2 of the folder wizard: the remote sub-folders to leave out and, where this
/// system offers them, virtual files. Finish writes the wizard's
/// "selectiveSyncBlackList" and "useVirtualFiles" properties.
class FolderWizardSelectiveSync : public QWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardSelectiveSync(const AccountPtr &account);
    ~FolderWizardSelectiveSync() override;

    bool validatePage() override;
    void initializePage() override;
    void cleanupPage() override;

    SelectiveSyncWidget *selectiveSync() const { return _selectiveSync; }
    /// Null when virtual files are not offered.
    QCheckBox *virtualFilesCheckBox() const { return _virtualFilesCheckBox; }

private slots:
    void virtualFilesCheckboxClicked();

private:
    QString virtualFilesText() const;
    /// What the page says where the experimental virtual files are not offered: how to
    /// switch the option on.
    static QString experimentalVirtualFilesHint();
    QString rootNameFor(const QString &target) const;

    SelectiveSyncWidget *_selectiveSync;
    QCheckBox *_virtualFilesCheckBox = nullptr;
};

} // namespace TBK
