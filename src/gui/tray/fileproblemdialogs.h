#pragma once

#include "activity.h"

#include <QObject>
#include <QPointer>

namespace TBK {

class ActivityListModel;
class CaseClashFilenameDialog;
class ConflictDialog;
class InvalidFilenameDialog;

/**
 * Opens the dialog that solves a file problem an entry of an account's activity list
 * reports: a sync conflict, a case clash, or a name that this system or the server
 * refuses. At most one dialog of each kind is open; opening another closes the first.
 * The files a dialog is given are resolved inside the entry's synced folder by whole
 * path components; an entry that leads elsewhere opens nothing.
 *
 * One per tray user, listening to that user's activity list. GUI thread only.
 */
class FileProblemDialogs : public QObject
{
    Q_OBJECT
public:
    explicit FileProblemDialogs(ActivityListModel *model, QObject *parent = nullptr);
    ~FileProblemDialogs() override;

    ConflictDialog *conflictDialog() const;
    InvalidFilenameDialog *invalidFilenameDialog() const;
    CaseClashFilenameDialog *caseClashDialog() const;

public Q_SLOTS:
    void openDialogFor(const TBK::Activity &activity);

private:
    void openConflictDialog(const Activity &activity);
    void openInvalidFilenameDialog(const Activity &activity);
    void openCaseClashDialog(const Activity &activity);

    QPointer<ActivityListModel> _model;
    QPointer<ConflictDialog> _conflictDialog;
    QPointer<InvalidFilenameDialog> _invalidFilenameDialog;
    QPointer<CaseClashFilenameDialog> _caseClashDialog;
};

} // namespace TBK
