// The log window: its switch writes the setting and starts or stops logging to the
// private temporary log folder; Open folder creates that folder; closing saves the
// window's geometry.

#include "dialogs/logbrowser.h"

#include "base/openexternal.h"
#include "config/configfile.h"
#include "config/logger.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

// Drives real LogBrowser windows and checks the outcome in the Logger singleton, the config file
// and the disk. initTestCase points ConfigFile at a temporary directory and sends opened URLs to
// _opened, which openFolderCreatesIt reads back. Logger and the config outlive each window, so
// cleanup resets both after every test; otherwise the next window would start from the last test's
// state.
class TestLogBrowser : public QObject
{
    Q_OBJECT

    QTemporaryDir _config;
    QList<QUrl> _opened;

private slots:
    void initTestCase()
    {
        QVERIFY(_config.isValid());
        ConfigFile::setConfDir(_config.path());
        OpenExternal::setHandler([this](const QUrl &url) {
            _opened.append(url);
            return true;
        });
    }

    void cleanup()
    {
        // Qt Test runs this even when a check failed and the test returned early, so neither the
        // folder logging nor a log file named by one test reaches the next.
        Logger::instance()->disableTemporaryFolderLogDir();
        Logger::instance()->setLogFile(QString());
        ConfigFile().setAutomaticLogDir(false);
    }

    void switchWritesTheSettingAndLogsToThePrivateFolder()
    {
        const QString folder = Logger::temporaryFolderLogDirPath();
        QVERIFY(!folder.isEmpty());
        QVERIFY(folder.startsWith(Logger::userTempPath() + QLatin1Char('/')));
        // Starts without the folder, so the checks below see one made by the click and not a
        // leftover from an earlier run.
        QDir(folder).removeRecursively();

        LogBrowser window;
        QVERIFY(!window.permanentLoggingCheckBox()->isChecked());
        window.permanentLoggingCheckBox()->click();
        QVERIFY(ConfigFile().automaticLogDir());
        QVERIFY(Logger::instance()->isTemporaryFolderLogDirEnabled());
        QVERIFY(Logger::instance()->isLoggingToFile());
        QVERIFY(Logger::instance()->logFile().startsWith(folder + QLatin1Char('/')));
        const QFileInfo info(folder);
        QVERIFY(info.isDir());
        // The mask keeps only the group and other bits, and none may be left. A folder with mode
        // 0700 gives an empty set; 0755 would leave read and execute for both and fail.
        QCOMPARE(info.permissions() &
                (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther | QFile::ExeGroup |
                    QFile::ExeOther),
            QFile::Permissions());

        // A second window shows the box checked and starts no new log file.
        const QString logFile = Logger::instance()->logFile();
        {
            // The inner scope destroys this window before the comparison, so neither opening nor
            // destroying it may change the log file.
            LogBrowser second;
            QVERIFY(second.permanentLoggingCheckBox()->isChecked());
        }
        QCOMPARE(Logger::instance()->logFile(), logFile);

        // The first window's box is still checked, so the same click now switches logging off.
        window.permanentLoggingCheckBox()->click();
        QVERIFY(!ConfigFile().automaticLogDir());
        QVERIFY(!Logger::instance()->isTemporaryFolderLogDirEnabled());
        QVERIFY(!Logger::instance()->isLoggingToFile());
    }

    void commandLineLogFileWins()
    {
        QTemporaryDir dir;
        const QString named = dir.filePath(QStringLiteral("named.log"));
        // The file must be set before the click: the test is that the switch still writes the
        // setting but leaves a log file already in use alone.
        Logger::instance()->setLogFile(named);
        LogBrowser window;
        window.permanentLoggingCheckBox()->click();
        QVERIFY(ConfigFile().automaticLogDir());
        QCOMPARE(Logger::instance()->logFile(), named);
        QVERIFY(!Logger::instance()->isTemporaryFolderLogDirEnabled());
    }

    void openFolderCreatesIt()
    {
        const QString folder = Logger::temporaryFolderLogDirPath();
        QDir(folder).removeRecursively();
        // The list collects across the whole run, and the comparison below wants exactly one
        // entry.
        _opened.clear();
        LogBrowser window;
        window.openFolderButton()->click();
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(_opened, QList<QUrl> {QUrl::fromLocalFile(folder)});
    }

    void openFolderLeavesALinkAlone()
    {
        const QString folder = Logger::temporaryFolderLogDirPath();
        QDir(folder).removeRecursively();
        QTemporaryDir elsewhere;
        // The link points to an existing directory, so a check that follows links would take it
        // for the log folder. The call below must refuse it and return an empty string.
        QVERIFY(QFile::link(elsewhere.path(), folder));
        QCOMPARE(LogBrowser::createTemporaryLogFolder(), QString());
        QVERIFY(QFileInfo(folder).isSymLink());
        // Removing a symbolic link deletes the link and not its target. Left in place, it would
        // stand where later tests expect the folder.
        QFile::remove(folder);
    }

    void closingSavesTheGeometry_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close button") << "button";
        QTest::newRow("F12") << "f12";
        // Any word other than "button" and "f12" takes the last branch of the test, which calls
        // close().
        QTest::newRow("title bar") << "close";
    }

    void closingSavesTheGeometry()
    {
        QFETCH(QString, how);
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            // Removes the whole group, so geometry saved by the row before cannot satisfy the
            // check at the end. The scope ends the QSettings object, which writes the change out
            // before the window is built.
            settings.remove(QStringLiteral("LogBrowser"));
        }
        LogBrowser window;
        QCOMPARE(window.objectName(), QStringLiteral("LogBrowser"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Log Output"));
        window.resize(777, 333);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (how == QLatin1String("button")) {
            window.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close)->click();
        } else if (how == QLatin1String("f12")) {
            // The action is found by its shortcut and triggered directly, so the row does not
            // depend on which widget has the keyboard focus.
            QAction *f12 = nullptr;
            for (QAction *action : window.actions()) {
                if (action->shortcut() == QKeySequence(Qt::Key_F12))
                    f12 = action;
            }
            QVERIFY(f12);
            f12->trigger();
        } else {
            window.close();
        }
        QVERIFY(!window.isVisible());
        {
            // A fresh object reads what the window stored. The group in the key is the object name
            // checked above.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            QVERIFY(!settings.value(QStringLiteral("LogBrowser/geometry")).toByteArray().isEmpty());
        }
        LogBrowser next;
        // A new window takes up the saved width without being shown; 777 is odd enough not to be a
        // default met by chance.
        QCOMPARE(next.width(), 777);
    }
};

QTEST_MAIN(TestLogBrowser)
#include "testlogbrowser.moc"
