#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace TBK {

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

    QPushButton *moreDetailsButton() const { return _moreDetailsButton; }
    QLabel *moreDetailsLabel() const { return _moreDetailsLabel; }

private:
    QPushButton *_moreDetailsButton;
    QLabel *_moreDetailsLabel;
};

} // namespace TBK
