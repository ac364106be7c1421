/*
 * Declares the single object through which the program and its QML views ask for branding, colours
 * and images. Most properties are CONSTANT, so QML does not expect them to change and gets no
 * signal; the server override, the two start-up switches, the palette and dark mode do notify.
 * Getters reach images through themeIcon() or themeImagePath(), both of which choose the flavour
 * folder. The static helpers for colours and file names work on their arguments and the
 * application's state, and most need no Theme object.
 */
#pragma once

#include "items/syncresult.h"
#include "vedurazerlib.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QUrl>
#include <QVariant>

class QPaintDevice;

namespace TBK {

namespace Platform {
// A forward declaration is enough, as the class below holds no more than a pointer to it.
class DesktopColorScheme;
}

/**
 * The branding: every answer that depends on the product edition rather than
 * on settings (names, versions, URLs, switches, colours, icons and images).
 */
class VEDURAZER_EXPORT Theme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool branded READ isBranded CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QUrl stateOnlineImageSource READ stateOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl stateOfflineImageSource READ stateOfflineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusOnlineImageSource READ statusOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusDoNotDisturbImageSource READ statusDoNotDisturbImageSource CONSTANT)
    Q_PROPERTY(QUrl statusAwayImageSource READ statusAwayImageSource CONSTANT)
    Q_PROPERTY(QUrl statusInvisibleImageSource READ statusInvisibleImageSource CONSTANT)
    Q_PROPERTY(QIcon folderDisabledIcon READ folderDisabledIcon CONSTANT)
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString conflictHelpUrl READ conflictHelpUrl CONSTANT)
    Q_PROPERTY(
        QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY
            forceOverrideServerUrlChanged)
    Q_PROPERTY(bool isVfsEnabled READ isVfsEnabled WRITE setVfsEnabled NOTIFY vfsEnabledChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically
            NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)
    Q_PROPERTY(QPalette systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    // customMedia() uses the spelling of each name as the file name of its image, so renaming a
    // value means renaming the file and the string there too.
    enum CustomMediaType {
        tBSetupTop = 0, // the set-up wizard's top banner
        tBSetupSide,
        tBSetupBottom,
        tBSetupResultTop,
    };
    Q_ENUM(CustomMediaType)

    enum UserIDType {
        // The answer of userIDType() in this class.
        UserIDUserName = 0,
        UserIDEmail,
        UserIDCustom,
    };
    Q_ENUM(UserIDType)

    static Theme *instance();
    ~Theme() override;

    // Names and versions.
    QString appName() const;
    // The name shown to users; isBranded() is derived from it, whereas appName() also serves as
    // the default folder name.
    QString appNameGUI() const;
    QString defaultClientFolder() const;
    QString configFileName() const;
    QString version() const;
    bool isBranded() const;

    // Texts.
    QString about() const;
    // The three about texts are HTML fragments with translated parts; versionSwitchOutput() is
    // plain text for a terminal and is not translated.
    QString aboutDetails() const;
    QString aboutInfo() const;
    QString versionSwitchOutput() const;
    QString gitSHA1() const;
    QString statusHeaderText(SyncResult::Status status) const;

    // Service URLs.
    QString helpUrl() const;
    QString conflictHelpUrl() const;
    QString updateCheckUrl() const;
    // Virtual, so that an edition class can give its own value to callers holding a Theme pointer.
    // A getter without virtual would merely be hidden by a method of the same name in a derived
    // class, and such callers would still get the base answer.
    virtual QString wizardUrlHint() const;
    QString wizardUrlPostfix() const;
    QString userIDHint() const;
    QString customUserID() const;
    QString forceConfigAuthType() const;
    QString enforcedLocale() const;
    UserIDType userIDType() const;

    // Switches.
    QString overrideServerUrl() const;
    /// Back to the server address the branding gives (and whether it forces it), the
    /// virtual-files switch and the automatic login flow as they were at start, once the
    /// values an administrator stored for one set-up were used.
    void restoreBrandingServerOverride();
    // Tells whether the override address is imposed; it is kept apart from the address and does
    // not check that one is set.
    bool forceOverrideServerUrl() const;
    bool isVfsEnabled() const;
    bool startLoginFlowAutomatically() const;
    bool systrayUseMonoIcons() const;
    void setSystrayUseMonoIcons(bool mono);
    bool doNotUseProxy() const;
    bool forceSystemNetworkProxy() const;
    bool forbidBadSSL() const;
    bool enableStaplingOCSP() const;
    bool singleSyncFolder() const;
    bool wizardHideExternalStorageConfirmationCheckbox() const;
    bool wizardHideFolderSizeLimitCheckbox() const;
    bool wizardSelectiveSyncDefaultNothing() const;
    bool linkSharing() const;
    bool userGroupSharing() const;
    bool multiAccount() const;
    qint64 newBigFolderSizeLimit() const;
    QString defaultServerFolder() const;
    QString quotaBaseFolder() const;
    bool enforceVirtualFilesSyncFolder() const;
    bool showVirtualFilesOption() const;

    // Colours.
    static QColor defaultColor();
    QColor wizardHeaderBackgroundColor() const;
    QColor wizardHeaderTitleColor() const;
    // Both this and isDarkColor() are Q_INVOKABLE, so QML can call them as well as C++.
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);
    /// How far text of colour @p text stands out from @p background, the text's own
    /// transparency laid over the background: the contrast ratio of the two colours, from 1
    /// (none) to 21 (black on white). Text reads well from `readableContrast` on.
    static double contrastRatio(const QColor &text, const QColor &background);
    // An example near the limit: the grey #777777 on white reaches about 4.48 and just misses it.
    static constexpr double readableContrast = 4.5;
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    // Without an argument the base colour of the application palette counts as the background; the
    // same holds for the one-argument replace method below.
    static QColor getBackgroundAwareLinkColor();
    // Changes the string in place, so callers that still need the original have to copy it first.
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);
    // Not const, because the first call creates the desktop watcher and connects the change
    // signals. A listener should therefore read the value once, not just connect.
    bool darkMode();
    QPalette systemPalette();

    // Icons and images.
    QString systrayIconFlavor(bool mono) const;
    QIcon applicationIcon() const;
    QIcon folderDisabledIcon() const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;
    QUrl stateOnlineImageSource() const;
    QUrl stateOfflineImageSource() const;
    QUrl statusOnlineImageSource() const;
    QUrl statusDoNotDisturbImageSource() const;
    QUrl statusAwayImageSource() const;
    QUrl statusInvisibleImageSource() const;
    QUrl folderOffline() const;
    QUrl syncStatusOk() const;
    QUrl syncStatusError() const;
    QUrl syncStatusRunning() const;
    QUrl syncStatusPause() const;
    QUrl syncStatusWarning() const;
    // Takes a complete path, whereas the overload with a colour takes a name below the white or
    // black folder and builds the path first.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *dev = nullptr);
    static QString hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev = nullptr);
    static bool isHidpi(QPaintDevice *dev = nullptr);
    bool monoIconsAvailable() const;
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QIcon createColorAwareIcon(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);
    /// The logo the wizard shows, in its white variant on a dark background.
    QPixmap wizardApplicationLogo(bool darkBackground = false) const;
    QPixmap wizardHeaderLogo() const;
    QPixmap wizardHeaderBanner() const;
    QVariant customMedia(CustomMediaType type);

    // A path into the compiled-in Qt resources, ending in a slash, so a flavour folder can be
    // appended directly.
    static const QString themePrefix;

public slots:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);

signals:
    void systrayUseMonoIconsChanged(bool);
    // Carries the palette Qt reported. systemPalette() may answer with the dark reserve palette
    // instead, so listeners should read the property again.
    void systemPaletteChanged(const QPalette &palette);
    void darkModeChanged();
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();

protected:
    // Protected, so objects are made through a derived class, as instance() does.
    Theme();

    QIcon themeIcon(const QString &name, bool sysTray = false) const;
    // A size of -1 asks for the name without a size suffix. The result is a path as Qt file
    // classes take it; for QML it still has to go through imagePathToUrl().
    QString themeImagePath(const QString &name, int size = -1, bool sysTrayMenuIcon = false) const;

private:
    void connectToPaletteSignal();
    static QUrl imagePathToUrl(const QString &imagePath);

    // Filled once in the constructor and not changed afterwards.
    QPalette _reserveDarkPalette;
    bool _mono = false;
    // Set only after a QGuiApplication was found, so a call made too early does not block a later
    // one.
    bool _paletteSignalsConnected = false;
    // What the desktop says of dark and light (its settings portal, its palette); made at
    // the first look.
    Platform::DesktopColorScheme *_desktopColorScheme = nullptr;
    QString _overrideServerUrl;
    // The constructor overwrites this with the build option, which therefore decides the starting
    // value.
    bool _forceOverrideServerUrl = true;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
    // Mutable so that the const icon getters can fill it. Entries are not removed, so an icon once
    // loaded stays for the life of the object.
    mutable QHash<QString, QIcon> _iconCache;

    // Null until the first instance() call, so code has to go through that method and not read the
    // pointer.
    static Theme *_instance;
};

} // namespace TBK
