#pragma once

#include "account/accountfwd.h"
#include "engine/caseclashconflictsolver.h"

#include <QDialog>

#include <memory>

class QLabel;
class QToolButton;

namespace TBK {

namespace Ui {
class CaseClashFilenameDialog;
}

class Folder;

/// "Case Clash Conflict": two server names differ only in letter case, this computer
/// keeps one of them under a tagged name. The user gives the clashing file a new name;
/// the case-clash solver renames it on the server and clears the tagged copy. The
/// dialog itself changes nothing on the local disk.
class CaseClashFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    /// @p conflictFilePath: the clashing file's full local path under its server name;
    /// @p conflictTaggedPath: where it is kept locally.
    CaseClashFilenameDialog(AccountPtr account, Folder *folder, const QString &conflictFilePath,
        const QString &conflictTaggedPath, QWidget *parent = nullptr);
    ~CaseClashFilenameDialog() override;

    void accept() override;

    /// The existing file in the same folder whose name differs from @p filePath's only
    /// in case; empty when there is none.
    static QString caseClashConflictFile(const QString &filePath);

    const Ui::CaseClashFilenameDialog &form() const { return *_form; }

signals:
    void successfulRename(const QString &filePath);

public slots:
    void updateFileWidgetGroup(const QString &filePath, const QString &linkText, QLabel *filenameLabel,
        QLabel *linkLabel, QLabel *mtimeLabel, QLabel *sizeLabel, QToolButton *button) const;

private:
    void validateNewFilename(const QString &text);
    void setButtonsWithout(bool withNo);

    std::unique_ptr<Ui::CaseClashFilenameDialog> _form;
    CaseClashConflictSolver _conflictSolver;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _remotePathTrailingSlash;
    QString _relativeFolderPath;
    QString _relativeFileName;
    QString _newFilename;
    bool _renaming = false;
};

} // namespace TBK
