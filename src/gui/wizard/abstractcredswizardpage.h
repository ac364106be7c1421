#pragma once

#include <QWizardPage>

namespace TBK {

class AbstractCredentials;

/// The base of the wizard's three sign-in pages.
class AbstractCredentialsWizardPage : public QWizardPage
{
    Q_OBJECT
public:
    using QWizardPage::QWizardPage;
    /// New credentials made from what the page collected; the caller owns them.
    virtual AbstractCredentials *getCredentials() const = 0;
};

} // namespace TBK
