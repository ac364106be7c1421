#pragma once

#include <QDialog>

class QAbstractButton;
class QCheckBox;
class QDialogButtonBox;

namespace TBK {

class IgnoreListTableWidget;

/// The editor of the global exclude list: the user's patterns, the journal's fixed
/// patterns and the "Sync hidden files" switch; it can restore the system's list.
class IgnoreListEditor : public QDialog
{
    Q_OBJECT
public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    IgnoreListTableWidget *tableWidget() const { return _ignoreTableWidget; }
    QCheckBox *syncHiddenFilesCheckBox() const { return _syncHiddenFilesCheckBox; }
    QDialogButtonBox *buttonBox() const { return _buttonBox; }

private slots:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void setupTableReadOnlyItems();

    IgnoreListTableWidget *_ignoreTableWidget;
    QCheckBox *_syncHiddenFilesCheckBox;
    QDialogButtonBox *_buttonBox;
};

} // namespace TBK
