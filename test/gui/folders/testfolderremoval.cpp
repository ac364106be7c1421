#include "foldertest.h"

#include "logcapture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <algorithm>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
// The "Remove All Files?" boxes on screen.
QList<QMessageBox *> removalBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible() && box->windowTitle() == QLatin1String("Remove All Files?"))
            boxes.append(box);
    }
    return boxes;
}

// The button of @p box that says @p text; null when it has none.
QAbstractButton *boxButton(QMessageBox *box, const QString &text)
{
    const auto buttons = box->buttons();
    const auto it =
        std::find_if(buttons.cbegin(), buttons.cend(), [&text](QAbstractButton *b) { return b->text() == text; });
    return it == buttons.cend() ? nullptr : *it;
}
} // namespace

/// The "Remove All Files?" question of a synced folder of the GUI program, with one account
/// on the development server (foldertest.h): asked before a run removes every file, as a
/// window of its own that the run waits for, kept by Enter in every desktop's button order,
/// and giving way to the question of the run that follows.
class TestFolderRemoval : public FolderTest
{
    Q_OBJECT

    // The folder of setUpFolder() with one file synced, then removed here while the real
    // windows ask (until cleanup()): the "Remove All Files?" box that comes up.
    void askToRemoveAllFiles(QPointer<QMessageBox> *box)
    {
        ConfigFile().setPromptDeleteFiles(true);
        setUpFolder();
        writeSettledFile(folder->path() + QStringLiteral("a.txt"), "a");
        runOnce();
        UserPrompt::setHandler({});
        QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(removalBoxes().size(), 1, 60000);
        *box = removalBoxes().first();
    }

private slots:
    void removingAllFilesAsksFirst_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("kept");
        QTest::newRow("remove all files") << 0 << false;
        QTest::newRow("keep files") << 1 << true;
        QTest::newRow("closed without a button") << -1 << true;
    }

    void removingAllFilesAsksFirst()
    {
        QFETCH(int, answer);
        QFETCH(bool, kept);
        ConfigFile().setPromptDeleteFiles(true);
        setUpFolder();
        writeSettledFile(folder->path() + QStringLiteral("a.txt"), "a");
        writeSettledFile(folder->path() + QStringLiteral("b.txt"), "b");
        runOnce();
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));

        PromptRecorder &asked = prompts;
        asked.answerWith([&](const UserPrompt::Request &) {
            // Nothing of the folder runs while the question is open.
            [&] { QVERIFY(folder->syncPaused()); }();
            return QVariant(answer);
        });
        LogCapture log;
        QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
        QVERIFY(QFile::remove(folder->path() + QStringLiteral("b.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 60000);
        settle();
        // The run that follows the answer is queued, never dropped as paused.
        QCOMPARE(log.count(QStringLiteral("Folder is not ready to sync, not scheduled!")), 0);

        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QStringLiteral("Remove All Files?"));
        QCOMPARE(
            asked.first().buttons, QStringList({QStringLiteral("Remove all files"), QStringLiteral("Keep files")}));
        QCOMPARE(asked.first().buttonRoles,
            QList<UserPrompt::ButtonRole>({UserPrompt::ButtonRole::Destructive, UserPrompt::ButtonRole::Accept}));
        QVERIFY(asked.first().staysOnTop);
        QVERIFY(!folder->syncPaused());
        QCOMPARE(bool(server->stat(user, QStringLiteral("a.txt"))), kept);
        QCOMPARE(bool(server->stat(user, QStringLiteral("b.txt"))), kept);
        // Kept: the files come back from the server.
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), kept ? QByteArray("a") : QByteArray());
        QCOMPARE(readFile(folder->path() + QStringLiteral("b.txt")), kept ? QByteArray("b") : QByteArray());
    }

    // The question is a window of its own that the run waits for: opened window-modal
    // without an event loop of its own, above other windows, removing nothing until
    // answered.
    void removalQuestionIsAWindowOfItsOwn()
    {
        ConfigFile().setPromptDeleteFiles(true);
        setUpFolder();
        writeSettledFile(folder->path() + QStringLiteral("a.txt"), "a");
        runOnce();

        UserPrompt::setHandler({});
        const auto answerAgain = qScopeGuard([this] { prompts.install(); });
        const auto openBox = [] {
            const auto boxes = removalBoxes();
            return boxes.isEmpty() ? nullptr : boxes.first();
        };
        const auto button = boxButton;
        // A box that runs its own event loop is found there, and kept from blocking the test.
        bool ownEventLoop = false;
        QTimer watchdog;
        watchdog.setInterval(100);
        connect(&watchdog, &QTimer::timeout, this, [&] {
            auto *box = openBox();
            if (box && QThread::currentThread()->loopLevel() > 0) {
                ownEventLoop = true;
                button(box, QStringLiteral("Keep files"))->click();
            }
        });
        watchdog.start();

        QVERIFY(QFile::remove(folder->path() + QStringLiteral("a.txt")));
        QTRY_VERIFY_WITH_TIMEOUT(openBox() || ownEventLoop, 60000);
        QVERIFY2(!ownEventLoop, "the question ran an event loop of its own");
        QPointer<QMessageBox> box = openBox();
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QVERIFY(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(box->buttonRole(button(box, QStringLiteral("Remove all files"))), QMessageBox::DestructiveRole);
        QCOMPARE(box->buttonRole(button(box, QStringLiteral("Keep files"))), QMessageBox::AcceptRole);
        // Escape keeps the files.
        QCOMPARE(box->escapeButton(), button(box, QStringLiteral("Keep files")));
        QVERIFY(folder->syncPaused());
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));

        button(box, QStringLiteral("Keep files"))->click();
        QTRY_VERIFY(!box);
        settle();
        QVERIFY(!folder->syncPaused());
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("a"));
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));
    }

    void enterKeepsTheFiles_data()
    {
        QTest::addColumn<int>("layout");
        QTest::newRow("Windows order") << int(QDialogButtonBox::WinLayout);
        QTest::newRow("KDE order") << int(QDialogButtonBox::KdeLayout);
        QTest::newRow("GNOME order") << int(QDialogButtonBox::GnomeLayout);
        QTest::newRow("macOS order") << int(QDialogButtonBox::MacLayout);
    }

    // Enter answers with the box's default button: that is "Keep files" in the button order
    // of every desktop, never the button that removes every file.
    void enterKeepsTheFiles()
    {
        QFETCH(int, layout);
        // The desktop's order of a box's buttons, as its style tells it.
        class ButtonOrder : public QProxyStyle
        {
        public:
            explicit ButtonOrder(int layout)
                : _layout(layout)
            { }
            int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                QStyleHintReturn *returnData) const override
            {
                return hint == SH_DialogButtonLayout ? _layout
                                                     : QProxyStyle::styleHint(hint, option, widget, returnData);
            }

        private:
            int _layout;
        };
        const QString styleName = QApplication::style()->objectName();
        QApplication::setStyle(new ButtonOrder(layout));
        const auto styleBack = qScopeGuard([styleName] { QApplication::setStyle(styleName); });

        QPointer<QMessageBox> box;
        askToRemoveAllFiles(&box);
        QVERIFY(box);
        // The key reaches the button with the keyboard focus.
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box.data(), Qt::Key_Return);
        QTRY_VERIFY(!box);
        settle();
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("a"));
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));
    }

    // "Sync now" while the question is open ends the run that asked, and the run it starts
    // asks again. The folder then holds one question, the new one: the first has no run
    // left to answer, and its answer would clear the journal under the new run and unpause
    // the folder the new question holds paused.
    void removalQuestionOfAnEndedRunGivesWay()
    {
        QPointer<QMessageBox> first;
        askToRemoveAllFiles(&first);
        QVERIFY(first);

        folderMan->forceSyncForFolder(folder);
        // The new run has asked once a box other than the first shows (or the first went).
        const auto newRunAsked = [&] {
            const auto boxes = removalBoxes();
            return !first || std::any_of(boxes.cbegin(), boxes.cend(), [&](QMessageBox *box) { return box != first; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(newRunAsked(), 60000);
        QTRY_VERIFY(!first);
        QTRY_COMPARE_WITH_TIMEOUT(removalBoxes().size(), 1, 60000);
        QPointer<QMessageBox> second = removalBoxes().first();
        QVERIFY(folder->syncPaused());
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));

        boxButton(second, QStringLiteral("Keep files"))->click();
        QTRY_VERIFY(!second);
        settle();
        QVERIFY(removalBoxes().isEmpty());
        QVERIFY(!folder->syncPaused());
        QCOMPARE(readFile(folder->path() + QStringLiteral("a.txt")), QByteArray("a"));
        QVERIFY(server->stat(user, QStringLiteral("a.txt")));
    }
};

QTEST_MAIN(TestFolderRemoval)
#include "testfolderremoval.moc"
