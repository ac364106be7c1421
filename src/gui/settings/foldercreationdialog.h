#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace TBK {

/// "Create new folder" inside a synced folder: proposes a free name, warns when the
/// typed name exists, creates the folder and reports its path.
class FolderCreationDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FolderCreationDialog(const QString &destination, QWidget *parent = nullptr);
    ~FolderCreationDialog() override;

    QLineEdit *nameEdit() const { return _nameEdit; }
    QLabel *errorLabel() const { return _errorLabel; }

signals:
    void folderCreated(const QString &fullFolderPath);

public slots:
    void accept() override;

private slots:
    void slotNewFolderNameEditTextEdited();

private:
    QString _destination;
    QLineEdit *_nameEdit = nullptr;
    QLabel *_errorLabel = nullptr;
};

} // namespace TBK
