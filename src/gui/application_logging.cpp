// Logging and translation set-up of the application's start-up.
#include "application.h"

#include "commandlineoptions.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "utility.h"

#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>

#ifndef DRAVIK_TRANSLATIONDIR_FROM_BINDIR
#error "DRAVIK_TRANSLATIONDIR_FROM_BINDIR is not defined: the build sets it for this file"
#endif

// Applies the log options to the shared logger and picks the message catalogues for the user's
// language. The parsed command line goes before the settings file, and setupLogging() runs again
// when a later start forwards options. setupTranslations() takes its folder from
// applicationTrPath() and walks the system's languages in order until one fits. It leaves the
// choice in the ui_lang property, which setupLogging() prints, so that log line shows a language
// only once the translations are set up.
Q_DECLARE_LOGGING_CATEGORY(lcApplication)

namespace TBK {

void Application::setupLogging()
{
    auto *logger = Logger::instance();
    const ConfigFile cfg;
    logger->setLogFile(options.logFile);
    if (options.logFile.isEmpty())
        logger->setLogDir(!options.logDir.isEmpty() ? options.logDir : cfg.logDir());
    // Zero or less counts as not given: an option of 0 with 24 in the settings gives 24.
    logger->setLogExpire(options.logExpire > 0 ? options.logExpire : cfg.logExpire());
    // Flush and debug are joined with "or": the command line can switch them on, but not off when
    // the settings have them on.
    logger->setLogFlush(options.logFlush || cfg.logFlush());
    logger->setLogDebug(options.logDebug || cfg.logDebug());
    // Asked after the file and folder were set, because it is the fallback for when neither gave a
    // place to log to.
    if (!logger->isLoggingToFile() && cfg.automaticLogDir())
        logger->setupTemporaryFolderLogDir();
    logger->enterNextLogFile();

    qCInfo(lcApplication) << "##################" << theme->appName() << "locale:" << QLocale::system().name()
                          << "ui_lang:" << property("ui_lang") << "version:" << theme->version()
                          << "os:" << Utility::platformName();
    // The app password never reaches the log.
    qCInfo(lcApplication) << "Arguments:" << CommandLineOptions::redacted(arguments());
}

// Each path returned ends in a slash. The last one is returned without a check that it exists, so
// the caller has to test it.
QString Application::applicationTrPath()
{
    // Installed, the catalogues are data of the program (<datadir>/dravik_raroz/i18n), not
    // files in the programs folder, which a distribution keeps for programs alone; the
    // folders below are for a program run from its build tree or copied with an "i18n"
    // folder beside it.
    const QString installedTrPath =
        QDir::cleanPath(applicationDirPath() + QStringLiteral("/" DRAVIK_TRANSLATIONDIR_FROM_BINDIR)) +
        QLatin1Char('/');
    if (QDir(installedTrPath).exists())
        return installedTrPath;
    const QString devTrPath = applicationDirPath() + QStringLiteral("/../src/gui/");
    if (QDir(devTrPath).exists()) {
        qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
        return devTrPath;
    }
    return applicationDirPath() + QStringLiteral("/i18n/");
}

void Application::setupTranslations()
{
    const QStringList uiLanguages = QLocale::system().uiLanguages();
    auto *translator = new QTranslator(this);
    auto *qtTranslator = new QTranslator(this);
    auto *qtkeychainTranslator = new QTranslator(this);
    const QString qtTrPath = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    const QString trPath = applicationTrPath();

    for (QString lang : uiLanguages) {
        // QTranslator::load() shortens a name at its underscores: "de-AT" becomes "client_de_AT",
        // which can fall back to "client_de". With the hyphen kept, that step would be lost.
        lang.replace(QLatin1Char('-'), QLatin1Char('_'));
        if (lang == QLatin1String("zh_Hans"))
            lang = QStringLiteral("zh_CN");
        else if (lang == QLatin1String("zh_Hant"))
            lang = QStringLiteral("zh_TW");

        const QString trFile = QStringLiteral("client_") + lang;
        if (!QDir(trPath).exists()) {
            qCWarning(lcApplication) << trPath
                                     << "folder containing translations is missing. Impossible to load translations";
            break;
        }
        qCDebug(lcApplication) << "trying to load" << lang << "in" << trFile << "from" << trPath;
        // English fits even without a catalogue, as the source texts are English: for "en-US, de"
        // the loop stops at en_US and does not go on to German.
        if (translator->load(trFile, trPath) || lang.startsWith(QLatin1String("en"))) {
            qCInfo(lcApplication) << "Using" << lang << "translation";
            setProperty("ui_lang", lang);
            const auto loadFirst = [&](QTranslator *target, const QStringList &names) {
                for (const QString &name : names) {
                    if (target->load(name + lang, qtTrPath) || target->load(name + lang, trPath))
                        return;
                }
            };
            loadFirst(qtTranslator, {QStringLiteral("qt_"), QStringLiteral("qtbase_")});
            loadFirst(qtkeychainTranslator, {QStringLiteral("qtkeychain_")});
            // Qt asks the translator installed last first, so this order matters when two of them
            // hold the same text.
            for (QTranslator *t : {translator, qtTranslator, qtkeychainTranslator}) {
                if (!t->isEmpty())
                    installTranslator(t);
            }
            break;
        }
        qCWarning(lcApplication) << "translation catalog failed to load";
        qCDebug(lcApplication) << "folder content" << QDir(trPath).entryList().join(QStringLiteral(", "));
        // A provisional value: for a language without a catalogue followed by "de", it is "C"
        // until the next round sets "de".
        if (property("ui_lang").isNull())
            setProperty("ui_lang", QStringLiteral("C"));
    }
    // Untranslated texts are English, but their counted forms ("%n file(s)") come from the
    // English catalogue: without it the C locale, Debian's default, would read "1 file(s)".
    if (translator->isEmpty() && QDir(trPath).exists() && translator->load(QStringLiteral("client_en"), trPath)) {
        // The loop skipped this translator while it was empty, so it is not installed twice;
        // ui_lang keeps its value.
        qCInfo(lcApplication) << "Using the English plural forms";
        installTranslator(translator);
    }
}

} // namespace TBK
