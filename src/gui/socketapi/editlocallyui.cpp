/*
 * Passes the calls an edit-locally request makes on its UI to callbacks held in one static Hooks
 * object, which setHooks replaces as a whole.
 */
#include "socketapi/editlocallyui.h"

namespace TBK {

namespace {
// Built on first use, so calls made before setHooks find empty hooks.
EditLocallyUi::Hooks &hooks()
{
    static EditLocallyUi::Hooks current;
    return current;
}
} // namespace

void EditLocallyUi::setHooks(Hooks newHooks)
{
    hooks() = std::move(newHooks);
}

void EditLocallyUi::showLoadingDialog(const QString &fileName)
{
    if (hooks().showLoadingDialog) {
        hooks().showLoadingDialog(fileName);
    }
}

void EditLocallyUi::closeLoadingDialog()
{
    if (hooks().closeLoadingDialog) {
        hooks().closeLoadingDialog();
    }
}

void EditLocallyUi::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    if (hooks().showMessage) {
        hooks().showMessage(title, message, icon);
    }
}

} // namespace TBK
