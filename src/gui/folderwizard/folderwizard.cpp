/*
 * Assembles the wizard's pages and keeps them tall enough for their text. The pages are created
 * here and handed to QWizard through setPage(), which takes ownership. Layout requests of the
 * first two pages and resizes of the wizard both end in setting the title format again, which
 * triggers a new layout.
 */
#include "folderwizard/folderwizard.h"

#include "config/theme.h"
#include "folderwizard/folderwizardlocalpath.h"
#include "folderwizard/folderwizardremotepath.h"
#include "folderwizard/folderwizardselectivesync.h"

#include <QEvent>
#include <QResizeEvent>
#include <QTimer>

namespace TBK {

FolderWizard::FolderWizard(AccountPtr account, QWidget *parent)
    : QWizard(parent)
    , _folderWizardSourcePage(new FolderWizardLocalPath(account))
    , _folderWizardSelectiveSyncPage(new FolderWizardSelectiveSync(account))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setPage(Page_Source, _folderWizardSourcePage);
    _folderWizardSourcePage->installEventFilter(this);
    // Without this page the id Page_Target stays unregistered, and QWizard's default order goes on
    // to the next higher id, from 0 to 2.
    if (!Theme::instance()->singleSyncFolder()) {
        _folderWizardTargetPage = new FolderWizardRemotePath(account);
        setPage(Page_Target, _folderWizardTargetPage);
        _folderWizardTargetPage->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, _folderWizardSelectiveSyncPage);

    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

FolderWizard::~FolderWizard() = default;

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // Setting the unchanged title format makes QWizard lay the page out again, so a
        // warning that appeared or wrapped is shown whole.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);
    auto *page = currentPage();
    if (!page) {
        return;
    }
    // heightForWidth() is -1 for a page whose height does not depend on its width, so nothing
    // happens then. A page 300 high that needs 340 gets 340 as its minimum; the minimum is not
    // lowered when the wizard becomes wider.
    const int height = page->heightForWidth(page->width());
    if (page->height() < height) {
        page->setMinimumSize(page->minimumSizeHint().width(), height);
        setTitleFormat(titleFormat());
    }
}

} // namespace TBK
