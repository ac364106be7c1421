/*
 * Answers everything that depends on the product edition or on the desktop's look. Names, versions
 * and many switches are fixed when this is compiled; the server override, the virtual-files
 * switch, the automatic login and the mono tray icons are members that setters change, each with
 * its own signal. Callers share the one object that instance() makes. An icon request goes from a
 * name to a flavour folder (colored, white or black) and then to a file below themePrefix;
 * themeIcon() caches what it finds, while the image getters turn the path into a URL. Dark-mode
 * news starts with the first call of darkMode() or systemPalette().
 */
#include "config/theme.h"
#include "vfs.h"

#include "config/configfile.h"
#include "config/pellaristheme.h"
#include "dravikversion.h"
#include "platform/colorscheme.h"
#include "utility.h"

#include <QBitmap>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QSslSocket>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

namespace {

// Picks the branch taken in svgIconSet()'s callers: with "SVG" one drawing serves every size, with
// another value the icons come from PNG files, for themeIcon() one per size.
const char themeIconSet[] = "SVG";
// Must keep its final slash, since gitSHA1() appends the revision to it directly.
const char commitLinkPrefix[] = "https://git.pellaris.example/dravik-derod/commit/";
const char supplierName[] = DRAVIK_COMPANY_NAME;
// isBranded() compares the GUI name with this text, so a change here also changes which logo the
// wizard shows and whether menu icons may be monochrome.
const char unbrandedName[] = "Pellaris";

#ifndef DRAVIK_GIT_SHA1
// Used when the build defines no revision. It has to be a string literal, because it is passed to
// QStringLiteral, which takes nothing else.
#define DRAVIK_GIT_SHA1 "0000000000000000000000000000000000000000"
#endif
// The server address a packager's branding gives every new account (the build options
// of the same names); none by default, so that users type their own server's address.
#ifndef DRAVIK_BRANDING_SERVER_URL
#define DRAVIK_BRANDING_SERVER_URL ""
#endif
// The update server a packager's build names (the build option of the same name); none
// by default: the system's package manager brings new versions.
#ifndef DRAVIK_UPDATE_URL
#define DRAVIK_UPDATE_URL ""
#endif
#ifndef DRAVIK_BRANDING_FORCE_SERVER_URL
// Compared with 0 in C++ code, so a build option has to give a number here, not a quoted text.
#define DRAVIK_BRANDING_FORCE_SERVER_URL 1
#endif

bool svgIconSet()
{
    return QString::fromLatin1(themeIconSet).toUpper() == QLatin1String("SVG");
}

/// An SVG icon drawn at a square size through Qt's SVG image plug-in (loaded when the
/// first icon is drawn, so the library links no SVG module); null when it cannot be read.
QImage renderSvg(const QString &fileName, int edge)
{
    // The format is named and detection switched off, so the file is read as SVG whatever its name
    // or content suggests.
    QImageReader reader(fileName, "svg");
    reader.setAutoDetectImageFormat(false);
    // The size has to be set before read(), which does the drawing. Each size is then drawn from
    // the vectors and stays sharp, instead of being scaled from a finished bitmap.
    reader.setScaledSize(QSize(edge, edge));
    return reader.read();
}

QString shortVersion()
{
    return QStringLiteral(DRAVIK_VERSION_SHORT);
}

} // namespace

namespace TBK {

// Set during static initialisation, so static objects in other source files must not rely on it:
// the order between source files is not fixed.
const QString Theme::themePrefix = QStringLiteral(":/client/theme/");
Theme *Theme::_instance = nullptr;

Theme *Theme::instance()
{
    // Made on the first call and then shared. The object has no QObject parent, so no parent
    // deletes it, and the pointer stays the same for all callers.
    if (!_instance) {
        _instance = new PellarisTheme;
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme()
    : QObject(nullptr)
    , _overrideServerUrl(QString::fromLatin1(DRAVIK_BRANDING_SERVER_URL))
    , _forceOverrideServerUrl(DRAVIK_BRANDING_FORCE_SERVER_URL != 0)
{
    // The one-colour constructor derives a whole palette from a dark grey, so roles not set below
    // still get fitting shades. systemPalette() hands this palette out when the desktop is dark
    // but the platform palette is not.
    _reserveDarkPalette = QPalette(QColor(53, 53, 53));
    auto &p = _reserveDarkPalette;
    p.setColor(QPalette::Window, QColor(53, 53, 53));
    p.setColor(QPalette::WindowText, Qt::white);
    // setColor() without a group writes all groups, so each Disabled colour has to follow the
    // general colour of its role. The other way round, disabled text would turn white like enabled
    // text.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    p.setColor(QPalette::Base, QColor(42, 42, 42));
    p.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, QColor(53, 53, 53));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    p.setColor(QPalette::Dark, QColor(35, 35, 35));
    p.setColor(QPalette::Shadow, QColor(20, 20, 20));
    p.setColor(QPalette::Button, QColor(53, 53, 53));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(42, 130, 218));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, QColor(127, 127, 127));
}

Theme::~Theme() = default;

QString Theme::appName() const
{
    return QStringLiteral(DRAVIK_APPLICATION_NAME);
}

QString Theme::appNameGUI() const
{
    return QStringLiteral(DRAVIK_APPLICATION_NAME_GUI);
}

QString Theme::defaultClientFolder() const
{
    return appName();
}

QString Theme::configFileName() const
{
    return QStringLiteral("dravik-raroz.cfg");
}

QString Theme::version() const
{
    return QStringLiteral(DRAVIK_VERSION_STRING);
}

bool Theme::isBranded() const
{
    // Compares the name users see, not appName(), and upper and lower case count.
    return appNameGUI() != QLatin1String(unbrandedName);
}

QString Theme::about() const
{
    return tr("<p>%1 desktop client %2</p>").arg(appNameGUI(), shortVersion());
}

QString Theme::aboutDetails() const
{
    // Without a documentation page the version stands alone, not beside a dead link.
    QString devString = helpUrl().isEmpty()
        ? tr("<p>Version %1.</p>").arg(version())
        : tr("<p>Version %1. For more information please click <a href='%2'>here</a>.</p>").arg(version(), helpUrl());
    // The supplier is named whether or not there is a help page; the revision line then closes the
    // text.
    devString += tr("<p>This release was supplied by %1.</p>").arg(QString::fromLatin1(supplierName));
    devString += gitSHA1();
    return devString;
}

QString Theme::gitSHA1() const
{
    const QString sha = QStringLiteral(DRAVIK_GIT_SHA1);
    // Translations are looked up by this context and source text together, so changing either one
    // loses the existing translations. All six values go in with one arg() call, so a percent sign
    // inside one of them is not taken for a placeholder. Date and time are those of the last
    // compilation of this source file, not of the whole program.
    return QCoreApplication::translate("pellarisTheme::aboutInfo()",
        "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(QString::fromLatin1(commitLinkPrefix) + sha, sha.left(6), QStringLiteral(__DATE__),
            QStringLiteral(__TIME__), QString::fromLatin1(qVersion()), QSslSocket::sslLibraryVersionString());
}

QString Theme::aboutInfo() const
{
    // Keeps the first word of the platform name: "Foo Bar 12" gives "Foo". With no space in it the
    // whole name stays, and split() yields at least one part, so first() has something to return.
    const QString osName = Utility::platformName().split(QLatin1Char(' ')).first();
    QString aboutText =
        (helpUrl().isEmpty() ? tr("<p>%1 Desktop Client</p><p>Version %2.</p>").arg(appNameGUI(), shortVersion())
                             : tr("<p>%1 Desktop Client</p><p>Version %2. For more information please click "
                                  "<a href='%3'>here</a>.</p>")
                                   .arg(appNameGUI(), shortVersion(), helpUrl())) +
        QStringLiteral(" (%1)").arg(osName);
    aboutText +=
        tr("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()));
    aboutText += QStringLiteral("<br>%1").arg(QSysInfo::productType() % QLatin1Char('-') % QSysInfo::kernelVersion());
    return aboutText;
}

QString Theme::versionSwitchOutput() const
{
    QString helpText;
    QTextStream stream(&helpText);
    stream << appName() << QLatin1String(" version ") << version() << '\n';
    stream << "Git revision " << DRAVIK_GIT_SHA1 << '\n';
    // The first number is the Qt library loaded at run time, the second the one whose headers were
    // compiled in; they can differ after a system update of Qt.
    stream << "Using Qt " << qVersion() << ", built against Qt " << QT_VERSION_STR << '\n';
    // The plug-in name is empty as long as no QGuiApplication exists, as when the version is
    // printed before the application object is made. The line is then left out.
    if (!QGuiApplication::platformName().isEmpty()) {
        stream << "Using Qt platform plugin '" << QGuiApplication::platformName() << "'" << '\n';
    }
    stream << "Using '" << QSslSocket::sslLibraryVersionString() << "'" << '\n';
    stream << "Running on " << Utility::platformName() << ", " << QSysInfo::currentCpuArchitecture() << '\n';
    // The stream buffers its output, so it has to be flushed before the string is returned.
    stream.flush();
    return helpText;
}

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    // With no default branch, compilers can warn when a new status has no text here. A value
    // outside the list ends in the empty string below.
    switch (status) {
    case SyncResult::Undefined:
        return QCoreApplication::translate("theme", "Status undefined");
    case SyncResult::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start sync");
    case SyncResult::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResult::Success:
        return QCoreApplication::translate("theme", "Sync Success");
    case SyncResult::Problem:
        return QCoreApplication::translate("theme", "Sync Success, some files were ignored.");
    case SyncResult::Error:
        return QCoreApplication::translate("theme", "Sync Error");
    case SyncResult::SetupError:
        return QCoreApplication::translate("theme", "Setup Error");
    case SyncResult::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResult::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Aborting …");
    case SyncResult::Paused:
        return QCoreApplication::translate("theme", "Sync is paused");
    }
    return QString();
}

QString Theme::helpUrl() const
{
    return QString::fromLatin1(DRAVIK_HELP_URL);
}

QString Theme::conflictHelpUrl() const
{
    const QString baseUrl = helpUrl();
    // Without a help page there is nothing to append to, and the empty result tells callers that
    // there is no link to show.
    if (baseUrl.isEmpty()) {
        return QString();
    }
    // The slash is ensured first, so a help address written with or without a final slash leads to
    // the same page.
    return Utility::trailingSlashPath(baseUrl) + QStringLiteral("conflicts.html");
}

QString Theme::updateCheckUrl() const
{
    return QString::fromLatin1(DRAVIK_UPDATE_URL);
}

QString Theme::wizardUrlHint() const
{
    return QString();
}

QString Theme::wizardUrlPostfix() const
{
    return QString();
}

QString Theme::userIDHint() const
{
    return QString();
}

QString Theme::customUserID() const
{
    return QString();
}

QString Theme::forceConfigAuthType() const
{
    return QString();
}

QString Theme::enforcedLocale() const
{
    return QString();
}

Theme::UserIDType Theme::userIDType() const
{
    return UserIDUserName;
}

QString Theme::overrideServerUrl() const
{
    return _overrideServerUrl;
}

bool Theme::forceOverrideServerUrl() const
{
    return _forceOverrideServerUrl;
}

bool Theme::isVfsEnabled() const
{
    return _isVfsEnabled;
}

bool Theme::startLoginFlowAutomatically() const
{
    return _startLoginFlowAutomatically;
}

bool Theme::systrayUseMonoIcons() const
{
    return _mono;
}

void Theme::setSystrayUseMonoIcons(bool mono)
{
    // Unlike the setters below, this one emits even when the value stays the same. Icons already
    // cached need no clearing, as themeIcon() puts the flavour into its cache key.
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

void Theme::setOverrideServerUrl(const QString &overrideServerUrl)
{
    // Emitting only on a real change keeps a property binding that writes its own value back from
    // running in a circle. The three setters further down follow the same rule.
    if (_overrideServerUrl != overrideServerUrl) {
        _overrideServerUrl = overrideServerUrl;
        emit overrideServerUrlChanged();
    }
}

void Theme::restoreBrandingServerOverride()
{
    // Goes through the setters, so listeners hear of the values that really change. The address is
    // set before the force flag: a listener on the address signal still reads the old flag.
    setOverrideServerUrl(QString::fromLatin1(DRAVIK_BRANDING_SERVER_URL));
    setForceOverrideServerUrl(DRAVIK_BRANDING_FORCE_SERVER_URL != 0);
    // False is also the initial value of both members in the class, so the two places must be kept
    // the same.
    setVfsEnabled(false);
    setStartLoginFlowAutomatically(false);
}

void Theme::setForceOverrideServerUrl(bool forceOverride)
{
    if (_forceOverrideServerUrl != forceOverride) {
        _forceOverrideServerUrl = forceOverride;
        emit forceOverrideServerUrlChanged();
    }
}

void Theme::setVfsEnabled(bool enabled)
{
    if (_isVfsEnabled != enabled) {
        _isVfsEnabled = enabled;
        emit vfsEnabledChanged();
    }
}

void Theme::setStartLoginFlowAutomatically(bool startLoginFlowAuto)
{
    if (_startLoginFlowAutomatically != startLoginFlowAuto) {
        _startLoginFlowAutomatically = startLoginFlowAuto;
        emit startLoginFlowAutomaticallyChanged();
    }
}

bool Theme::doNotUseProxy() const
{
    return false;
}

bool Theme::forceSystemNetworkProxy() const
{
    return false;
}

bool Theme::forbidBadSSL() const
{
    return false;
}

bool Theme::enableStaplingOCSP() const
{
    return false;
}

bool Theme::singleSyncFolder() const
{
    return false;
}

bool Theme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return false;
}

bool Theme::wizardHideFolderSizeLimitCheckbox() const
{
    return false;
}

bool Theme::wizardSelectiveSyncDefaultNothing() const
{
    return false;
}

bool Theme::linkSharing() const
{
    return true;
}

bool Theme::userGroupSharing() const
{
    return true;
}

bool Theme::multiAccount() const
{
    return true;
}

qint64 Theme::newBigFolderSizeLimit() const
{
    return 500;
}

QString Theme::defaultServerFolder() const
{
    return QStringLiteral("/");
}

QString Theme::quotaBaseFolder() const
{
    return QStringLiteral("/");
}

bool Theme::enforceVirtualFilesSyncFolder() const
{
    return false;
}

bool Theme::showVirtualFilesOption() const
{
    // Experimental options show the choice on any system; otherwise it appears only where the
    // Windows cloud files mode is the best available.
    return ConfigFile().showExperimentalOptions() || bestAvailableVfsMode() == Vfs::WindowsCfApi;
}

QColor Theme::defaultColor()
{
    return QColor(QStringLiteral("#3653CC"));
}

QColor Theme::wizardHeaderBackgroundColor() const
{
    return QColor(QStringLiteral("#3653CC"));
}

QColor Theme::wizardHeaderTitleColor() const
{
    return QColor(QStringLiteral("#1E252B"));
}

double Theme::getColorDarkness(const QColor &color)
{
    return Platform::colorDarkness(color);
}

bool Theme::isDarkColor(const QColor &color)
{
    // Exactly 0.5 still counts as light. This one threshold decides link colours, icon inversion
    // and the white or black folder alike.
    return getColorDarkness(color) > 0.5;
}

double Theme::contrastRatio(const QColor &text, const QColor &background)
{
    // Turns an sRGB channel from 0 to 255 into linear light from 0 to 1, as the WCAG contrast
    // formula asks. Very dark values use the straight part of the curve: 10 / 255 is about 0.0392,
    // just below the limit, so it is divided by 12.92.
    const auto channel = [](double value) {
        value /= 255.0;
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    const auto luminance = [&channel](double red, double green, double blue) {
        return 0.2126 * channel(red) + 0.7152 * channel(green) + 0.0722 * channel(blue);
    };
    // The colour drawn: whole channel values, as on the screen.
    const double alpha = text.alphaF();
    // Lays the text over the background channel by channel. Black with alpha 128 on white gives
    // about 0.498 * 255, rounded to 127, so the contrast is counted for that grey: about 4.0
    // instead of 21.
    const auto over = [alpha](int front, int back) { return double(qRound(alpha * front + (1 - alpha) * back)); };
    const double front = luminance(over(text.red(), background.red()), over(text.green(), background.green()),
        over(text.blue(), background.blue()));
    const double back = luminance(background.red(), background.green(), background.blue());
    // The lighter colour goes on top, so the result is never below 1. The 0.05 keeps the divisor
    // above zero: white on black is 1.05 / 0.05 = 21, and two equal colours give 1.
    return (std::max(front, back) + 0.05) / (std::min(front, back) + 0.05);
}

QColor Theme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    // On a dark background a fixed light blue is used, since the application palette's link colour
    // need not suit the colour passed in.
    return isDarkColor(backgroundColor) ? QColor(QStringLiteral("#6193dc"))
                                        : QGuiApplication::palette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().base().color());
}

void Theme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    // The second alternative matches what an earlier call wrote, so a text can be recoloured again
    // and again. Links with another attribute before href are left as they are.
    static const QRegularExpression linkRe(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    // name() gives "#" and six digits without alpha, the form the pattern finds again. With
    // #6193dc, "<a href='x'>" becomes "<a style='color:#6193dc;' href='x'>".
    linkString.replace(linkRe, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, QGuiApplication::palette().base().color());
}

Q_LOGGING_CATEGORY(lcTheme, "pellaris.sync.theme", QtInfoMsg)

void Theme::connectToPaletteSignal()
{
    // Guarded apart from the palette connections below, because it needs no application object.
    // darkMode() dereferences this pointer right after the call, so it must be set on every path.
    if (!_desktopColorScheme) {
        // The desktop's news of a changed colour scheme reaches the theme's users as
        // darkModeChanged.
        _desktopColorScheme = new Platform::DesktopColorScheme(this);
        connect(_desktopColorScheme, &Platform::DesktopColorScheme::changed, this, &Theme::darkModeChanged);
    }
    if (_paletteSignalsConnected) {
        return;
    }
    // Without a QGuiApplication the flag stays false, and the next call tries again. Once it is
    // set, no second connection is made, which would deliver each change twice.
    if (auto *guiApp = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(guiApp, &QGuiApplication::paletteChanged, this, &Theme::systemPaletteChanged);
        // A new palette can also change the answer of darkMode(), so the same event feeds both
        // signals; the palette argument is dropped here.
        connect(guiApp, &QGuiApplication::paletteChanged, this, &Theme::darkModeChanged);
        _paletteSignalsConnected = true;
    }
}

bool Theme::darkMode()
{
    connectToPaletteSignal();
    // The desktop's own word first (the settings portal, then a dark platform palette);
    // the registry stand-in is asked only after it.
    if (const auto dark = _desktopColorScheme->isDark()) {
        // Only a definite answer ends the search. An empty one means that the desktop did not say,
        // and the registry value decides.
        return *dark;
    }
    const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
    // The value speaks of the light theme, hence the negation: 0 means dark, 1 means light.
    // Without the key the answer is light.
    return Utility::registryKeyExists(HKEY_CURRENT_USER, personalizeKey) &&
        !Utility::registryGetKeyValue(HKEY_CURRENT_USER, personalizeKey, QStringLiteral("AppsUseLightTheme")).toBool();
}

QPalette Theme::systemPalette()
{
    connectToPaletteSignal();
    // A dark platform palette is the desktop's own: kept as it is.
    if (darkMode() && !Platform::hasDarkPlatformPalette()) {
        // Reached when the desktop asks for dark but the platform palette is still light; the
        // palette made in the constructor fills the gap.
        return _reserveDarkPalette;
    }
    return QGuiApplication::palette();
}

QString Theme::systrayIconFlavor(bool mono) const
{
    if (mono) {
        // The flavour names the colour of the icon, not of the tray: a dark tray needs white
        // icons. The returned words are also folder names below themePrefix.
        return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
    }
    return QStringLiteral("colored");
}

QIcon Theme::themeIcon(const QString &name, bool sysTray) const
{
    const QString flavor = sysTray ? systrayIconFlavor(_mono) : QStringLiteral("colored");
    // The flavour is part of the key, for example "state-sync,white", so a switch between mono and
    // coloured finds its own entry and never an icon of the other kind.
    const QString key = name + QLatin1Char(',') + flavor;
    // The reference points into the hash and is filled in place, so nothing may insert into
    // _iconCache before this method returns. A new key starts as a null icon, and a null icon is
    // no hit: a name without any image is looked up again on each call.
    QIcon &cached = _iconCache[key];
    if (!cached.isNull()) {
        return cached;
    }
    // An icon of that name in the desktop's icon theme wins over the built-in files, and it is
    // used for whichever flavour was asked.
    if (QIcon::hasThemeIcon(name)) {
        cached = QIcon::fromTheme(name);
        return cached;
    }

    const auto addPixmap = [&cached](QPixmap px) {
        if (px.isNull()) {
            return;
        }
        // Ubuntu's dark panel shows pure white as glaring.
        if (qgetenv("DESKTOP_SESSION") == "ubuntu") {
            // MaskOutColor makes the mask cover exactly the white pixels. Drawing that bitmap then
            // paints them in the pen colour and leaves the rest alone. The painter ends with this
            // block, before the pixmap is added to the icon.
            QBitmap mask = px.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            QPainter p(&px);
            p.setPen(QColor(QStringLiteral("#dfdbd2")));
            p.drawPixmap(px.rect(), mask, mask.rect());
        }
        cached.addPixmap(px, QIcon::Normal, QIcon::Off);
    };

    if (svgIconSet()) {
        const QString svgName = themePrefix + QStringLiteral("%1/%2.svg").arg(flavor, name);
        // Several sizes go into one QIcon, which picks the fitting one when it is drawn.
        for (int size : {16, 32, 64, 128, 256}) {
            const QImage img = renderSvg(svgName, size);
            // All sizes come from the same file, so when one cannot be read the others are not
            // tried.
            if (img.isNull()) {
                break;
            }
            addPixmap(QPixmap::fromImage(img));
        }
    } else {
        for (int size : {16, 22, 32, 48, 64, 128, 256, 512, 1024}) {
            // A size without a file gives a null pixmap, which addPixmap skips, so a set need not
            // hold every size.
            addPixmap(QPixmap(themePrefix + QStringLiteral("%1/%2-%3.png").arg(flavor, name).arg(size)));
        }
    }
    return cached;
}

QString Theme::themeImagePath(const QString &name, int size, bool sysTrayMenuIcon) const
{
    // Monochrome needs both the unbranded edition and a caller asking for a tray menu icon; then
    // the mono setting still decides between the tray flavour and colored.
    const bool useMonoIcon = !isBranded() && sysTrayMenuIcon;
    const QString flavor = useMonoIcon ? systrayIconFlavor(_mono) : QStringLiteral("colored");
    // The size enters the name only with the PNG set and a size above 0: "state-ok" at 16 gives
    // "state-ok-16" there, but plain "state-ok" with the SVG set.
    const QString imagePath = (svgIconSet() || size <= 0)
        ? themePrefix + QStringLiteral("%1/%2").arg(flavor, name)
        : themePrefix + QStringLiteral("%1/%2-%3").arg(flavor, name).arg(size);
    if (svgIconSet()) {
        return imagePath + QStringLiteral(".svg");
    }
    if (QFile::exists(imagePath + QStringLiteral(".png"))) {
        return imagePath + QStringLiteral(".png");
    }
    return imagePath + QStringLiteral(".svg");
}

QUrl Theme::imagePathToUrl(const QString &imagePath)
{
    // A leading colon marks a Qt resource path, which is no valid URL as it stands.
    // ":/client/theme/colored/state-ok.svg" becomes "qrc:/client/theme/colored/state-ok.svg";
    // other paths are taken as local files.
    if (imagePath.startsWith(QLatin1Char(':'))) {
        QUrl url;
        url.setScheme(QStringLiteral("qrc"));
        url.setPath(imagePath.mid(1));
        return url;
    }
    return QUrl::fromLocalFile(imagePath);
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("dravik_raroz-icon"));
}

QIcon Theme::folderDisabledIcon() const
{
    return themeIcon(QStringLiteral("state-pause"));
}

QIcon Theme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

QIcon Theme::syncStateIcon(SyncResult::Status status, bool sysTray) const
{
    QString statusIcon;
    // Several states share an image. Preparing already shows the ok icon, so the sync icon stands
    // for waiting and running, and an abort request looks like a pause. Values outside the enum
    // fall to the error icon.
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        statusIcon = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        statusIcon = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        statusIcon = QStringLiteral("state-ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        statusIcon = QStringLiteral("state-pause");
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
    default:
        statusIcon = QStringLiteral("state-error");
    }
    return themeIcon(statusIcon, sysTray);
}

QIcon Theme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    // The name is appended as given, so it has to carry its file extension. The result bypasses
    // the cache of themeIcon().
    const QString iconPath =
        themePrefix + (uiHasDarkBg ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    QIcon icon;
    icon.addPixmap(QPixmap(iconPath));
    return icon;
}

QUrl Theme::stateOnlineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok")));
}

QUrl Theme::stateOfflineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"), 16));
}

QUrl Theme::statusOnlineImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-online"), 16));
}

QUrl Theme::statusDoNotDisturbImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-dnd"), 16));
}

QUrl Theme::statusAwayImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-away"), 16));
}

QUrl Theme::statusInvisibleImageSource() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("user-status-invisible"), 64));
}

QUrl Theme::folderOffline() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-offline")));
}

QUrl Theme::syncStatusOk() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"), 16));
}

QUrl Theme::syncStatusError() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-error"), 16));
}

QUrl Theme::syncStatusRunning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-sync"), 16));
}

QUrl Theme::syncStatusPause() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-pause"), 16));
}

QUrl Theme::syncStatusWarning() const
{
    return imagePathToUrl(themeImagePath(QStringLiteral("state-warning"), 16));
}

static qreal devicePixelRatio(QPaintDevice *dev)
{
    // A given device decides; without one the primary screen stands in, and without any screen the
    // ratio is 1, so that isHidpi() says no.
    if (dev) {
        return dev->devicePixelRatioF();
    }
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        return screen->devicePixelRatio();
    }
    return 1.0;
}

bool Theme::isHidpi(QPaintDevice *dev)
{
    return devicePixelRatio(dev) > 1;
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *dev)
{
    if (!isHidpi(dev)) {
        return fileName;
    }
    const int dotIndex = fileName.lastIndexOf(QLatin1Char('.'));
    if (dotIndex != -1) {
        QString at2xfileName = fileName;
        at2xfileName.insert(dotIndex, QStringLiteral("@2x"));
        if (QFile::exists(at2xfileName)) {
            return at2xfileName;
        }
    }
    return fileName;
}

QString Theme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev)
{
    const QString iconPath =
        themePrefix + (isDarkColor(backgroundColor) ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return hidpiFileName(iconPath, dev);
}

bool Theme::monoIconsAvailable() const
{
    // Looks only for the folder of the flavour the present tray would need, white or black, not
    // for single icons in it.
    const QString themeDir = themePrefix + instance()->systrayIconFlavor(true) + QLatin1Char('/');
    return QDir(themeDir).exists();
}

QIcon Theme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    // The name is a complete file path here, not an icon name as in themeIcon().
    QImage img = renderSvg(name, 64);
    if (img.isNull()) {
        // An unreadable file still gives an icon, fully transparent, so layouts keep their space.
        // A new QImage has undefined pixels, hence the fill.
        img = QImage(64, 64, QImage::Format_ARGB32);
        img.fill(Qt::GlobalColor::transparent);
    }
    // Inversion works on the plain colour channels, which needs a format that is not multiplied by
    // alpha. InvertRgb leaves alpha alone: black at alpha 128 becomes white at alpha 128.
    img = img.convertToFormat(QImage::Format_ARGB32);
    QImage inverted = img;
    inverted.invertPixels(QImage::InvertRgb);

    QIcon icon;
    // The files are taken to be dark drawings: as they are they suit a light base, inverted a dark
    // one.
    if (isDarkColor(palette.color(QPalette::Base))) {
        icon.addPixmap(QPixmap::fromImage(inverted));
    } else {
        icon.addPixmap(QPixmap::fromImage(img));
    }
    // The On state is meant for a highlighted row. Dark highlighted text implies a light
    // highlight, so the dark drawing fits there; otherwise the inverted one does.
    if (isDarkColor(palette.color(QPalette::HighlightedText))) {
        icon.addPixmap(QPixmap::fromImage(img), QIcon::Normal, QIcon::On);
    } else {
        icon.addPixmap(QPixmap::fromImage(inverted), QIcon::Normal, QIcon::On);
    }
    return icon;
}

QIcon Theme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

QPixmap Theme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    // Loads any format Qt can read at the image's own size, and makes no separate picture for the
    // highlighted state.
    QImage img(name);
    QImage inverted(img);
    inverted.invertPixels(QImage::InvertRgb);

    if (isDarkColor(palette.color(QPalette::Base))) {
        return QPixmap::fromImage(inverted);
    }
    return QPixmap::fromImage(img);
}

QPixmap Theme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

QPixmap Theme::wizardHeaderBanner() const
{
    const QColor c = wizardHeaderBackgroundColor();
    // An invalid colour means no banner, which callers see as a null pixmap.
    if (!c.isValid()) {
        return QPixmap();
    }
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // On screens denser than 96 dpi the banner must still fill the page width.
        const qreal ratio = screen->logicalDotsPerInch() / 96.;
        if (ratio > 1.) {
            // At 144 dpi the ratio is 1.5, so 750 x 78 grows to 1125 x 117. Below 96 dpi the
            // banner keeps its basic size.
            size *= ratio;
        }
    }
    QPixmap pix(size);
    pix.fill(c);
    return pix;
}

QPixmap Theme::wizardHeaderLogo() const
{
    const QString logoBasePath = themePrefix + QStringLiteral("colored/wizard_logo");
    if (svgIconSet()) {
        const QIcon icon(logoBasePath + QStringLiteral(".svg"));
        // actualSize() gives what the icon really fills within the box, which may be smaller than
        // 128 x 64 but not larger.
        return icon.pixmap(icon.actualSize(QSize(128, 64)));
    }
    return QPixmap(hidpiFileName(logoBasePath + QStringLiteral(".png")));
}

QPixmap Theme::wizardApplicationLogo(bool darkBackground) const
{
    // The unbranded edition has one PNG logo for both backgrounds, so darkBackground has no effect
    // here.
    if (!isBranded()) {
        return QPixmap(hidpiFileName(themePrefix + QStringLiteral("colored/wizard-pellaris.png")));
    }
    // The logo's dark lettering would vanish on a dark window: there it comes in white.
    const QString logoBasePath =
        themePrefix + (darkBackground ? QStringLiteral("white/wizard_logo") : QStringLiteral("colored/wizard_logo"));
    if (svgIconSet()) {
        // Both edges double on a dense screen, so the logo has enough pixels there.
        const QSize size = isHidpi() ? QSize(400, 200) : QSize(200, 100);
        const QIcon icon(logoBasePath + QStringLiteral(".svg"));
        return icon.pixmap(icon.actualSize(size));
    }
    return QPixmap(hidpiFileName(logoBasePath + QStringLiteral(".png")));
}

QVariant Theme::customMedia(CustomMediaType type)
{
    QString key;
    switch (type) {
    case tBSetupTop:
        key = QStringLiteral("tBSetupTop");
        break;
    case tBSetupSide:
        key = QStringLiteral("tBSetupSide");
        break;
    case tBSetupBottom:
        key = QStringLiteral("tBSetupBottom");
        break;
    case tBSetupResultTop:
        key = QStringLiteral("tBSetupResultTop");
        break;
    default:
        return QVariant();
    }
    const QString imgPath = themePrefix + QStringLiteral("colored/%1.png").arg(key);
    // Three outcomes are possible: an invalid QVariant for an unknown type or an absent file, the
    // key as text when the file exists but cannot be decoded, and otherwise the pixmap. Callers
    // have to check the type before they use it.
    if (!QFile::exists(imgPath)) {
        return QVariant();
    }
    QPixmap pix(imgPath);
    if (pix.isNull()) {
        return QVariant(key);
    }
    return QVariant(pix);
}

} // namespace TBK
