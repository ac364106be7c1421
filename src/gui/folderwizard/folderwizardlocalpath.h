#pragma once

#include "account/accountfwd.h"
#include "folderwizard/formatwarningswizardpage.h"

#include <QUrl>

#include <memory>

namespace Ui {
class FolderWizardSourcePage;
}

namespace TBK {

/// Page 0 of the folder wizard: the local folder of the new sync connection. The
/// folder manager judges every typed path; its answer is shown in the warning label
/// and keeps Next disabled while there is one.
class FolderWizardLocalPath : public FormatWarningsWizardPage
{
    Q_OBJECT
public:
    explicit FolderWizardLocalPath(const AccountPtr &account);
    ~FolderWizardLocalPath() override;

    bool isComplete() const override;
    void initializePage() override;
    void cleanupPage() override;

    const ::Ui::FolderWizardSourcePage &form() const { return *_form; }

protected slots:
    void slotChooseLocalFolder();

protected:
    void changeEvent(QEvent *event) override;

private:
    /// The account's address with the user name of its credentials: the folder manager
    /// tells two accounts on one server apart by it.
    QUrl serverUrl() const;

    std::unique_ptr<::Ui::FolderWizardSourcePage> _form;
    AccountPtr _account;
};

} // namespace TBK
