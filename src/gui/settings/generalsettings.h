#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QWidget;

namespace TBK {

class IgnoreListEditor;

/// The widgets of the General page, named as its designer form names them.
struct GeneralSettingsForm
{
    QCheckBox *autostartCheckBox = nullptr;
    QCheckBox *serverNotificationsCheckBox = nullptr;
    QCheckBox *monoIconsCheckBox = nullptr;
    QCheckBox *callNotificationsCheckBox = nullptr;
    QCheckBox *newFolderLimitCheckBox = nullptr;
    QSpinBox *newFolderLimitSpinBox = nullptr;
    QCheckBox *existingFolderLimitCheckBox = nullptr;
    QCheckBox *stopExistingFolderNowBigSyncCheckBox = nullptr;
    QCheckBox *newExternalStorage = nullptr;
    QCheckBox *moveFilesToTrashCheckBox = nullptr;
    QCheckBox *showInExplorerNavigationPaneCheckBox = nullptr;
    QCheckBox *crashreporterCheckBox = nullptr;
    QPushButton *ignoredFilesButton = nullptr;
    QPushButton *debugArchiveButton = nullptr;
    QLabel *infoAndUpdatesLabel = nullptr;
    QWidget *updatesContainer = nullptr;
    QComboBox *updateChannel = nullptr;
    QLabel *updateStateLabel = nullptr;
    QPushButton *restartButton = nullptr;
    QCheckBox *autoCheckForUpdatesCheckBox = nullptr;
    QPushButton *updateButton = nullptr;
    QPushButton *usageDocumentationButton = nullptr;
    QPushButton *legalNoticeButton = nullptr;

    void setupUi(QWidget *page);
};

/**
 * The General page of the settings window: program-wide preferences, each written to
 * the settings file as soon as it changes, the about text, the ignore-list editor and
 * the debug archive.
 */
class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettings(QWidget *parent = nullptr);
    ~GeneralSettings() override;
    QSize sizeHint() const override;

    const GeneralSettingsForm &form() const { return *_form; }
    IgnoreListEditor *ignoreEditor() const;

public slots:
    void slotStyleChanged();

private slots:
    void saveMiscSettings();
    void slotToggleLaunchOnStartup(bool enable);
    void slotToggleOptionalServerNotifications(bool enable);
    void slotToggleCallNotifications(bool enable);
    void slotShowInExplorerNavigationPane(bool checked);
    void slotIgnoreFilesEditor();
public slots:
    void slotCreateDebugArchive();
private slots:
    void loadMiscSettings();
    void slotShowLegalNotice();
    void slotUpdateInfo();
    void slotUpdateChannelChanged();
    void slotUpdateCheckNow();
    void slotToggleAutoUpdateCheck();

private:
    void refreshAboutSection();

    std::unique_ptr<GeneralSettingsForm> _form;
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
};

} // namespace TBK
