#pragma once

#include <QDialog>

#include <memory>

class QLabel;
class QLineEdit;

namespace TBK {

namespace Ui {
class FolderCreationDialog;
}

/// "Create new folder" inside a synced folder: proposes a free name, warns when the
/// typed name exists, creates the folder and reports its path.
class FolderCreationDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);
    ~FolderCreationDialog() override;

    QLineEdit *nameEdit() const;
    QLabel *errorLabel() const;

signals:
    void folderCreated(const QString &fullFolderPath);

public slots:
    void accept() override;

private slots:
    void slotNewFolderNameEditTextEdited();

private:
    QString _destination;
    std::unique_ptr<Ui::FolderCreationDialog> _ui;
};

} // namespace TBK
