#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace TBK {

namespace Ui {
class GeneralSettings;
}
class IgnoreListEditor;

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

    const Ui::GeneralSettings &form() const { return *_ui; }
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

    std::unique_ptr<Ui::GeneralSettings> _ui;
    QPointer<IgnoreListEditor> _ignoreEditor;
    bool _currentlyLoading = false;
};

} // namespace TBK
