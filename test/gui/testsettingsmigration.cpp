// Settings written by another version: backups first, then the user's choice.
#include "application.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "guitestfixture.h"
#include "localfaults.h"
#include "testenvironment.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

class TestSettingsMigration : public QObject
{
    Q_OBJECT

    static QString configDir() { return TestSupport::programFolder() + QStringLiteral("/config"); }
    QString settingsFile() const { return configDir() + QLatin1Char('/') + Theme::instance()->configFileName(); }
    QStringList backups() const { return QDir(configDir()).entryList({QStringLiteral("*.backup_*")}, QDir::Files); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(ConfigFile::setConfDir(configDir())); }

    void cleanup()
    {
        QDir(configDir()).removeRecursively();
        QDir().mkpath(configDir());
    }

    void answerToTheBackupWarning_data()
    {
        QTest::addColumn<bool>("warningOn");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("goesOn");

        QTest::newRow("continue") << true << 1 << true;
        QTest::newRow("quit") << true << 0 << false;
        QTest::newRow("box closed") << true << -1 << false;
        QTest::newRow("warning off") << false << 0 << true;
    }

    void answerToTheBackupWarning()
    {
        QFETCH(bool, warningOn);
        QFETCH(int, answer);
        QFETCH(bool, goesOn);

        const QString oldVersion = QStringLiteral("3.12.1");
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), oldVersion);
            settings.setValue(QStringLiteral("showConfigBackupWarning"), warningOn);
            settings.setValue(QStringLiteral("someKey"), QStringLiteral("kept"));
        }

        GuiTest::PromptRecorder asked(answer);

        QCOMPARE(Application::configVersionMigration(), goesOn);

        QCOMPARE(asked.size(), warningOn ? 1 : 0);
        // The backup exists before the question, whatever the answer.
        QCOMPARE(backups().size(), 1);
        if (warningOn)
            QVERIFY2(asked.first().text.contains(backups().first()), qPrintable(asked.first().text));

        QSettings settings(settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("someKey")).toString(), QStringLiteral("kept"));
        // Only a start that goes on records this version; after quitting, the next
        // start asks again.
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(),
            goesOn ? Theme::instance()->version() : oldVersion);
    }

    // Folder groups a newer client wrote start the migration by themselves (same client
    // version) and go on "Continue"; a single newer folder is only left alone.
    void newerFolderGroupsAreDeletedAfterAsking()
    {
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), Theme::instance()->version());
            settings.setValue(QStringLiteral("showConfigBackupWarning"), true);
            settings.setValue(QStringLiteral("Accounts/0/Multifolders/version"), 2);
            settings.setValue(QStringLiteral("Accounts/0/Multifolders/Docs/localPath"), QStringLiteral("/d/"));
            settings.setValue(QStringLiteral("Accounts/0/Folders/Music/version"), 6);
        }
        GuiTest::PromptRecorder asked(1);
        QVERIFY(Application::configVersionMigration());
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked.first().text.contains(QStringLiteral("<b>deleting these settings</b>")),
            qPrintable(asked.first().text));
        QCOMPARE(backups().size(), 1);
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QVERIFY(!settings.contains(QStringLiteral("Accounts/0/Multifolders/Docs/localPath")));
        QVERIFY(!settings.contains(QStringLiteral("Accounts/0/Multifolders/version")));
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/Music/version")).toInt(), 6);
    }

    // Without the question nothing a newer client wrote is deleted: a start of the same
    // version that finds such settings has nothing to migrate, and makes no backup. Each
    // start made one, for as long as the settings held them.
    void newerSettingsWithoutTheQuestionMakeNoBackupAtEachStart()
    {
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), Theme::instance()->version());
            settings.setValue(QStringLiteral("Accounts/0/Folders/version"), 2);
            settings.setValue(QStringLiteral("Accounts/0/Folders/Docs/localPath"), QStringLiteral("/d/"));
        }
        GuiTest::PromptRecorder asked(1);
        QVERIFY(Application::configVersionMigration());
        QVERIFY(asked.isEmpty());
        QVERIFY2(backups().isEmpty(), qPrintable(backups().join(QLatin1Char(' '))));
        QSettings settings(settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Accounts/0/Folders/Docs/localPath")).toString(), QStringLiteral("/d/"));
    }

    void backupThatCannotBeWrittenIsNotNamed()
    {
        // The box never says a file was backed up when its copy could not be written
        // (a full disk here).
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), QStringLiteral("3.12.1"));
            settings.setValue(QStringLiteral("showConfigBackupWarning"), true);
        }
        GuiTest::PromptRecorder asked(1);
        LocalFaults faults;
        faults.failFrom(FileSystem::Operation::Write, 1, ENOSPC, QStringLiteral(".backup_"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Failed to create a backup")));
        QVERIFY(Application::configVersionMigration());
        QVERIFY(faults.injectedCount() >= 1);
        QVERIFY(asked.isEmpty());
        QVERIFY(backups().isEmpty());
    }
};

// A home of this program alone.
DRAVIK_TEST_ENVIRONMENT({
    const QString home = TestSupport::programFolder();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/xdg")));
    qputenv("DRAVIK_REGISTRY_HKCU", QFile::encodeName(home + QStringLiteral("/hkcu.json")));
})

QTEST_MAIN(TestSettingsMigration)
#include "testsettingsmigration.moc"
