#pragma once

#include <QDialog>

#include <memory>

namespace TBK {

namespace Ui {
class ConflictDialog;
}

class ConflictSolver;

/// "Sync Conflict": both versions of a conflicting file side by side, each with a check
/// box; OK applies the choice through the conflict solver and closes the dialog only
/// when the disk reflects it.
class ConflictDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConflictDialog(QWidget *parent = nullptr);
    ~ConflictDialog() override;

    const Ui::ConflictDialog &form() const { return *_form; }
    ConflictSolver *solver() const { return _solver; }

public slots:
    void setBaseFilename(const QString &baseFilename);
    void setLocalVersionFilename(const QString &localVersionFilename);
    void setRemoteVersionFilename(const QString &remoteVersionFilename);
    void accept() override;

private:
    void updateVersionWidgets();
    void updateAcceptButton();

    QString _baseFilename;
    std::unique_ptr<Ui::ConflictDialog> _form;
    ConflictSolver *_solver;
};

} // namespace TBK
