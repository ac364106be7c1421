#pragma once

// Shared set-up of the tests of a synced folder of the GUI program in its folder manager,
// with one account on the development server: testfolder (runs, the watcher, retries,
// ignore lists, locks, push, placeholders and end-to-end encrypted folders) and
// testfolderremoval (the "Remove All Files?" question).

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "devserver.h"
#include "encryption/clientsideencryption.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "folders/folderwatcher_linux.h"
#include "guitestfixture.h"
#include "propagation/tamberlypropagator.h"
#include "testcredentials.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace TBK::GuiTest {

namespace {
const QString user = QStringLiteral("alice");

inline void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

// A file older than the minimum age for uploads, so that a run takes it at once.
inline void writeSettledFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
    QVERIFY(f.flush());
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline int countRequests(const DevServer &server, const QByteArray &method)
{
    int n = 0;
    for (const auto &r : server.requestLog()) {
        n += r.method == method ? 1 : 0;
    }
    return n;
}
} // namespace

/// A synced folder of the GUI program in its folder manager, with one account on the
/// development server; each test sets the folder up, cleanup() takes it all down.
class FolderTest : public QObject, public World
{
    Q_OBJECT

protected:
    PromptRecorder prompts;

    void setUpFolder(bool withLocking = false, const QString &subFolder = QString(), bool withPush = false,
        Vfs::Mode vfsMode = Vfs::Off)
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        if (withLocking) {
            server->announceLocking(true);
            server->setCapability({QStringLiteral("files"), QStringLiteral("locking")}, QStringLiteral("1.0"));
            server->setCapability(
                {QStringLiteral("files"), QStringLiteral("api-feature-lock-type")}, QStringLiteral("1.0"));
        }
        if (withPush)
            server->announcePush(true);
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Sync/") + subFolder));

        auto account = devServerAccount(*server, user);
        if (withPush) {
            // As the server announces it in its capabilities reply.
            QJsonObject capabilities = server->capabilities();
            capabilities.insert(QStringLiteral("notify_push"),
                QJsonObject {{QStringLiteral("type"), QJsonArray {QStringLiteral("files")}},
                    {QStringLiteral("endpoints"),
                        QJsonObject {{QStringLiteral("websocket"), server->pushUrl().toString()}}}});
            account->setCapabilities(capabilities.toVariantMap());
        }
        account->setProperty("id", QStringLiteral("0"));
        connectAccount(account);
        QVERIFY(addFolder(QStringLiteral("/"), vfsMode));
        QVERIFY(folder->watcher());
        QTRY_VERIFY_WITH_TIMEOUT(folder->watcher()->isReady(), 30000);
    }

    // Runs the folder through the scheduler once and waits until everything that run
    // set off (its ETag check, a follow-up run) has ended.
    void runOnce()
    {
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(60000));
        settle();
    }

    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(!folder->etagJob(), 30000);
            if (folderMan->scheduleQueue().isEmpty() && !folderMan->scheduler().isStartTimerActive() &&
                !folderMan->isAnySyncRunning()) {
                return;
            }
            QSignalSpy finished(folder, &Folder::syncFinished);
            QVERIFY(finished.wait(60000));
        }
        QFAIL("the folder kept syncing");
    }

private slots:
    void initTestCase() { TamberlyPropagator::installAsDefault(); }

    void cleanup()
    {
        if (accountState)
            QFile::remove(ClientSideEncryption::seenMetadataFilePath(accountState->account()));
        tearDown();
        GuiClock::reset();
        WatcherThread::setTestWatchLimit(-1);
        OpenExternal::setHandler({});
        prompts.answer(0);
        prompts.install();
        ConfigFile().setPromptDeleteFiles(false);
    }
};

} // namespace TBK::GuiTest
