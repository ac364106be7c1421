// The file-problem dialogs: the conflict solver on temporary folders, the conflict
// dialog's buttons, the one name rule of both rename dialogs, and the renames against
// the development server.

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "devserver.h"
#include "dialogs/caseclashfilenamedialog.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "dialogs/fileversionwidgets.h"
#include "dialogs/invalidfilenamedialog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "screenshot.h"
#include "syncjournaldb.h"
#include "testcredentials.h"
#include "utility.h"

#include "ui_caseclashfilenamedialog.h"
#include "ui_conflictdialog.h"
#include "ui_invalidfilenamedialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <optional>
#include <sys/stat.h>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
const QString user = QStringLiteral("alice");

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QString conflictName(const QString &name)
{
    return Utility::makeConflictFileName(name, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC), user);
}

/// The href of the first anchor of a rich text.
QString firstHref(const QString &html)
{
    QTextDocument doc;
    doc.setHtml(html);
    for (auto block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isAnchor()) {
                return it.fragment().charFormat().anchorHref();
            }
        }
    }
    return QString();
}
} // namespace

class TestFileProblemDialogs : public QObject, public World
{
    Q_OBJECT

    PromptRecorder prompts;

    AccountPtr account() const { return accountState->account(); }
    QString local(const QString &relative) const { return folder->path() + relative; }

    /// One synced folder "Sync" on the remote folder @p targetPath.
    void setUpFolder(const QString &targetPath = QStringLiteral("/"))
    {
        startFolderMan().setSyncEnabled(false);
        QVERIFY(addFolder(targetPath));
    }

    bool sawMoveWithoutOverwrite() const
    {
        for (const auto &record : server->requestLog()) {
            if (record.method != "MOVE") {
                continue;
            }
            for (const auto &header : record.headers) {
                if (header.first.toLower() == "overwrite" && header.second == "F") {
                    return true;
                }
            }
        }
        return false;
    }

    int requestCount(const QByteArray &method) const
    {
        int count = 0;
        for (const auto &record : server->requestLog()) {
            count += record.method == method;
        }
        return count;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        connectAccount();
    }

    void init() { prompts.answer(0); }

    void cleanup()
    {
        folder = nullptr;
        folderMan.reset();
        dir.reset();
        server->clearFaults();
        server->clearRequestLog();
    }

    void cleanupTestCase() { tearDown(); }

    // --- the conflict solver -------------------------------------------------------

    /// What the solver reports once it is done (a question it asks is answered from the
    /// event loop); false when it reported nothing.
    static bool solve(ConflictSolver &solver, ConflictSolver::Solution solution)
    {
        std::optional<bool> solved;
        solver.exec(solution, [&solved](bool ok) { solved = ok; });
        if (!QTest::qWaitFor([&solved] { return solved.has_value(); }, 30000))
            qWarning("the solver reported nothing");
        return solved.value_or(false);
    }

    void solver_data()
    {
        QTest::addColumn<int>("solution");
        QTest::addColumn<QString>("base"); // the file under its base name, relative to the folder
        QTest::addColumn<QStringList>("alsoThere"); // further files made before
        QTest::addColumn<QVariant>("answer"); // to the question, if one is asked
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("conflictCopyNowAt"); // "" when gone
        QTest::addColumn<QByteArray>("baseContent"); // afterwards

        QTest::newRow("keep local") << int(ConflictSolver::KeepLocalVersion) << "notes.md" << QStringList()
                                    << QVariant() << true << "" << QByteArray("local");
        QTest::newRow("keep local over a read-only file")
            << int(ConflictSolver::KeepLocalVersion) << "ro/notes.md" << QStringList {"<read-only>"} << QVariant()
            << true << "" << QByteArray("local");
        QTest::newRow("keep remote, yes") << int(ConflictSolver::KeepRemoteVersion) << "notes.md" << QStringList()
                                          << QVariant(0) << true << "" << QByteArray("server");
        QTest::newRow("keep remote, no") << int(ConflictSolver::KeepRemoteVersion) << "notes.md" << QStringList()
                                         << QVariant(1) << false << "<unchanged>" << QByteArray("server");
        QTest::newRow("keep both") << int(ConflictSolver::KeepBothVersions) << "notes.md" << QStringList() << QVariant()
                                   << true << "notes_1.md" << QByteArray("server");
        QTest::newRow("keep both, first number taken")
            << int(ConflictSolver::KeepBothVersions) << "notes.md" << QStringList {"notes_1.md"} << QVariant() << true
            << "notes_2.md" << QByteArray("server");
        QTest::newRow("keep both, no dot in a dotted folder")
            << int(ConflictSolver::KeepBothVersions) << "archive.old/README" << QStringList() << QVariant() << true
            << "archive.old/README_1" << QByteArray("server");
        QTest::newRow("keep both, the only dot first")
            << int(ConflictSolver::KeepBothVersions) << ".bashrc" << QStringList() << QVariant() << true << "_1.bashrc"
            << QByteArray("server");
        // The name is the user's, never a pattern: a "%1" or "%0" in it stays as it is.
        QTest::newRow("keep both, a percent sign in the name")
            << int(ConflictSolver::KeepBothVersions) << "report%1.txt" << QStringList {"report1_1.txt"} << QVariant()
            << true << "report%1_1.txt" << QByteArray("server");
        QTest::newRow("keep both, a %0 in the name")
            << int(ConflictSolver::KeepBothVersions) << "a%0.txt" << QStringList {"a1_%1.txt"} << QVariant() << true
            << "a%0_1.txt" << QByteArray("server");
        QTest::newRow("any other value keeps both")
            << 7 << "notes.md" << QStringList() << QVariant() << true << "notes_1.md" << QByteArray("server");
    }
    void solver()
    {
        QFETCH(int, solution);
        QFETCH(QString, base);
        QFETCH(QStringList, alsoThere);
        QFETCH(QVariant, answer);
        QFETCH(bool, result);
        QFETCH(QString, conflictCopyNowAt);
        QFETCH(QByteArray, baseContent);
        setUpFolder();
        const QString basePath = local(base);
        const QString conflictPath =
            QFileInfo(basePath).path() + QLatin1Char('/') + conflictName(QFileInfo(basePath).fileName());
        QVERIFY(writeFile(basePath, "server"));
        QVERIFY(writeFile(conflictPath, "local"));
        for (const QString &extra : alsoThere) {
            if (extra == QLatin1String("<read-only>")) {
                QVERIFY(QFile::setPermissions(basePath, QFileDevice::ReadOwner));
            } else {
                QVERIFY(writeFile(local(extra), "other"));
            }
        }
        prompts.answer(answer.isValid() ? answer : QVariant(0));

        ConflictSolver solver;
        solver.setLocalVersionFilename(conflictPath);
        solver.setRemoteVersionFilename(basePath);
        QCOMPARE(solve(solver, ConflictSolver::Solution(solution)), result);
        QCOMPARE(prompts.size(), answer.isValid() ? 1 : 0);
        QCOMPARE(readFile(basePath), baseContent);
        if (conflictCopyNowAt == QLatin1String("<unchanged>")) {
            QCOMPARE(readFile(conflictPath), QByteArray("local"));
        } else {
            QVERIFY(!QFileInfo::exists(conflictPath));
            if (!conflictCopyNowAt.isEmpty()) {
                QCOMPARE(readFile(local(conflictCopyNowAt)), QByteArray("local"));
            }
        }
        for (const QString &extra : alsoThere) {
            if (extra != QLatin1String("<read-only>")) {
                QCOMPARE(readFile(local(extra)), QByteArray("other"));
            }
        }
    }

    // The window a question belongs to may go while the question is open (a tray user's
    // conflict dialog goes with its account, removed by a remote wipe say): the question goes
    // with it, counts as no answer, and nothing is deleted.
    void deletionQuestionGoesWithItsWindow()
    {
        setUpFolder();
        const QString base = local(QStringLiteral("notes.md"));
        const QString copy = local(conflictName(QStringLiteral("notes.md")));
        QVERIFY(writeFile(base, "server"));
        QVERIFY(writeFile(copy, "local"));
        // Real windows for this test.
        UserPrompt::setHandler({});
        const auto answeredAgain = qScopeGuard([this] { prompts.install(); });

        QPointer<ConflictDialog> dialog = new ConflictDialog;
        dialog->setBaseFilename(QFileInfo(base).fileName());
        dialog->setLocalVersionFilename(copy);
        dialog->setRemoteVersionFilename(base);
        dialog->findChild<QCheckBox *>(QStringLiteral("remoteVersionRadio"))->setChecked(true);
        bool asked = false;
        QTimer whenAsked;
        connect(&whenAsked, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box && dialog && box->parentWidget() == dialog) {
                asked = true;
                delete dialog.data();
            }
        });
        whenAsked.start(10);
        dialog->accept();
        QTRY_VERIFY(asked);
        QVERIFY(!dialog);
        // What the answer would have done is not done later either.
        QTest::qWait(100);
        QCOMPARE(readFile(copy), QByteArray("local"));
        QCOMPARE(readFile(base), QByteArray("server"));
    }

    void solverDeletesAConflictFolderByItsName()
    {
        setUpFolder();
        const QString copy = local(conflictName(QStringLiteral("Photos")));
        QVERIFY(writeFile(copy + QStringLiteral("/a.jpg"), "a"));
        ConflictSolver solver;
        solver.setLocalVersionFilename(copy);
        prompts.answer(1);
        QVERIFY(!solve(solver, ConflictSolver::KeepRemoteVersion));
        QVERIFY(QFileInfo::exists(copy + QStringLiteral("/a.jpg")));
        QCOMPARE(prompts.first().text,
            QStringLiteral("Do you want to delete the directory <i>%1</i> and all its contents permanently?")
                .arg(QFileInfo(copy).fileName().toHtmlEscaped()));
        prompts.answer(0);
        QVERIFY(solve(solver, ConflictSolver::KeepRemoteVersion));
        QVERIFY(!QFileInfo::exists(copy));
    }

    void solverStaysInsideSyncedFolders_data()
    {
        QTest::addColumn<int>("solution");
        // "outside", "through-link", "root", "no-marker", "server-copy-gone"
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("logged"); // why the refusal was logged
        const QString outside = QStringLiteral("is outside every synced folder");
        QTest::newRow("keep remote outside every folder")
            << int(ConflictSolver::KeepRemoteVersion) << "outside" << outside;
        QTest::newRow("keep remote through a link out")
            << int(ConflictSolver::KeepRemoteVersion) << "through-link" << outside;
        QTest::newRow("keep remote of the folder itself") << int(ConflictSolver::KeepRemoteVersion) << "root"
                                                          << "is a synced folder itself";
        QTest::newRow("keep local outside every folder")
            << int(ConflictSolver::KeepLocalVersion) << "outside" << outside;
        QTest::newRow("keep both outside every folder")
            << int(ConflictSolver::KeepBothVersions) << "outside" << outside;
        QTest::newRow("keep both without a conflict marker") << int(ConflictSolver::KeepBothVersions) << "no-marker"
                                                             << "Not a conflict copy";
        QTest::newRow("keep local, the other version's folder gone")
            << int(ConflictSolver::KeepLocalVersion) << "server-copy-gone"
            << "is in a folder that does not exist";
    }
    void solverStaysInsideSyncedFolders()
    {
        QFETCH(int, solution);
        QFETCH(QString, where);
        QFETCH(QString, logged);
        setUpFolder();
        const QString outside = dir->path() + QStringLiteral("/Outside");
        QVERIFY(writeFile(outside + QLatin1Char('/') + conflictName(QStringLiteral("a.txt")), "precious"));
        QVERIFY(writeFile(outside + QStringLiteral("/plain.txt"), "precious"));
        QVERIFY(writeFile(local(QStringLiteral("a.txt")), "server"));
        QVERIFY(writeFile(local(QStringLiteral("plain.txt")), "mine"));
        QVERIFY(QFile::link(outside, local(QStringLiteral("link"))));

        QString localVersion;
        QString remoteVersion = local(QStringLiteral("a.txt"));
        QString checkAfter;
        if (where == QLatin1String("server-copy-gone")) {
            localVersion = local(conflictName(QStringLiteral("a.txt")));
            QVERIFY(writeFile(localVersion, "mine"));
            remoteVersion = local(QStringLiteral("gone/a.txt"));
        } else if (where == QLatin1String("outside")) {
            localVersion = outside + QLatin1Char('/') + conflictName(QStringLiteral("a.txt"));
        } else if (where == QLatin1String("through-link")) {
            localVersion = local(QStringLiteral("link/")) + conflictName(QStringLiteral("a.txt"));
        } else if (where == QLatin1String("root")) {
            localVersion = folder->cleanPath();
            checkAfter = local(QStringLiteral("a.txt"));
        } else {
            localVersion = local(QStringLiteral("plain.txt"));
        }
        prompts.answer(0);
        ConflictSolver solver;
        solver.setLocalVersionFilename(localVersion);
        solver.setRemoteVersionFilename(remoteVersion);
        LogCapture log;
        QVERIFY(!solve(solver, ConflictSolver::Solution(solution)));
        QVERIFY2(log.count(logged) > 0, qPrintable(log.messages().join(QLatin1Char('\n'))));
        QCOMPARE(readFile(outside + QLatin1Char('/') + conflictName(QStringLiteral("a.txt"))), QByteArray("precious"));
        QCOMPARE(readFile(local(QStringLiteral("a.txt"))), QByteArray("server"));
        QCOMPARE(readFile(local(QStringLiteral("plain.txt"))), QByteArray("mine"));
        // Never a numbered name in the working folder or anywhere else.
        QVERIFY(!QFileInfo::exists(QStringLiteral("_1")));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("plain_1.txt"))));
        QCOMPARE(prompts.size(), 1); // the refusal is told, nothing is asked
        QCOMPARE(prompts.first().kind, UserPrompt::Kind::Warning);
    }

    void settingTheSamePathTwiceRefreshesOnce()
    {
        ConflictSolver solver;
        QSignalSpy changed(&solver, &ConflictSolver::localVersionFilenameChanged);
        solver.setLocalVersionFilename(QStringLiteral("/x/a.txt"));
        solver.setLocalVersionFilename(QStringLiteral("/x/a.txt"));
        QCOMPARE(changed.count(), 1);
    }

    // --- the conflict dialog -------------------------------------------------------

    void conflictDialogButton_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << false << false << false << "Keep selected version";
        QTest::newRow("local") << true << false << true << "Keep local version";
        QTest::newRow("server") << false << true << true << "Keep server version";
        QTest::newRow("both") << true << true << true << "Keep both versions";
    }
    void conflictDialogButton()
    {
        QFETCH(bool, local);
        QFETCH(bool, remote);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        ConflictDialog dialog;
        // Checked first, then set as the row says: clearing both disables OK again.
        dialog.form().localVersionRadio->setChecked(true);
        dialog.form().remoteVersionRadio->setChecked(true);
        dialog.form().localVersionRadio->setChecked(local);
        dialog.form().remoteVersionRadio->setChecked(remote);
        auto *ok = dialog.form().buttonBox->button(QDialogButtonBox::Ok);
        QCOMPARE(ok->isEnabled(), enabled);
        QCOMPARE(ok->text(), text);
    }

    void conflictDialogKeepsBoth()
    {
        setUpFolder();
        const QString basePath = local(QStringLiteral("it's here.txt"));
        const QString conflictPath = local(conflictName(QStringLiteral("it's here.txt")));
        QVERIFY(writeFile(basePath, "server"));
        QVERIFY(writeFile(conflictPath, "local, longer"));
        ConflictDialog dialog;
        dialog.setBaseFilename(QStringLiteral("it's here.txt"));
        dialog.setLocalVersionFilename(conflictPath);
        dialog.setRemoteVersionFilename(basePath);
        QCOMPARE(dialog.form().conflictMessage->text(), QStringLiteral("Conflicting versions of it's here.txt."));
        QCOMPARE(QUrl(firstHref(dialog.form().localVersionLink->text())).toLocalFile(), conflictPath);
        QCOMPARE(QUrl(firstHref(dialog.form().remoteVersionLink->text())).toLocalFile(), basePath);
        QCOMPARE(dialog.form().localVersionSize->text(), dialog.locale().formattedDataSize(13, 2));

        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.accept(); // nothing chosen: stays open
        QCOMPARE(accepted.count(), 0);
        dialog.form().localVersionRadio->setChecked(true);
        dialog.form().remoteVersionRadio->setChecked(true);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(readFile(local(QStringLiteral("it's here_1.txt"))), QByteArray("local, longer"));
        QCOMPARE(readFile(basePath), QByteArray("server"));
    }

    void linksKeepEveryCharacterOfThePath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("apostrophe") << "/tmp/it's mine/a'b.txt";
        QTest::newRow("quote and angle brackets") << "/tmp/x\"<y>/&z.txt";
        QTest::newRow("hash and percent") << "/tmp/#1 100%.txt";
    }
    void linksKeepEveryCharacterOfThePath()
    {
        QFETCH(QString, path);
        const QString link = FileVersionWidgets::fileLink(path, QStringLiteral("Open <local> version"));
        QCOMPARE(QUrl(firstHref(link)).toLocalFile(), path);
        QTextDocument doc;
        doc.setHtml(link);
        QCOMPARE(doc.toPlainText(), QStringLiteral("Open <local> version"));
    }

    // --- the one name rule of both rename dialogs -----------------------------------

    void nameRule_data()
    {
        QTest::addColumn<QString>("file"); // relative to the folder
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        const QString illegal = QStringLiteral("Filename contains illegal characters: %1");
        QTest::newRow("valid") << "a.txt"
                               << "b.txt" << true << "";
        QTest::newRow("colon") << "a.txt"
                               << "b:c.txt" << false << illegal.arg(":");
        QTest::newRow("colon, question mark, colon") << "a.txt"
                                                     << "b:?c:.txt" << false << illegal.arg(": ?");
        QTest::newRow("every refused character") << "a.txt"
                                                 << "\\/:?*\"<>|x" << false << illegal.arg("\\ / : ? * \" < > |");
        QTest::newRow("allowed although explained") << "a.txt"
                                                    << "a&b,c;d~e.txt" << true << "";
        QTest::newRow("final dot") << "a.txt"
                                   << "b." << false << illegal.arg("");
        QTest::newRow("leading blank") << "a.txt"
                                       << " b.txt" << true << "Filename contains leading spaces.";
        QTest::newRow("trailing blank") << "a.txt"
                                        << "b.txt " << true << "Filename contains trailing spaces.";
        QTest::newRow("both blanks") << "a.txt"
                                     << " b.txt " << true << "Filename contains leading and trailing spaces.";
        QTest::newRow("unchanged at the top") << "a.txt"
                                              << "a.txt" << false << illegal.arg("");
        QTest::newRow("unchanged in a sub-folder") << "sub/dir/a.txt"
                                                   << "a.txt" << false << illegal.arg("");
        QTest::newRow("changed in a sub-folder") << "sub/dir/a.txt"
                                                 << "b.txt" << true << "";
        QTest::newRow("unchanged but for blanks") << "a.txt"
                                                  << " a.txt" << false << "Filename contains leading spaces.";
        QTest::newRow("empty") << "a.txt"
                               << "" << false << illegal.arg("");
        QTest::newRow("only blanks") << "a.txt"
                                     << "   " << false << "Filename contains leading and trailing spaces.";
    }
    void nameRule()
    {
        QFETCH(QString, file);
        QFETCH(QString, typed);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        setUpFolder();
        const QString filePath = local(file);
        QVERIFY(writeFile(filePath, "x"));

        InvalidFilenameDialog invalid(account(), folder, filePath, InvalidFilenameDialog::FileOrigin::LocalOnlyFile);
        QVERIFY(invalid.form().filenameLineEdit->isEnabled());
        QVERIFY(invalid.form().errorLabel->text().isEmpty());
        QVERIFY2(!invalid.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled(), "the present name is no rename");

        CaseClashFilenameDialog caseClash(account(), folder, filePath, filePath + QStringLiteral(".tagged"));
        QTRY_VERIFY_WITH_TIMEOUT(caseClash.form().filenameLineEdit->isEnabled(), 30000);

        for (QDialog *dialog : {static_cast<QDialog *>(&invalid), static_cast<QDialog *>(&caseClash)}) {
            auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
            auto *label = dialog->findChild<QLabel *>(QStringLiteral("errorLabel"));
            auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            edit->setText(QStringLiteral("something else"));
            edit->setText(typed);
            QCOMPARE(label->text(), message);
            QCOMPARE(box->button(QDialogButtonBox::Ok)->isEnabled(), ok);
        }
    }

    // --- the invalid-name dialog against the server -------------------------------------

    void invalidNameRenamedOnTheServer()
    {
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server->putFile(user, QStringLiteral("Docs/bad|name.txt"), "content"));
        setUpFolder(QStringLiteral("/Docs"));
        QVERIFY(writeFile(local(QStringLiteral("bad|name.txt")), "content"));
        InvalidFilenameDialog dialog(
            account(), folder, local(QStringLiteral("bad|name.txt")), InvalidFilenameDialog::FileOrigin::SyncedFile);
        QCOMPARE(dialog.form().errorLabel->text(), QStringLiteral("Checking rename permissions \u2026"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.form().filenameLineEdit->isEnabled(), 30000);
        dialog.form().filenameLineEdit->setText(QStringLiteral(" good.txt"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 30000);
        QCOMPARE(server->fileContent(user, QStringLiteral("Docs/good.txt")), QByteArray("content"));
        QVERIFY(!server->stat(user, QStringLiteral("Docs/bad|name.txt")));
        QVERIFY(sawMoveWithoutOverwrite());
        // The server renamed it; the next run brings the new name here.
        QVERIFY(QFileInfo::exists(local(QStringLiteral("bad|name.txt"))));
    }

    void invalidNameFailedChecksAreErrors_data()
    {
        QTest::addColumn<QString>("faultPattern");
        QTest::addColumn<int>("status");
        QTest::newRow("new name's check, 500") << ".*/good\\.txt" << 500;
        QTest::newRow("new name's check, 503") << ".*/good\\.txt" << 503;
        QTest::newRow("source check, 500") << ".*/bad\\|name\\.txt" << 500;
    }
    void invalidNameFailedChecksAreErrors()
    {
        QFETCH(QString, faultPattern);
        QFETCH(int, status);
        setUpFolder();
        // Only here, so a check that counted a failure as "missing" would rename locally.
        QVERIFY(writeFile(local(QStringLiteral("bad|name.txt")), "content"));
        InvalidFilenameDialog dialog(
            account(), folder, local(QStringLiteral("bad|name.txt")), InvalidFilenameDialog::FileOrigin::LocalOnlyFile);
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.pathPattern = faultPattern;
        fault.status = status;
        fault.count = -1;
        server->addFault(fault);
        dialog.form().filenameLineEdit->setText(QStringLiteral("good.txt"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        const QString expected =
            QStringLiteral("Could not check the name on the server (error %1). Please try again later.").arg(status);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.form().errorLabel->text(), expected, 30000);
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(requestCount("MOVE"), 0);
        QCOMPARE(readFile(local(QStringLiteral("bad|name.txt"))), QByteArray("content"));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("good.txt"))));
        QVERIFY(dialog.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    }

    void invalidNameOnlyHereIsRenamedLocally()
    {
        setUpFolder();
        QVERIFY(writeFile(local(QStringLiteral("sub/bad|name.txt")), "content"));
        QVERIFY(writeFile(local(QStringLiteral("sub/taken.txt")), "other"));
        InvalidFilenameDialog dialog(account(), folder, local(QStringLiteral("sub/bad|name.txt")),
            InvalidFilenameDialog::FileOrigin::LocalOnlyFile);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        // A local file with the new name is never replaced.
        dialog.form().filenameLineEdit->setText(QStringLiteral("taken.txt"));
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            dialog.form().errorLabel->text().startsWith(QStringLiteral("Could not rename local file.")), 30000);
        QCOMPARE(readFile(local(QStringLiteral("sub/taken.txt"))), QByteArray("other"));
        dialog.form().filenameLineEdit->setText(QStringLiteral("good.txt"));
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 30000);
        QCOMPARE(readFile(local(QStringLiteral("sub/good.txt"))), QByteArray("content"));
        QVERIFY(!QFileInfo::exists(local(QStringLiteral("sub/bad|name.txt"))));
        QCOMPARE(requestCount("MOVE"), 0);

        QSignalSpy kept(&dialog, &InvalidFilenameDialog::acceptedInvalidName);
        dialog.useInvalidName();
        dialog.useInvalidName();
        QCOMPARE(kept.count(), 2);
        QCOMPARE(kept.at(1).at(0).toString(), local(QStringLiteral("sub/bad|name.txt")));
    }

    void invalidNamePermissionRefused()
    {
        QVERIFY(server->putFile(user, QStringLiteral("locked|name.txt"), "content"));
        QVERIFY(server->setPermissions(user, QStringLiteral("locked|name.txt"), "WDR"));
        setUpFolder();
        QVERIFY(writeFile(local(QStringLiteral("locked|name.txt")), "content"));
        InvalidFilenameDialog dialog(
            account(), folder, local(QStringLiteral("locked|name.txt")), InvalidFilenameDialog::FileOrigin::SyncedFile);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.form().errorLabel->text(),
            QStringLiteral(
                "You don't have the permission to rename this file. Please ask the author of the file to rename it."),
            30000);
        QVERIFY(!dialog.form().filenameLineEdit->isEnabled());
        QVERIFY(!dialog.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    }

    // --- the case-clash dialog ----------------------------------------------------------

    void caseClashSearchStaysInItsFolder()
    {
        setUpFolder();
        QVERIFY(writeFile(local(QStringLiteral("sub/deeper/a.TXT")), "deeper"));
        QVERIFY(writeFile(local(QStringLiteral("other.txt")), "x"));
        QCOMPARE(CaseClashFilenameDialog::caseClashConflictFile(local(QStringLiteral("A.txt"))), QString());
        QVERIFY(writeFile(local(QStringLiteral("a.txt")), "here"));
        QCOMPARE(CaseClashFilenameDialog::caseClashConflictFile(local(QStringLiteral("A.txt"))),
            local(QStringLiteral("a.txt")));
    }

    void caseClashRenamedOnTheServer()
    {
        QVERIFY(server->mkdir(user, QStringLiteral("Photos")));
        QVERIFY(server->putFile(user, QStringLiteral("Photos/a.txt"), "lower"));
        QVERIFY(server->putFile(user, QStringLiteral("Photos/A.txt"), "upper"));
        setUpFolder(QStringLiteral("/Photos"));
        const QString tagged = QStringLiteral("A (case clash from 2024-01-01 120000).txt");
        QVERIFY(writeFile(local(QStringLiteral("a.txt")), "lower"));
        QVERIFY(writeFile(local(tagged), "upper"));
        ConflictRecord record;
        record.path = tagged.toUtf8();
        record.basePath = "A.txt";
        folder->journalDb().setCaseConflictRecord(record);

        CaseClashFilenameDialog dialog(account(), folder, local(QStringLiteral("A.txt")), local(tagged));
        QCOMPARE(dialog.form().localVersionFilename->text(), QStringLiteral("a.txt"));
        QCOMPARE(dialog.form().remoteVersionFilename->text(), QStringLiteral("A.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.form().filenameLineEdit->isEnabled(), 30000);
        dialog.form().filenameLineEdit->setText(QStringLiteral("B.txt"));
        QSignalSpy renamed(&dialog, &CaseClashFilenameDialog::successfulRename);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        // A second click while the server works sends no second rename.
        dialog.accept();
        QTRY_COMPARE_WITH_TIMEOUT(renamed.count(), 1, 30000);
        QCOMPARE(renamed.first().first().toString(), QStringLiteral("/Photos/B.txt"));
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(server->fileContent(user, QStringLiteral("Photos/B.txt")), QByteArray("upper"));
        QCOMPARE(requestCount("MOVE"), 1);
        QVERIFY(sawMoveWithoutOverwrite());
        QVERIFY(!QFileInfo::exists(local(tagged)));
    }

    void caseClashFailedCheckIsAnError()
    {
        QVERIFY(server->putFile(user, QStringLiteral("C.txt"), "upper"));
        QVERIFY(server->putFile(user, QStringLiteral("D.txt"), "someone else's"));
        setUpFolder();
        const QString tagged = QStringLiteral("C (case clash from 2024-01-01 120000).txt");
        QVERIFY(writeFile(local(QStringLiteral("c.txt")), "lower"));
        QVERIFY(writeFile(local(tagged), "upper"));
        CaseClashFilenameDialog dialog(account(), folder, local(QStringLiteral("C.txt")), local(tagged));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.form().filenameLineEdit->isEnabled(), 30000);
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.pathPattern = QStringLiteral(".*/D\\.txt");
        fault.status = 500;
        fault.count = -1;
        server->addFault(fault);
        dialog.form().filenameLineEdit->setText(QStringLiteral("D.txt"));
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.form().errorLabel->text(),
            QStringLiteral("Could not check the name on the server (error 500). Please try again later."), 30000);
        QCOMPARE(requestCount("MOVE"), 0);
        QCOMPARE(server->fileContent(user, QStringLiteral("D.txt")), QByteArray("someone else's"));
        QVERIFY(QFileInfo::exists(local(tagged)));
    }

    void screenshots()
    {
        if (!GuiTest::drawsOnXServer()) {
            QSKIP("screenshots are taken under Xvfb by testfileproblemdialogs_screenshots");
        }
        setUpFolder();
        QVERIFY(writeFile(local(QStringLiteral("report.odt")), QByteArray(2048, 's')));
        QVERIFY(writeFile(local(conflictName(QStringLiteral("report.odt"))), QByteArray(3000, 'l')));
        QVERIFY(writeFile(local(QStringLiteral("photo.jpg")), QByteArray(5000, 'p')));
        QVERIFY(
            writeFile(local(QStringLiteral("Photo (case clash from 2024-01-01 120000).jpg")), QByteArray(7000, 'P')));
        QVERIFY(writeFile(local(QStringLiteral("notes: draft?.txt")), "n"));
        {
            ConflictDialog dialog;
            dialog.setBaseFilename(QStringLiteral("report.odt"));
            dialog.setLocalVersionFilename(local(conflictName(QStringLiteral("report.odt"))));
            dialog.setRemoteVersionFilename(local(QStringLiteral("report.odt")));
            dialog.form().localVersionRadio->setChecked(true);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("dialog-conflict")));
        }
        {
            CaseClashFilenameDialog dialog(account(), folder, local(QStringLiteral("Photo.jpg")),
                local(QStringLiteral("Photo (case clash from 2024-01-01 120000).jpg")));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTRY_VERIFY_WITH_TIMEOUT(dialog.form().filenameLineEdit->isEnabled(), 30000);
            dialog.form().filenameLineEdit->setText(QStringLiteral("Photo 2.jpg"));
            QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("dialog-caseclash")));
        }
        {
            InvalidFilenameDialog dialog(account(), folder, local(QStringLiteral("notes: draft?.txt")),
                InvalidFilenameDialog::FileOrigin::LocalOnlyFile);
            dialog.form().filenameLineEdit->setText(QStringLiteral("notes: draft.txt"));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("dialog-invalidname")));
        }
    }
};

QTEST_MAIN(TestFileProblemDialogs)
#include "testfileproblemdialogs.moc"
