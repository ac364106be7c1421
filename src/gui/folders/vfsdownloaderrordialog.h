#pragma once

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;

namespace TBK {

namespace Ui {
class VfsDownloadErrorDialog;
}

/// Tells the user that a virtual file could not be downloaded when it was opened; the
/// technical error shows on request.
class VfsDownloadErrorDialog : public QDialog
{
    Q_OBJECT
public:
    VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent = nullptr);
    ~VfsDownloadErrorDialog() override;

    /// Shows a dialog that deletes itself when closed: the user opened the file and
    /// waits for it. Only a program with windows shows one.
    static void showFor(const QString &fileName, const QString &errorMessage);

    QPushButton *moreDetailsButton() const;
    QLabel *moreDetailsLabel() const;

private:
    std::unique_ptr<Ui::VfsDownloadErrorDialog> _form;
};

} // namespace TBK
