#pragma once

#include <QDialog>

#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QToolButton;

namespace TBK {

class ConflictSolver;

/// The widgets of the conflict dialog, named as its designer form names them.
struct ConflictDialogForm
{
    QLabel *conflictMessage = nullptr;
    QLabel *label = nullptr;
    QCheckBox *localVersionRadio = nullptr;
    QToolButton *localVersionButton = nullptr;
    QLabel *localVersionMtime = nullptr;
    QLabel *localVersionSize = nullptr;
    QLabel *localVersionLink = nullptr;
    QCheckBox *remoteVersionRadio = nullptr;
    QToolButton *remoteVersionButton = nullptr;
    QLabel *remoteVersionMtime = nullptr;
    QLabel *remoteVersionSize = nullptr;
    QLabel *remoteVersionLink = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog);
};

/// "Sync Conflict": both versions of a conflicting file side by side, each with a check
/// box; OK applies the choice through the conflict solver and closes the dialog only
/// when the disk reflects it.
class ConflictDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConflictDialog(QWidget *parent = nullptr);
    ~ConflictDialog() override;

    const ConflictDialogForm &form() const { return *_form; }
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
    std::unique_ptr<ConflictDialogForm> _form;
    ConflictSolver *_solver;
};

} // namespace TBK
