#pragma once

#include "account/accountfwd.h"

#include <QDialog>

class QPushButton;

namespace TBK {

class SelectiveSyncWidget;

/// "Choose What to Sync": the selective-sync tree with OK and Cancel. OK is offered
/// only once the folder was listed, so a failed listing never becomes a choice.
class SelectiveSyncDialog : public QDialog
{
    Q_OBJECT
public:
    SelectiveSyncDialog(const AccountPtr &account, const QString &folder, const QStringList &blacklist,
        QWidget *parent = nullptr, Qt::WindowFlags f = {});

    void accept() override;
    QStringList createBlackList() const;
    QStringList oldBlackList() const;
    qint64 estimatedSize();
    SelectiveSyncWidget *widget() const { return _selectiveSync; }
    QPushButton *okButton() const { return _okButton; }

private:
    SelectiveSyncWidget *_selectiveSync;
    QPushButton *_okButton;
};

} // namespace TBK
