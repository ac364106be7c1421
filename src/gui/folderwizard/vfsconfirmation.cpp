#include "folderwizard/vfsconfirmation.h"

#include "base/userprompt.h"
#include "config/theme.h"
#include "vfs.h"

#include <QCoreApplication>

namespace TBK {

void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback)
{
    const auto mode = bestAvailableVfsMode();
    if (mode == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    const auto tr = [](const char *text) { return QCoreApplication::translate("TBK::TamberlyWizard", text); };
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = tr("Enable experimental feature?");
    request.text =
        tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. Instead, a tiny \"%1\" "
           "file will be created for each file that exists on the server. The contents can be downloaded by running "
           "these files or by using their context menu.\n\nThe virtual files mode is mutually exclusive with "
           "selective sync. Currently unselected folders will be translated to online-only folders and your "
           "selective sync settings will be reset.\n\nSwitching to this mode will abort any currently running "
           "synchronization.\n\nThis is a new, experimental mode. If you decide to use it, please report any issues "
           "that come up.")
            .arg(QStringLiteral(".DravikRaroz_virtual"));
    request.buttons = QStringList {tr("Enable experimental placeholder mode"), tr("Stay safe")};
    request.escapeButton = 1;
    // "Stay safe" and a dismissed box both mean no: the caller must undo the choice,
    // never leave virtual files switched on without a yes. Window-modal; the answer never
    // reaches a receiver that has gone.
    UserPrompt::open(
        request, receiver, [callback](const QVariant &answer) { callback(UserPrompt::clicked(answer, 0)); }, receiver);
}

} // namespace TBK
