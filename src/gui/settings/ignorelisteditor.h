#pragma once

#include <QDialog>

#include <memory>

class QAbstractButton;
class QCheckBox;
class QDialogButtonBox;

namespace TBK {

namespace Ui {
class IgnoreListEditor;
}
class IgnoreListTableWidget;

/// The editor of the global exclude list: the user's patterns, the journal's fixed
/// patterns and the "Sync hidden files" switch; it can restore the system's list.
class IgnoreListEditor : public QDialog
{
    Q_OBJECT
public:
    explicit IgnoreListEditor(QWidget *parent = nullptr);
    ~IgnoreListEditor() override;

    IgnoreListTableWidget *tableWidget() const;
    QCheckBox *syncHiddenFilesCheckBox() const;
    QDialogButtonBox *buttonBox() const;

private slots:
    void slotRestoreDefaults(QAbstractButton *button);

private:
    void setupTableReadOnlyItems();

    std::unique_ptr<Ui::IgnoreListEditor> _ui;
};

} // namespace TBK
