#pragma once

#include <QDialog>

class QCheckBox;
class QCloseEvent;
class QPushButton;

namespace TBK {

/**
 * "Log Output": switches logging to the temporary log folder on and off and opens
 * that folder. Made once by the GUI controller, hidden and shown many times.
 */
class LogBrowser : public QDialog
{
    Q_OBJECT

public:
    explicit LogBrowser(QWidget *parent = nullptr);
    ~LogBrowser() override;

    /// Creates the temporary log folder (only the user may enter it) and returns its
    /// path; empty when there is no private place for it.
    static QString createTemporaryLogFolder();

    // For tests.
    QCheckBox *permanentLoggingCheckBox() const { return _permanentLogging; }
    QPushButton *openFolderButton() const { return _openFolderButton; }

protected:
    void closeEvent(QCloseEvent *event) override;

public slots:
    void togglePermanentLogging(bool enabled);

private:
    void openFolder();

    QCheckBox *_permanentLogging = nullptr;
    QPushButton *_openFolderButton = nullptr;
};

} // namespace TBK
