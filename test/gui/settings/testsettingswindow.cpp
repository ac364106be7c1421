#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "devserver.h"
#include "dravikversion.h"
#include "encryption/clientsideencryption.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/navigationpanehelper.h"
#include "folders/vfsdownloaderrordialog.h"
#include "guitestfixture.h"
#include "localfaults.h"
#include "logcapture.h"
#include "platform/autostart.h"
#include "screenshot.h"
#include "settings/accountencryptionpanel.h"
#include "settings/accountsettings.h"
#include "settings/debugarchive.h"
#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"
#include "settings/generalsettings.h"
#include "settings/ignorelisteditor.h"
#include "settings/ignorelisttablewidget.h"
#include "settings/mnemonicprompt.h"
#include "settings/networksettings.h"
#include "settings/settingsdialog.h"
#include "testcredentials.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/usermodel.h"
#include "ui_accountsettings.h"
#include "ui_generalsettings.h"
#include "ui_networksettings.h"
#include "utility.h"
#include "vfs.h"

#include <KMessageWidget>
#include <KZip>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QUrl>

#include <cerrno>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
const QString user = QStringLiteral("alice");
// Planted where a careless archive would pick it up: the settings file and the
// program's own command line (see main below).
const QByteArray plantedSecret = QByteArrayLiteral("Planted-S3cret-pw");

/// A paint device that keeps the texts drawn on it, line by line as the painter lays them out.
class TextRecorder : public QPaintDevice
{
public:
    explicit TextRecorder(const QSize &size)
        : _engine(this)
        , _size(size)
    { }
    QPaintEngine *paintEngine() const override { return const_cast<Engine *>(&_engine); }
    QStringList texts;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return _size.width();
        case PdmHeight:
            return _size.height();
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        default:
            return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine : public QPaintEngine
    {
    public:
        explicit Engine(TextRecorder *device)
            : QPaintEngine(QPaintEngine::AllFeatures)
            , _device(device)
        { }
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override { }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { }
        void drawTextItem(const QPointF &, const QTextItem &item) override { _device->texts << item.text(); }
        void drawPath(const QPainterPath &) override { }
        Type type() const override { return User; }

    private:
        TextRecorder *_device;
    };
    Engine _engine;
    QSize _size;
};

} // namespace

/// The settings window's pages against the development server and the settings file:
/// the account page (connection line, quota, folder actions through the real folder
/// manager), the tool bar, the General and Network pages, the ignore-list table and
/// the debug archive.
class TestSettingsWindow : public QObject, public World
{
    Q_OBJECT

    PromptRecorder prompts;

    AccountPtr makeAccount(const QUrl &url)
    {
        auto account = devServerAccount(*server, user);
        account->setUrl(url);
        return account;
    }

    /// The folder "Box" synced from a server folder that is end-to-end encrypted: its run
    /// ends with one long message (which folder, why, and what to do), kept in @p message.
    Folder *addFolderWithAMessage(QString *message)
    {
        setUpFolder();
        if (!server->mkdir(user, QStringLiteral("Box")))
            return nullptr;
        server->setE2eeEncrypted(server->stat(user, QStringLiteral("Box"))->fileId, true);
        const QString local = dir->path() + QStringLiteral("/Box");
        QDir().mkpath(local);
        FolderDefinition definition;
        definition.alias = QStringLiteral("Box");
        definition.localPath = FolderDefinition::prepareLocalPath(local);
        definition.targetPath = QStringLiteral("/Box");
        Folder *box = folderMan->addFolder(accountState.data(), definition);
        if (!box)
            return nullptr;
        folderMan->setSyncEnabled(true);
        const bool ran = runFolderOnce(*folderMan, box);
        folderMan->setSyncEnabled(false);
        const QStringList errors = box->syncResult().errorStrings();
        if (!ran || errors.size() != 1)
            return nullptr;
        *message = errors.first();
        return box;
    }

    /// The row of the folder "Box" in the account page's folder list; invalid when it did
    /// not come.
    static QModelIndex boxRow(AccountSettings &page)
    {
        QModelIndex index;
        const auto found = [&] {
            index = page.model()
                        ->match(page.model()->index(0, 0), FolderStatusModel::FolderAliasRole, QStringLiteral("Box"))
                        .value(0);
            return index.isValid();
        };
        return QTest::qWaitFor(found, 30000) ? index : QModelIndex();
    }

    /// The account's folder "Sync" in the temporary folder, or in @p parent below it.
    void setUpFolder(const QString &parent = QString())
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        dir = std::make_unique<QTemporaryDir>();
        connectAccount();
        folder = addSyncFolder(startFolderMan(), accountState.data(), dir->path() + parent);
        QVERIFY(folder);
        folderMan->setSyncEnabled(false);
    }

    static QString settingsValue(const QString &key)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        return settings.value(key).toString();
    }

    /// @p page shown with a quota and its folder's two sub-folders listed and expanded.
    bool showAccountPageExpanded(AccountSettings &page)
    {
        page.resize(800, 500);
        page.slotUpdateQuota(10LL * 1024 * 1024 * 1024, 3LL * 1024 * 1024 * 1024);
        page.show();
        if (!QTest::qWaitForWindowExposed(&page))
            return false;
        const auto root = page.model()->index(0, 0);
        if (!QTest::qWaitFor([&] { return page.model()->rowCount(root) == 2; }, 30000))
            return false;
        page.form()._folderList->expand(root);
        return true;
    }

private slots:
    void init() { prompts.answer(0); }

    void cleanup() { tearDown(); }

    void connectionLabel_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("errorStyle");
        QTest::newRow("connected") << int(AccountState::Connected) << "Connected to" << false;
        QTest::newRow("signed out") << int(AccountState::SignedOut) << "Signed out from" << false;
        QTest::newRow("unavailable") << int(AccountState::ServiceUnavailable) << "is temporarily unavailable" << false;
        QTest::newRow("maintenance") << int(AccountState::MaintenanceMode) << "is currently in maintenance mode"
                                     << false;
        QTest::newRow("network error without errors")
            << int(AccountState::NetworkError) << "Unable to connect to" << false;
        QTest::newRow("asking credentials") << int(AccountState::AskingCredentials) << "Connecting to" << false;
        QTest::newRow("disconnected") << int(AccountState::Disconnected) << "connection configured." << false;
    }

    void connectionLabel()
    {
        QFETCH(int, state);
        QFETCH(QString, expected);
        QFETCH(bool, errorStyle);
        setUpFolder();
        // A password in the account's address never reaches the label or its link.
        QUrl url = server->url();
        url.setPassword(QString::fromLatin1(plantedSecret));
        accountState->account()->setUrl(url);
        AccountSettings page(accountState.data());
        accountState->setState(AccountState::State(state));
        page.slotAccountStateChanged();
        const auto *label = page.form().connectLabel;
        QVERIFY2(label->text().contains(expected), qPrintable(label->text()));
        QVERIFY2(!label->text().contains(QString::fromLatin1(plantedSecret)), qPrintable(label->text()));
        QCOMPARE(!label->styleSheet().isEmpty(), errorStyle);
    }

    void unsupportedServerShowsErrorStyle()
    {
        setUpFolder();
        accountState->account()->setServerVersion(QStringLiteral("1.0.0"));
        QVERIFY(accountState->account()->serverVersionUnsupported());
        AccountSettings page(accountState.data());
        page.slotAccountStateChanged();
        const auto *label = page.form().connectLabel;
        QVERIFY(label->text().contains(QStringLiteral("<br>")));
        QVERIFY(!label->styleSheet().isEmpty());
    }

    void quota_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("used");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("barVisible");
        QTest::addColumn<int>("barValue");
        const QString noInfo = AccountSettings::tr("Currently there is no storage usage information available.");
        QTest::newRow("-3: used only") << qint64(-3) << qint64(5000)
                                       << AccountSettings::tr("%1 in use").arg(Utility::octetsToString(5000)) << false
                                       << -1;
        QTest::newRow("-1: no information") << qint64(-1) << qint64(5000) << noInfo << false << -1;
        QTest::newRow("0: no information") << qint64(0) << qint64(5000) << noInfo << false << -1;
        QTest::newRow("half")
            << qint64(1000) << qint64(500)
            << AccountSettings::tr("%1 of %2 in use").arg(Utility::octetsToString(500), Utility::octetsToString(1000))
            << true << 50;
        QTest::newRow("over 100 % caps the bar")
            << qint64(1000) << qint64(2500)
            << AccountSettings::tr("%1 of %2 in use").arg(Utility::octetsToString(2500), Utility::octetsToString(1000))
            << true << 100;
    }

    void quota()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, used);
        QFETCH(QString, text);
        QFETCH(bool, barVisible);
        QFETCH(int, barValue);
        setUpFolder();
        AccountSettings page(accountState.data());
        page.show();
        page.slotUpdateQuota(total, used);
        QCOMPARE(page.form().quotaInfoLabel->text(), text);
        QCOMPARE(page.form().quotaProgressBar->isVisible(), barVisible);
        if (barVisible) {
            QCOMPARE(page.form().quotaProgressBar->value(), barValue);
        }
    }

    void pauseAndVirtualFilesThroughTheFolderManager()
    {
        setUpFolder();
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {"Docs/"});
        AccountSettings page(accountState.data());
        auto *list = page.form()._folderList;
        list->setCurrentIndex(page.model()->index(0, 0));

        QVERIFY(QMetaObject::invokeMethod(&page, "slotEnableCurrentFolder", Q_ARG(bool, false)));
        QVERIFY(folder->syncPaused());
        QVERIFY(page.model()->data(page.model()->index(0, 0), FolderStatusModel::SyncPausedRole).toBool());
        QVERIFY(QMetaObject::invokeMethod(&page, "slotEnableCurrentFolder", Q_ARG(bool, false)));
        QVERIFY(!folder->syncPaused());

        // The wizard's confirmation of the experimental mode, which says what becomes of
        // the selective sync; "Stay safe" changes nothing.
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        prompts.answer(1);
        list->setCurrentIndex(page.model()->index(0, 0));
        QVERIFY(QMetaObject::invokeMethod(&page, "slotEnableVfsCurrentFolder"));
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().title, QStringLiteral("Enable experimental feature?"));
        QCOMPARE(prompts.first().buttons,
            (QStringList {QStringLiteral("Enable experimental placeholder mode"), QStringLiteral("Stay safe")}));
        QVERIFY2(prompts.first().text.contains(QStringLiteral("Currently unselected folders will be translated to "
                                                              "online-only folders and your selective sync settings "
                                                              "will be reset.")),
            qPrintable(prompts.first().text));
        // How the contents come down, in the words every caller of the question shows.
        QVERIFY2(prompts.first().text.contains(QStringLiteral("a tiny \".DravikRaroz_virtual\" file will be created "
                                                              "for each file that exists on the server. The contents "
                                                              "can be downloaded by running these files or by using "
                                                              "their context menu.\n\n")),
            qPrintable(prompts.first().text));
        QVERIFY(!folder->virtualFilesEnabled());
        bool blockListed = false;
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &blockListed),
            QStringList {"Docs/"});

        prompts.answer(0);
        list->setCurrentIndex(page.model()->index(0, 0));
        QVERIFY(QMetaObject::invokeMethod(&page, "slotEnableVfsCurrentFolder"));
        QTRY_VERIFY2(folder->virtualFilesEnabled(), "virtual files on");
        bool ok = false;
        QCOMPARE(folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList());
        const auto docsPin = folder->vfs().pinState(QStringLiteral("Docs"));
        QVERIFY(docsPin);
        QCOMPARE(*docsPin, PinState::OnlineOnly);
        QVERIFY(folderMan->scheduleQueue().contains(folder));

        list->setCurrentIndex(page.model()->index(0, 0));
        QVERIFY(QMetaObject::invokeMethod(&page, "slotDisableVfsCurrentFolder"));
        // Answered from the event loop: the question blocks no event loop of its own.
        QTRY_VERIFY2(!folder->virtualFilesEnabled(), "virtual files off");
        const auto rootPin = folder->vfs().pinState(QString());
        QVERIFY(rootPin);
        QCOMPARE(*rootPin, PinState::AlwaysLocal);
    }

    void failedFolderCreationRestoresSyncing()
    {
        setUpFolder();
        folderMan->setSyncEnabled(true);
        AccountSettings page(accountState.data());
        LocalFaults faults;
        faults.failFrom(FileSystem::Operation::MakeDirectory, 1, EACCES);
        folderMan->setSyncEnabled(false); // as "Add folder" leaves it while the wizard is open
        QVERIFY(
            !page.addFolderFromWizard(dir->path() + QStringLiteral("/New/Deeper"), QStringLiteral("/Docs"), false, {}));
        QVERIFY2(folderMan->scheduler().isSyncEnabled(), "a failed add leaves syncing on");
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().kind, UserPrompt::Kind::Warning);
        QCOMPARE(folderMan->map().size(), 1);
    }

    // The page the mnemonic is shown over may go while it is open (its account removed by a
    // remote wipe): the dialog goes with it, and the program goes on.
    void mnemonicGoesWithItsPage()
    {
        QPointer<QWidget> page = new QWidget;
        auto *panel = new AccountEncryptionPanel(nullptr, new KMessageWidget(page), page);
        bool shown = false;
        QTimer whenShown;
        connect(&whenShown, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (dialog && page && dialog->parentWidget() == page) {
                shown = true;
                delete page.data();
            }
        });
        whenShown.start(10);
        panel->displayMnemonic(QStringLiteral("twelve words"));
        QVERIFY(shown);
        QVERIFY(!page);
    }

    // The server's refusal to encrypt a sub-folder is told in a box that holds up nothing:
    // the listing is reloaded at once, and the account may go while the box is open (a
    // remote wipe takes the page and its panel along) while the box stays to be read.
    void encryptionErrorGoesOnWithoutItsPage()
    {
        setUpFolder();
        folderMan->setSyncEnabled(true);
        QVERIFY(runFolderOnce(*folderMan, folder));
        folderMan->setSyncEnabled(false);
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        auto *e2e = accountState->account()->e2e();
        e2e->mnemonic = QStringLiteral("keys of this device");
        const auto forgetMnemonic = qScopeGuard([e2e] { e2e->mnemonic.clear(); });
        DevServerFault refuse;
        refuse.verb = "PUT";
        refuse.pathPattern = QStringLiteral(".*/encrypted/.*");
        refuse.status = 403;
        server->addFault(refuse);

        QPointer<QWidget> page = new QWidget;
        auto *panel = new AccountEncryptionPanel(accountState.data(), new KMessageWidget(page), page);
        bool reloaded = false;
        connect(panel, &AccountEncryptionPanel::subFolderEncryptionFinished, this, [&] { reloaded = true; });
        bool reloadedBeforeThePageWent = false;
        QPointer<QMessageBox> box;
        QTimer whenShown;
        connect(&whenShown, &QTimer::timeout, this, [&] {
            for (auto *window : QApplication::topLevelWidgets()) {
                auto *shown = qobject_cast<QMessageBox *>(window);
                if (shown && shown->isVisible() && shown->windowTitle() == QStringLiteral("Warning") && page) {
                    whenShown.stop();
                    box = shown;
                    reloadedBeforeThePageWent = reloaded;
                    delete page.data();
                    return;
                }
            }
        });
        const auto closeBox = qScopeGuard([&box] { delete box.data(); });

        FolderStatusModel::SubFolderInfo info;
        info._folder = folder;
        info._path = QStringLiteral("Docs/");
        info._name = QStringLiteral("Docs");
        info._fileId = server->publicFileId(server->stat(user, QStringLiteral("Docs"))->fileId);
        // "Encrypt folder"; then real windows for the server's answer.
        prompts.answer(0);
        panel->markSubfolderEncrypted(&info);
        QCOMPARE(prompts.size(), 1);
        UserPrompt::setHandler({});
        const auto answeredAgain = qScopeGuard([this] { prompts.install(); });
        whenShown.start(10);

        QTRY_VERIFY_WITH_TIMEOUT(!page, 60000);
        QVERIFY2(reloadedBeforeThePageWent, "the listing is reloaded while the box is open");
        QVERIFY2(box, "the box stays when the page goes");
    }

    // Encrypted folders kept out of the sync while this device had no keys come back once
    // it has them: off the block list and the folder scheduled. Other blocked folders
    // stay blocked.
    void encryptedFoldersLeaveTheBlockListOnceTheKeysAreThere()
    {
        setUpFolder();
        auto &db = folder->journalDb();
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {"Big/", "Vault/", "Vault2/"});
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {"Vault/", "Vault2/"});
        auto *e2e = accountState->account()->e2e();
        e2e->mnemonic = QStringLiteral("keys of this device");
        const auto forgetMnemonic = qScopeGuard([e2e] { e2e->mnemonic.clear(); });
        QWidget page;
        auto *message = new KMessageWidget(&page);
        auto *panel = new AccountEncryptionPanel(accountState.data(), message, &page);
        panel->initializeE2eEncryption();
        QCOMPARE(message->messageType(), KMessageWidget::Positive);
        QVERIFY(!folderMan->scheduleQueue().contains(folder));

        emit e2e->initializationFinished(false);
        bool ok = false;
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList {"Big/"});
        QVERIFY(ok);
        QCOMPARE(
            db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok), QStringList());
        QVERIFY(folderMan->scheduleQueue().contains(folder));
    }

    // Needs the credential store of the test command (tools/run-tests.sh).
    void endToEndEncryptionMessages()
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        server->announceEndToEndEncryption(QStringLiteral("2.0"));
        server->setCapability({QStringLiteral("end-to-end-encryption")},
            QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        auto account = makeAccount(server->url());
        account->setProperty("id", QStringLiteral("e2ee-page"));
        connectAccount(account);
        auto *e2e = account->e2e();
        MnemonicPrompt::install(accountState.data());
        QStringList shownMnemonics;
        AccountEncryptionPanel::setMnemonicDialogHook([&](QDialog *dialog) {
            shownMnemonics << dialog->findChild<QLineEdit *>(QStringLiteral("lineEdit"))->text();
        });
        LogCapture log;

        QSignalSpy initialized(e2e, &ClientSideEncryption::initializationFinished);
        AccountSettings page(accountState.data());
        page.show();
        // The page looks for keys of this device first, without making any.
        QTRY_COMPARE_WITH_TIMEOUT(initialized.count(), 1, 60000);
        auto *message = page.form().encryptionMessage;
        const auto actionIds = [message] {
            QStringList ids;
            for (auto *a : message->actions()) {
                ids << a->property("id").toString();
            }
            ids.sort();
            return ids;
        };
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->messageType(), KMessageWidget::Information);
        QCOMPARE(actionIds(), QStringList {QStringLiteral("enable_encryption")});

        // Set up on this device: new keys, and the new mnemonic is shown once.
        message->actions().first()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(message->messageType(), KMessageWidget::Positive, 120000);
        QCOMPARE(actionIds(), (QStringList {QStringLiteral("disable_encryption"), QStringLiteral("display_mnemonic")}));
        const QString mnemonic = e2e->mnemonic;
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        QCOMPARE(shownMnemonics, QStringList {mnemonic});

        // A folder lists another user with a certificate whose key changed: the message
        // warns and offers to accept it; only the user's confirmation accepts it.
        const QString acceptBob = QStringLiteral("accept_certificate:bob");
        const QByteArray changedPem = e2e->certificate.toPem();
        e2e->reportChangedUserCertificate(QStringLiteral("bob"), changedPem, QStringLiteral("/Shared"));
        QCOMPARE(message->messageType(), KMessageWidget::Warning);
        QVERIFY2(message->text().contains(QLatin1String("bob")), qPrintable(message->text()));
        QVERIFY(actionIds().contains(acceptBob));
        const auto triggerAccept = [&] {
            for (auto *a : message->actions()) {
                if (a->property("id") == acceptBob) {
                    a->trigger();
                }
            }
        };
        QVERIFY(actionIds().contains(QStringLiteral("remove_user:bob")));
        // Taking bob out of the folder is offered in the same choice, without accepting:
        // the folder is not synced here, so it fails, and nothing was accepted.
        prompts.answer(2);
        triggerAccept();
        QTRY_COMPARE(prompts.size(), 2);
        QCOMPARE(prompts.first().buttons.value(2), QStringLiteral("Remove bob from the folder"));
        QVERIFY2(prompts.last().text.contains(QLatin1String("could not be removed")), qPrintable(prompts.last().text));
        QVERIFY(e2e->checkUserCertificate(account, QStringLiteral("bob"), changedPem) !=
            ClientSideEncryption::UserCertificate::Known);
        QCOMPARE(e2e->usersWithChangedCertificate(), QStringList {QStringLiteral("bob")});
        prompts.answer(1); // cancelled
        triggerAccept();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().kind, UserPrompt::Kind::Warning);
        QCOMPARE(e2e->usersWithChangedCertificate(), QStringList {QStringLiteral("bob")});
        QVERIFY(actionIds().contains(acceptBob));
        prompts.answer(0);
        triggerAccept();
        QTRY_VERIFY(e2e->usersWithChangedCertificate().isEmpty());
        QCOMPARE(e2e->checkUserCertificate(account, QStringLiteral("bob"), changedPem),
            ClientSideEncryption::UserCertificate::Known);
        QCOMPARE(message->messageType(), KMessageWidget::Positive);
        QCOMPARE(actionIds(), (QStringList {QStringLiteral("disable_encryption"), QStringLiteral("display_mnemonic")}));
        QFile::remove(ClientSideEncryption::seenMetadataFilePath(account));

        // Disabling forgets the keys on this device, once the user confirmed: the question
        // in the box's text, what it does below it.
        prompts.answer(0);
        for (auto *a : message->actions()) {
            if (a->property("id") == QLatin1String("disable_encryption")) {
                a->trigger();
            }
        }
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().title, QStringLiteral("Disable end-to-end encryption"));
        QCOMPARE(prompts.first().text, QStringLiteral("Disable end-to-end encryption for %1?").arg(user));
        QCOMPARE(prompts.first().informativeText,
            QStringLiteral("Removing end-to-end encryption will remove locally-synced files that are encrypted.<br>"
                           "Encrypted files will remain on the server."));
        QTRY_COMPARE_WITH_TIMEOUT(message->messageType(), KMessageWidget::Information, 60000);
        QVERIFY(e2e->mnemonic.isEmpty());
        QTRY_COMPARE(actionIds(), QStringList {QStringLiteral("enable_encryption")});

        // Setting it up again finds the keys on the server and asks for the mnemonic,
        // as on a second computer: the answer goes through the hidden-input prompt. A
        // mistyped word brings the prompt back with the entry in it, to be corrected.
        QStringList words = mnemonic.split(QLatin1Char(' '));
        words.last() = QStringLiteral("typo");
        const QString typo = words.join(QLatin1Char(' '));
        prompts.answer(0);
        int passphraseAsked = 0;
        prompts.answerWith([&](const UserPrompt::Request &r) -> QVariant {
            if (r.kind != UserPrompt::Kind::SecretInput)
                return 0;
            if (++passphraseAsked > 2)
                return QVariant(); // cancelled: a prompt that never offers the entry again
            return r.defaultValue.isEmpty() ? typo : mnemonic;
        });
        message->actions().first()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(message->messageType() == KMessageWidget::Positive || passphraseAsked > 2, 120000);
        QCOMPARE(passphraseAsked, 2);
        QTRY_COMPARE_WITH_TIMEOUT(message->messageType(), KMessageWidget::Positive, 120000);
        QCOMPARE(e2e->mnemonic, mnemonic);
        QList<UserPrompt::Request> asked;
        std::copy_if(prompts.cbegin(), prompts.cend(), std::back_inserter(asked),
            [](const UserPrompt::Request &r) { return r.kind == UserPrompt::Kind::SecretInput; });
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked.at(0).defaultValue, QString());
        QCOMPARE(asked.at(1).defaultValue, typo);
        // The prompt's line breaks are its own markup; the names in it are escaped.
        QCOMPARE(asked.at(0).textFormat, Qt::RichText);
        prompts.answerWith({});
        QCOMPARE(shownMnemonics.size(), 1);
        QCOMPARE(log.count(mnemonic), 0);
        AccountEncryptionPanel::setMnemonicDialogHook({});
        e2e->forgetSensitiveData(account);
    }

    void toolBarOrder()
    {
        server = std::make_unique<DevServer>();
        QVERIFY(server->start());
        auto *manager = AccountManager::instance();
        auto a = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        a->setDavUser(QStringLiteral("anna"));
        auto b = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:8443/")));
        b->setDavUser(QStringLiteral("bert"));
        manager->addAccount(a);
        manager->addAccount(b);
        {
            SettingsDialog dialog(nullptr);
            QStringList texts;
            for (auto *action : dialog.toolBar()->actions()) {
                texts << action->text();
            }
            QCOMPARE(texts.size(), 5);
            QCOMPARE(texts.at(0), b->displayName());
            QCOMPARE(texts.at(1), a->displayName());
            QVERIFY(texts.at(2).isEmpty()); // the spacer
            QCOMPARE(texts.at(3), SettingsDialog::tr("General"));
            QCOMPARE(texts.at(4), SettingsDialog::tr("Network"));
            QTRY_VERIFY(dialog.toolBar()->actions().first()->isChecked());
            QCOMPARE(dialog.currentPage()->objectName(), QStringLiteral("accountSettings_") + b->displayName());
            QVERIFY(SettingsDialog::toolBarIconText(b.data(), 0).endsWith(QStringLiteral("127.0.0.1:8443")));
            QVERIFY(SettingsDialog::toolBarIconText(a.data(), 0).endsWith(QStringLiteral("\n127.0.0.1:9")));
        }
        manager->shutdown();
    }

    // Each way the settings window reaches the GUI controller (and the tray), triggered
    // from the window, runs the controller's slot.
    void linksToTheController_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("F12 toggles the log window") << QStringLiteral("F12");
        QTest::newRow("Ctrl+L toggles the log window") << QStringLiteral("Ctrl+L");
        QTest::newRow("activating the window") << QStringLiteral("activate");
        QTest::newRow("a folder changed on an account page") << QStringLiteral("folderChanged");
        QTest::newRow("a folder opened from an account page") << QStringLiteral("openFolder");
        QTest::newRow("an account's issue list") << QStringLiteral("issues");
    }

    void linksToTheController()
    {
        QFETCH(QString, link);
        setUpFolder();
        auto *manager = AccountManager::instance();
        const auto cleanUp = qScopeGuard([manager] {
            OpenExternal::setHandler({});
            manager->shutdown();
        });
        auto *anna = manager->addAccount(makeAccount(QUrl(QStringLiteral("http://127.0.0.1:9/"))));
        auto bertAccount = makeAccount(QUrl(QStringLiteral("http://127.0.0.1:8443/")));
        bertAccount->setDavUser(QStringLiteral("bert"));
        auto *bert = manager->addAccount(bertAccount);
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened.append(url);
            return true;
        });

        TamberlyGui gui;
        int logWindows = 0;
        gui.setLogBrowserFactory([&logWindows]() -> QWidget * {
            ++logWindows;
            return nullptr;
        });
        QSignalSpy activated(&gui, &TamberlyGui::isShowingSettingsDialog);
        auto *tray = Systray::instance();
        tray->setToolTip(QStringLiteral("stale"));
        auto *users = UserModel::instance();
        users->setCurrentUserId(users->findUserIdForAccount(anna));

        SettingsDialog dialog(&gui);
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        AccountSettings *page = nullptr;
        for (auto *p : dialog.findChildren<AccountSettings *>()) {
            if (p->accountsState() == bert)
                page = p;
        }
        QVERIFY(page);

        if (link == QLatin1String("F12")) {
            QTest::keyClick(&dialog, Qt::Key_F12);
            QCOMPARE(logWindows, 1);
        } else if (link == QLatin1String("Ctrl+L")) {
            QTest::keyClick(&dialog, Qt::Key_L, Qt::ControlModifier);
            QCOMPARE(logWindows, 1);
        } else if (link == QLatin1String("activate")) {
            QVERIFY(!activated.isEmpty());
        } else if (link == QLatin1String("folderChanged")) {
            emit page->folderChanged();
            QVERIFY2(tray->toolTipText() != QLatin1String("stale"), "the tray's summary was not computed again");
        } else if (link == QLatin1String("openFolder")) {
            emit page->openFolderAlias(folder->alias());
            QCOMPARE(opened, QList<QUrl> {QUrl::fromLocalFile(folder->path())});
        } else if (link == QLatin1String("issues")) {
            emit page->showIssuesList(bert);
            QCOMPARE(users->currentUserId(), users->findUserIdForAccount(bert));
        }
    }

    // Tab walks the General page in the order its form lists (as far as those controls
    // show and take input), then through its other controls, each once, and stops only on
    // controls that show.
    void generalPageTabOrder()
    {
        GeneralSettings page;
        page.show();
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        const auto &form = page.form();
        QWidget *first = form.autostartCheckBox;
        first->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(first->hasFocus());
        QStringList stops;
        for (int step = 0; step < 60; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *current = QApplication::focusWidget();
            QVERIFY(current);
            if (current == first)
                break;
            QVERIFY2(current->isVisible() && !qobject_cast<QLabel *>(current) && !stops.contains(current->objectName()),
                qPrintable(stops.join(',') + QLatin1Char(',') + current->objectName()));
            stops << current->objectName();
        }
        QStringList listed;
        for (QWidget *widget : std::initializer_list<QWidget *> {form.serverNotificationsCheckBox,
                 form.monoIconsCheckBox, form.ignoredFilesButton, form.newFolderLimitCheckBox,
                 form.newFolderLimitSpinBox, form.crashreporterCheckBox, form.restartButton}) {
            if (widget->isVisible() && widget->isEnabled())
                listed << widget->objectName();
        }
        QCOMPARE(stops.mid(0, listed.size()), listed);
        QVERIFY2(stops.contains(QStringLiteral("callNotificationsCheckBox")) &&
                stops.contains(QStringLiteral("debugArchiveButton")),
            qPrintable(stops.join(',')));
    }

    void generalPageWritesItsKeys()
    {
        GeneralSettings page;
        const auto &form = page.form();
        form.moveFilesToTrashCheckBox->setChecked(!ConfigFile().moveToTrash());
        const bool trash = form.moveFilesToTrashCheckBox->isChecked();
        QCOMPARE(ConfigFile().moveToTrash(), trash);
        form.newFolderLimitCheckBox->setChecked(true);
        form.newFolderLimitSpinBox->setValue(1234);
        QCOMPARE(ConfigFile().newBigFolderSizeLimit(), qMakePair(true, qint64(1234)));
        form.existingFolderLimitCheckBox->setChecked(true);
        QVERIFY(ConfigFile().notifyExistingFoldersOverLimit());
        // A dependent box keeps its mark but is saved off while the limit is off.
        form.newFolderLimitCheckBox->setChecked(false);
        QVERIFY(form.existingFolderLimitCheckBox->isChecked());
        QVERIFY(!form.existingFolderLimitCheckBox->isEnabled());
        QVERIFY(!ConfigFile().notifyExistingFoldersOverLimit());
        form.serverNotificationsCheckBox->setChecked(false);
        QVERIFY(!ConfigFile().optionalServerNotifications());
        QVERIFY(!form.callNotificationsCheckBox->isEnabled());
        form.serverNotificationsCheckBox->setChecked(true);
        QVERIFY(form.callNotificationsCheckBox->isEnabled());
    }

    void autostartEntry()
    {
        const QString appName = Theme::instance()->appName();
        // Named after the installed launcher, as the desktop knows the program.
        const QString entry = Platform::userAutostartFile(QStringLiteral(DRAVIK_GUI_APP_ID));
        GeneralSettings page;
        auto *box = page.form().autostartCheckBox;
        box->setChecked(false);
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
        box->setChecked(true);
        QVERIFY2(QFile::exists(entry), qPrintable(entry));
        QVERIFY(Platform::hasUserAutostart(QStringLiteral(DRAVIK_GUI_APP_ID)));
        QVERIFY(Utility::hasLaunchOnStartup(appName));
        QVERIFY(ConfigFile().launchOnSystemStartup());
        box->setChecked(false);
        QVERIFY(!Utility::hasLaunchOnStartup(appName));
        QVERIFY(!ConfigFile().launchOnSystemStartup());
    }

    // The box puts every synced folder into the file manager's sidebar at once and takes
    // it out again, leaving the user's other bookmarks as they were.
    void sidebarEntriesFollowTheGeneralPage()
    {
        ConfigFile().setShowInExplorerNavigationPane(false);
        setUpFolder(QStringLiteral("/Mes Données ü"));
        const QString bookmarks = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
            QStringLiteral("/gtk-3.0/bookmarks");
        QVERIFY(QDir().mkpath(QFileInfo(bookmarks).absolutePath()));
        const QByteArray others = "file:///srv/music Music\nsftp://example.invalid/ Remote\nfile:///home/u/caf%C3%A9\n";
        const auto read = [&bookmarks] {
            QFile file(bookmarks);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
        };
        {
            QFile file(bookmarks);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(others);
        }
        const QByteArray encodedPath = "/Mes%20Donn%C3%A9es%20%C3%BC/Sync";
        const QByteArray line = QUrl::fromLocalFile(folder->cleanPath()).toEncoded() + ' ' +
            Theme::instance()->appNameGUI().toUtf8() + '\n';
        QVERIFY2(line.contains(encodedPath), line.constData());

        GeneralSettings page;
        auto *box = page.form().showInExplorerNavigationPaneCheckBox;
        QVERIFY(!box->isChecked());
        box->setChecked(true);
        QVERIFY(ConfigFile().showInExplorerNavigationPane());
        QTRY_COMPARE(read(), others + line);
        // Kept with the folder, so that the next start shows it too.
        QVERIFY(!folder->definition().navigationPaneClsid.isNull());
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QVERIFY(settings.allKeys().filter(QStringLiteral("navigationPaneClsid")).size() == 1);

        // Taking them away fails (a full disk): they stay the program's, and the next
        // update takes them away.
        {
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation::Write, 1, ENOSPC, QStringLiteral("gtk-3.0"));
            box->setChecked(false);
            QTRY_VERIFY(faults.injectedCount() > 0);
        }
        QVERIFY(!ConfigFile().showInExplorerNavigationPane());
        QCOMPARE(read(), others + line);
        folderMan->navigationPaneHelper().scheduleUpdateCloudStorageRegistry();
        QTRY_COMPARE(read(), others);
        QVERIFY2(box->text().contains(QLatin1String("file manager's &sidebar")), qPrintable(box->text()));
    }

    void networkPageWritesItsKeys()
    {
        ConfigFile().setProxyType(QNetworkProxy::NoProxy);
        NetworkSettings page;
        const auto &form = page.form();
        // Manual proxy with an empty host is stored as no proxy, and marked.
        form.hostLineEdit->clear();
        form.manualProxyRadioButton->click();
        QCOMPARE(ConfigFile().proxyType(), int(QNetworkProxy::NoProxy));
        QCOMPARE(form.hostLineEdit->styleSheet(), QStringLiteral("border: 1px solid red"));
        form.hostLineEdit->setText(QStringLiteral("proxy.invalid"));
        QVERIFY(QMetaObject::invokeMethod(form.hostLineEdit, "editingFinished"));
        QCOMPARE(ConfigFile().proxyType(), int(QNetworkProxy::HttpProxy));
        QCOMPARE(ConfigFile().proxyHostName(), QStringLiteral("proxy.invalid"));
        form.noProxyRadioButton->click();
        QCOMPARE(ConfigFile().proxyType(), int(QNetworkProxy::NoProxy));
        QCOMPARE(settingsValue(QStringLiteral("Proxy/host")), QStringLiteral("proxy.invalid"));

        form.downloadLimitRadioButton->click();
        QCOMPARE(ConfigFile().useDownloadLimit(), 1);
        form.downloadSpinBox->setValue(85);
        QCOMPARE(ConfigFile().downloadLimit(), 85);
        form.autoUploadLimitRadioButton->click();
        QCOMPARE(ConfigFile().useUploadLimit(), -1);
    }

    // A pattern is read back as the line stores it, nothing unescaped, and written back
    // unchanged; a pattern that itself begins with "]" keeps its meaning.
    void ignoreFileRoundTrip_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("deletable");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("plain") << "*.tmp" << false << QByteArray("*.tmp\n") << "*.tmp";
        QTest::newRow("deletable") << ".DS_Store" << true << QByteArray("].DS_Store\n") << ".DS_Store";
        QTest::newRow("hash shows its backslash") << "#temp" << false << QByteArray("\\#temp\n") << "\\#temp";
        QTest::newRow("hash deletable") << "#temp" << true << QByteArray("]#temp\n") << "#temp";
        QTest::newRow("stored escaped") << "\\#temp" << false << QByteArray("\\#temp\n") << "\\#temp";
        QTest::newRow("bracket keeps its meaning") << "]odd" << false << QByteArray("[\\]]odd\n") << "[\\]]odd";
        QTest::newRow("bracket deletable") << "]odd" << true << QByteArray("]]odd\n") << "]odd";
    }

    // The note under the proxy settings, word for word.
    void networkPageNotesLocalAccounts()
    {
        NetworkSettings page;
        const auto *note = page.findChild<QLabel *>(QStringLiteral("labelLocalhost"));
        QVERIFY(note);
        QCOMPARE(note->text(), QStringLiteral("Note: proxy settings have no effects for accounts on localhost"));
    }

    void ignoreFileRoundTrip()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, deletable);
        QFETCH(QByteArray, line);
        QFETCH(QString, readBack);
        QTemporaryDir tmp;
        const QString file = tmp.filePath(QStringLiteral(".sync-exclude.lst"));
        const auto content = [&file] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        {
            IgnoreListTableWidget widget;
            widget.appendPattern(QStringLiteral("fixed"), false, true);
            widget.appendPattern(pattern, deletable, false);
            QVERIFY(widget.slotWriteIgnoreFile(file));
        }
        QCOMPARE(content(), line); // read-only rows never reach the file
        IgnoreListTableWidget reread;
        reread.loadPatternFile(file, false);
        QCOMPARE(reread.table()->rowCount(), 1);
        QCOMPARE(reread.table()->item(0, 0)->text(), readBack);
        QCOMPARE(reread.table()->item(0, 1)->checkState() == Qt::Checked, deletable);
        QVERIFY(reread.slotWriteIgnoreFile(file));
        QCOMPARE(content(), line);
    }

    void ignoreFileReadsCommentsAndLastLine()
    {
        QTemporaryDir tmp;
        const QString file = tmp.filePath(QStringLiteral("list"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!version < 3\n# comment\n\na\n]b\nlast-without-newline");
        f.close();
        IgnoreListTableWidget widget;
        widget.loadPatternFile(file, false);
        QCOMPARE(widget.table()->rowCount(), 3);
        QCOMPARE(widget.table()->item(2, 0)->text(), QStringLiteral("last-without-newline"));
        widget.removeAllButton()->click();
        QCOMPARE(widget.table()->rowCount(), 0);
    }

    // The editor opened from the General page: a Remove that leaves three rows (its fixed
    // patterns alone) disables "Remove all"; a Remove that leaves any other count keeps
    // the state it had, in the editor and in a folder's own table alike.
    void removeLeavingThreeRowsDisablesRemoveAll()
    {
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).path()));
        const auto removeList = qScopeGuard([&userList] { QFile::remove(userList); });
        {
            QFile list(userList);
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write("*.tmp\n");
        }
        GeneralSettings page;
        page.form().ignoredFilesButton->click();
        QVERIFY(page.ignoreEditor());
        IgnoreListTableWidget *table = page.ignoreEditor()->tableWidget();
        QCOMPARE(table->table()->rowCount(), 4);
        const auto removeRow = [table](int row) {
            table->table()->setCurrentCell(row, 0);
            QVERIFY(table->removeButton()->isEnabled());
            table->removeButton()->click();
        };
        QVERIFY(table->removeAllButton()->isEnabled());
        removeRow(3);
        QCOMPARE(table->table()->rowCount(), 3);
        QVERIFY2(!table->removeAllButton()->isEnabled(), "only the fixed rows are left");
        page.ignoreEditor()->reject();

        IgnoreListTableWidget folderTable;
        for (const char *pattern : {"a", "b", "c", "d", "e"})
            folderTable.appendPattern(QString::fromLatin1(pattern), false, false);
        const auto removeFirst = [&folderTable] {
            folderTable.table()->setCurrentCell(0, 0);
            folderTable.removeButton()->click();
        };
        removeFirst();
        QCOMPARE(folderTable.table()->rowCount(), 4);
        QVERIFY(folderTable.removeAllButton()->isEnabled());
        removeFirst();
        QCOMPARE(folderTable.table()->rowCount(), 3);
        QVERIFY(!folderTable.removeAllButton()->isEnabled());
        removeFirst();
        QCOMPARE(folderTable.table()->rowCount(), 2);
        QVERIFY2(!folderTable.removeAllButton()->isEnabled(), "a Remove enables nothing");
        folderTable.appendPattern(QStringLiteral("f"), false, false);
        QVERIFY(folderTable.removeAllButton()->isEnabled());
    }

    void debugArchiveHoldsNoSecret()
    {
        setUpFolder();
        QTemporaryDir logs;
        QFile log(logs.filePath(QStringLiteral("dravik.log")));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("a log line\n");
        log.close();
        QVERIFY(QDir(logs.path()).mkpath(QStringLiteral("sub")));
        QFile(logs.filePath(QStringLiteral("sub/nested.log"))).open(QIODevice::WriteOnly);
        Logger::instance()->setLogDir(logs.path());
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/pass"), plantedSecret.toBase64());
            settings.setValue(QStringLiteral("Accounts/9/http_password"), QString::fromLatin1(plantedSecret));
            settings.setValue(QStringLiteral("Accounts/9/url"),
                QStringLiteral("https://bob:%1@cloud.invalid/").arg(QString::fromLatin1(plantedSecret)));
            settings.sync();
        }
        QTemporaryDir out;
        const QString archive = out.filePath(QStringLiteral("debug.zip"));
        QString error;
        QVERIFY2(DebugArchive::write(archive, &error), qPrintable(error));

        KZip zip(archive);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        const auto *root = zip.directory();
        QStringList names = root->entries();
        names.sort();
        const QString settingsName = QFileInfo(ConfigFile().configFile()).fileName();
        const QString journalName = QFileInfo(folder->journalDb().databaseFilePath()).fileName();
        for (const auto &expected :
            {settingsName, journalName, QStringLiteral("logs"), QStringLiteral("__pellaris_client_parameters.txt"),
                QStringLiteral("__pellaris_client_buildinfo.txt")}) {
            QVERIFY2(names.contains(expected), qPrintable(names.join(',')));
        }
        const auto *logDir = dynamic_cast<const KArchiveDirectory *>(root->entry(QStringLiteral("logs")));
        QVERIFY(logDir);
        QCOMPARE(logDir->entries(), QStringList {QStringLiteral("dravik.log")});

        // No entry holds the secret, in clear or as the settings file's encoding.
        const std::function<void(const KArchiveDirectory *)> search = [&](const KArchiveDirectory *d) {
            for (const auto &name : d->entries()) {
                const auto *entry = d->entry(name);
                if (entry->isDirectory()) {
                    search(static_cast<const KArchiveDirectory *>(entry));
                    continue;
                }
                const QByteArray data = static_cast<const KArchiveFile *>(entry)->data();
                QVERIFY2(!data.contains(plantedSecret), qPrintable(name));
                QVERIFY2(!data.contains(plantedSecret.toBase64()), qPrintable(name));
            }
        };
        search(root);
        const auto *params =
            static_cast<const KArchiveFile *>(root->entry(QStringLiteral("__pellaris_client_parameters.txt")));
        QVERIFY2(params->data().contains("--apppassword"), params->data().constData());
        Logger::instance()->setLogDir(QString());
        QSettings cleanup(ConfigFile().configFile(), QSettings::IniFormat);
        cleanup.remove(QStringLiteral("Accounts/9"));
        cleanup.remove(QStringLiteral("Proxy/pass"));
    }

    // The archive's dialog starts in a folder that exists: a Documents folder that a fresh
    // home lacks would stand in its name field as the archive's name.
    void debugArchiveDialogStartsInAnExistingFolder()
    {
        QVERIFY(!QFileInfo::exists(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
        GeneralSettings page;
        prompts.answer(QVariant());
        page.form().debugArchiveButton->click();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().kind, UserPrompt::Kind::SaveFile);
        QVERIFY2(QFileInfo(prompts.first().defaultValue).isDir(), qPrintable(prompts.first().defaultValue));
    }

    void failedArchiveWriteIsAFailure()
    {
        QTemporaryDir out;
        const QString archive = out.filePath(QStringLiteral("debug.zip"));
        {
            QFile old(archive);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old archive");
        }
        LocalFaults faults;
        faults.failFrom(FileSystem::Operation::Rename, 1, EIO);
        QString error;
        // The finished archive replaces the target through the file-system seam: a
        // failed replacement is a failure, and the old file stays as it was.
        const bool ok = DebugArchive::write(archive, &error);
        QVERIFY2(!ok, "a failed write is reported as a failure");
        QVERIFY(!error.isEmpty());
        QFile old(archive);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old archive"));
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("debug.zip")});
    }

    void vfsDownloadErrorDetailsOnRequest()
    {
        VfsDownloadErrorDialog dialog(QStringLiteral("report.pdf"), QStringLiteral("Server said no"));
        dialog.show();
        QVERIFY(dialog.moreDetailsButton()->isVisible());
        QVERIFY(!dialog.moreDetailsLabel()->isVisible());
        dialog.moreDetailsButton()->click();
        QVERIFY(dialog.moreDetailsLabel()->isVisible());
        QVERIFY(!dialog.moreDetailsButton()->isVisible());
        QCOMPARE(dialog.moreDetailsLabel()->text(), QStringLiteral("Server said no"));
    }

    // A virtual file the user opened but that could not come down says why in a window
    // of its own, for a folder the folder manager holds.
    void failedHydrationShowsTheDownloadError()
    {
        setUpFolder();
        emit folder->vfs().failureHydrating(5, 503, QStringLiteral("Service down"), QStringLiteral("report.pdf"));
        VfsDownloadErrorDialog *dialog = nullptr;
        for (auto *widget : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<VfsDownloadErrorDialog *>(widget); candidate && candidate->isVisible())
                dialog = candidate;
        }
        QVERIFY2(dialog, "no download error shown");
        QVERIFY(dialog->moreDetailsLabel()->text().contains(QStringLiteral("Service down")));
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        dialog->close();
    }

    // Ticking a folder again on the account page, then Apply: when another connection of
    // the account syncs that folder (or one below it), the user is told before anything is
    // downloaded twice, and going back changes nothing.
    void applyWarnsBeforeAFolderIsSyncedTwice_data()
    {
        QTest::addColumn<QString>("otherConnection"); // server folder of a second connection
        QTest::addColumn<int>("answer"); // 0: "Apply anyway", 1: "Go back"
        QTest::addColumn<QString>("warning"); // a part of the warning; empty: none
        QTest::addColumn<bool>("applied");
        QTest::newRow("no other connection") << QString() << 0 << QString() << true;
        QTest::newRow("its own connection, applied anyway")
            << QStringLiteral("/Music") << 0 << QStringLiteral("<i>/Music</i> is synced already") << true;
        QTest::newRow("its own connection, gone back")
            << QStringLiteral("/Music") << 1 << QStringLiteral("<i>/Music</i> is synced already") << false;
        QTest::newRow("a connection of a folder inside it")
            << QStringLiteral("/Music/Live") << 1 << QStringLiteral("<i>/Music/Live</i> is synced already") << false;
        QTest::newRow("a connection of another folder") << QStringLiteral("/Docs") << 0 << QString() << true;
    }

    void applyWarnsBeforeAFolderIsSyncedTwice()
    {
        QFETCH(QString, otherConnection);
        QFETCH(int, answer);
        QFETCH(QString, warning);
        QFETCH(bool, applied);
        prompts.answer(answer);
        setUpFolder();
        QVERIFY(server->mkdir(user, QStringLiteral("Music")));
        QVERIFY(server->mkdir(user, QStringLiteral("Music/Live")));
        // The whole account, Music left out: as when Music got its own connection.
        folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Music/")});
        QTemporaryDir otherDir;
        if (!otherConnection.isEmpty())
            QVERIFY(addSyncFolder(*folderMan, accountState.data(), otherDir.path(), otherConnection));

        AccountSettings page(accountState.data());
        page.resize(800, 500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const auto root = page.model()->indexForPath(folder, QString());
        QVERIFY(root.isValid());
        QTRY_VERIFY_WITH_TIMEOUT(page.model()->rowCount(root) == 2, 30000);
        page.form()._folderList->expand(root);
        const auto music = page.model()->match(
            page.model()->index(0, 0, root), Qt::DisplayRole, QStringLiteral("Music"), 1, Qt::MatchStartsWith);
        QCOMPARE(music.size(), 1);
        QCOMPARE(music.first().data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QVERIFY(page.model()->setData(music.first(), Qt::Checked, Qt::CheckStateRole));
        QPushButton *apply = page.form().selectiveSyncApply;
        // The bar has slid in: a click lands on the button, not on a line of no height.
        QTRY_VERIFY(apply->isVisible() && apply->isEnabled() && apply->height() > 0 &&
            page.form().selectiveSyncStatus->maximumHeight() == QWIDGETSIZE_MAX);
        QTest::mouseClick(apply, Qt::LeftButton);

        if (warning.isEmpty()) {
            QVERIFY2(prompts.isEmpty(), qPrintable(prompts.isEmpty() ? QString() : prompts.first().text));
        } else {
            QCOMPARE(prompts.size(), 1);
            QCOMPARE(prompts.first().title, QStringLiteral("Folder synced twice"));
            QVERIFY2(prompts.first().text.contains(warning), qPrintable(prompts.first().text));
            QVERIFY2(prompts.first().text.contains(QDir::toNativeSeparators(otherDir.path())),
                qPrintable(prompts.first().text));
            QCOMPARE(
                prompts.first().buttons, (QStringList {QStringLiteral("Apply anyway"), QStringLiteral("Go back")}));
        }
        bool ok = false;
        const auto blackListNow = [&] {
            return folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        };
        if (applied) {
            // Once answered, from the event loop.
            QTRY_VERIFY2(blackListNow().isEmpty(), qPrintable(blackListNow().join(QLatin1Char(' '))));
            QVERIFY(ok);
            QVERIFY(!page.form().selectiveSyncStatus->isVisible());
        } else {
            // Nothing written, and the tick is still there to be taken back (the answer comes
            // from the event loop).
            QTest::qWait(100);
            QCOMPARE(blackListNow(), QStringList {QStringLiteral("Music/")});
            QVERIFY(ok);
            QVERIFY(page.model()->isDirty());
            QVERIFY(apply->isVisible() && apply->isEnabled());
            QCOMPARE(music.first().data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        }
    }

    // A folder sync whose server folder is end-to-end encrypted gets a long message: which
    // folder, why, and what to do. The folder's row shows all of it, wrapped to the row's
    // width, and grows when the window gets narrower.
    void aFolderMessageIsShownWholeAndWrapped()
    {
        QString message;
        QVERIFY(addFolderWithAMessage(&message));
        QVERIFY2(message.startsWith(QLatin1String("The server folder \"/Box\" is end-to-end encrypted")),
            qPrintable(message));

        AccountSettings page(accountState.data());
        page.resize(800, 500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTreeView *list = page.form()._folderList;
        const QModelIndex index = boxRow(page);
        QVERIFY(index.isValid());
        const auto drawnText = [&] {
            QStyleOptionViewItem option;
            option.initFrom(list->viewport());
            option.rect = list->visualRect(index);
            option.widget = list;
            TextRecorder device(list->viewport()->size());
            QPainter painter(&device);
            list->itemDelegate()->paint(&painter, option, index);
            painter.end();
            return device.texts;
        };
        const auto withoutSpaces = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
        // Every line of the message is drawn, none of it elided: the texts drawn from the
        // message's first word on.
        const auto lines = [&] {
            const QStringList drawn = drawnText();
            QStringList found;
            for (const auto &text : drawn) {
                if (!found.isEmpty() || text.startsWith(QLatin1String("The server folder")))
                    found << text;
            }
            return found;
        };
        // Each line ends where a word does.
        const auto brokenAtWords = [&message](const QStringList &drawn) {
            QString rest = message;
            for (const auto &line : drawn) {
                const QString text = line.trimmed();
                rest = rest.trimmed();
                if (!rest.startsWith(text))
                    return false;
                rest = rest.mid(text.size());
                if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(' ')) && !text.endsWith(QLatin1Char('-')))
                    return false;
            }
            return rest.trimmed().isEmpty();
        };
        const QStringList wide = lines();
        QVERIFY2(
            withoutSpaces(wide.join(QString())) == withoutSpaces(message), qPrintable(wide.join(QLatin1Char('|'))));
        QVERIFY2(brokenAtWords(wide), qPrintable(wide.join(QLatin1Char('|'))));
        QVERIFY2(wide.size() > 1, "a message wider than the row is wrapped");
        const int wideHeight = list->visualRect(index).height();

        page.resize(400, 500);
        QTRY_VERIFY_WITH_TIMEOUT(list->visualRect(index).height() > wideHeight, 30000);
        const QStringList narrow = lines();
        QVERIFY2(
            withoutSpaces(narrow.join(QString())) == withoutSpaces(message), qPrintable(narrow.join(QLatin1Char('|'))));
        QVERIFY2(brokenAtWords(narrow), qPrintable(narrow.join(QLatin1Char('|'))));
        QVERIFY(narrow.size() > wide.size());
        // The row holds all of its lines.
        const QFontMetrics metrics(list->font());
        QVERIFY(list->visualRect(index).height() >=
            FolderStatusDelegate::folderRowBaseHeight(list->font()) + narrow.size() * metrics.height());
    }

    // In a right-to-left layout the folder's message box stands mirrored in its row (from
    // the row's start to one margin before the status icon, which stands at the right), its
    // text inside it.
    void aFolderMessageBoxIsMirroredRightToLeft()
    {
        QString message;
        QVERIFY(addFolderWithAMessage(&message));
        AccountSettings page(accountState.data());
        page.resize(800, 500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTreeView *list = page.form()._folderList;
        const QModelIndex index = boxRow(page);
        QVERIFY(index.isValid());
        const QRect row = list->visualRect(index);
        // Where the error box's colour and its white text are drawn, from left to right.
        struct Drawn
        {
            int boxLeft = INT_MAX, boxRight = -1, textLeft = INT_MAX, textRight = -1;
        };
        const auto paintedIn = [&](Qt::LayoutDirection direction) {
            QStyleOptionViewItem option;
            option.initFrom(list->viewport());
            option.rect = row;
            option.widget = list;
            option.direction = direction;
            QImage image(list->viewport()->size(), QImage::Format_RGB32);
            image.fill(Qt::black);
            QPainter painter(&image);
            list->itemDelegate()->paint(&painter, option, index);
            painter.end();
            Drawn drawn;
            for (int y = row.top(); y <= row.bottom() && y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor colour = image.pixelColor(x, y);
                    if (colour == QColor(187, 77, 77)) {
                        drawn.boxLeft = qMin(drawn.boxLeft, x);
                        drawn.boxRight = qMax(drawn.boxRight, x);
                    } else if (colour == Qt::white) {
                        drawn.textLeft = qMin(drawn.textLeft, x);
                        drawn.textRight = qMax(drawn.textRight, x);
                    }
                }
            }
            return drawn;
        };
        const Drawn leftToRight = paintedIn(Qt::LeftToRight);
        const Drawn rightToLeft = paintedIn(Qt::RightToLeft);
        QVERIFY2(leftToRight.boxRight > leftToRight.boxLeft, "the error box is drawn");
        QVERIFY2(rightToLeft.textRight > rightToLeft.textLeft, "the message is drawn");
        const auto describe = [](const Drawn &d) {
            return QStringLiteral("box %1-%2, text %3-%4")
                .arg(d.boxLeft)
                .arg(d.boxRight)
                .arg(d.textLeft)
                .arg(d.textRight);
        };
        const QString both = describe(leftToRight) + QStringLiteral(" | ") + describe(rightToLeft);
        // Mirrored, to the pixel the rounding of a drawn edge allows.
        QVERIFY2(qAbs(rightToLeft.boxLeft - (row.left() + row.right() - leftToRight.boxRight)) <= 1, qPrintable(both));
        QVERIFY2(qAbs(rightToLeft.boxRight - (row.left() + row.right() - leftToRight.boxLeft)) <= 1, qPrintable(both));
        QVERIFY2(rightToLeft.textLeft > rightToLeft.boxLeft && rightToLeft.textRight < rightToLeft.boxRight,
            qPrintable(both));
    }

    // Run by the screenshot test (testsettingswindow_screenshots) under its own Xvfb.
    // An unticked folder's box in the folder tree shows on the dark palette as on the
    // light one: its frame stands out from the row.
    void uncheckedFolderBoxShowsOnEitherPalette_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void uncheckedFolderBoxShowsOnEitherPalette()
    {
        QFETCH(bool, dark);
        std::unique_ptr<DarkDesktop> desktop;
        if (dark) {
            desktop = std::make_unique<DarkDesktop>();
            QVERIFY(desktop->isDark());
        }
        QStandardItemModel model;
        auto *item = new QStandardItem(QStringLiteral("Photos"));
        item->setCheckable(true);
        item->setCheckState(Qt::Unchecked);
        model.appendRow(item);
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QTreeView view;
        view.setStyle(fusion.get());
        view.setModel(&model);
        FolderStatusDelegate delegate;
        view.setItemDelegate(&delegate);
        view.resize(300, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QImage image = view.viewport()->grab().toImage();

        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.rect = view.visualRect(model.index(0, 0));
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.checkState = Qt::Unchecked;
        option.text = item->text();
        const QRect box = fusion->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &view);
        QVERIFY(!box.isEmpty());
        const int base = view.palette().color(QPalette::Base).value();
        int edge = 0;
        int standingOut = 0;
        for (int x = box.left(); x <= box.right(); ++x) {
            for (int y = box.top(); y <= box.bottom(); ++y) {
                if (x != box.left() && x != box.right() && y != box.top() && y != box.bottom())
                    continue;
                ++edge;
                if (qAbs(image.pixelColor(x, y).value() - base) > 40)
                    ++standingOut;
            }
        }
        QVERIFY2(standingOut * 2 > edge,
            qPrintable(QStringLiteral("%1 of %2 frame pixels stand out").arg(standingOut).arg(edge)));
    }

    void settingsScreenshots()
    {
        if (!GuiTest::drawsOnXServer()) {
            QSKIP("screenshots are taken under Xvfb by testsettingswindow_screenshots");
        }
        setUpFolder();
        QVERIFY(server->mkdir(user, QStringLiteral("Photos")));
        QVERIFY(server->putFile(user, QStringLiteral("Docs/notes.txt"), QByteArray(4096, 'n')));
        {
            AccountSettings page(accountState.data());
            QVERIFY(showAccountPageExpanded(page));
            QVERIFY(GuiTest::saveScreenshot(&page, QStringLiteral("settings-account")));
        }
        {
            // The same page on a dark desktop, with one folder left out of the sync.
            DarkDesktop desktop;
            QVERIFY(desktop.isDark());
            AccountSettings page(accountState.data());
            QVERIFY(showAccountPageExpanded(page));
            const auto root = page.model()->index(0, 0);
            const auto photos = page.model()->match(
                page.model()->index(0, 0, root), Qt::DisplayRole, QStringLiteral("Photos"), 1, Qt::MatchStartsWith);
            QCOMPARE(photos.size(), 1);
            QVERIFY(page.model()->setData(photos.first(), Qt::Unchecked, Qt::CheckStateRole));
            QVERIFY(GuiTest::saveScreenshot(&page, QStringLiteral("settings-account-dark")));
        }
        {
            GeneralSettings page;
            page.resize(page.sizeHint());
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            QVERIFY(GuiTest::saveScreenshot(&page, QStringLiteral("settings-general")));
        }
        {
            NetworkSettings page;
            page.resize(page.sizeHint());
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            QVERIFY(GuiTest::saveScreenshot(&page, QStringLiteral("settings-network")));
        }
    }

    void argumentsAreRedacted_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("separate value") << QStringList {"prog", "--apppassword", "x1"}
                                        << "prog --apppassword <redacted>";
        QTest::newRow("joined value") << QStringList {"prog", "--password=x1"} << "prog --password=<redacted>";
        QTest::newRow("url password") << QStringList {"prog", "--overrideserverurl", "https://u:x1@h.invalid/"}
                                      << "prog --overrideserverurl https://u:%3Credacted%3E@h.invalid/";
        QTest::newRow("plain") << QStringList {"prog", "--logdebug"} << "prog --logdebug";
    }

    void argumentsAreRedacted()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(DebugArchive::redactedArguments(arguments), expected);
    }
};

// The application is started with a secret on its command line, as a user passing
// --apppassword would; Qt Test sees only its own arguments.
int main(int argc, char *argv[])
{
    std::vector<char *> args(argv, argv + argc);
    QByteArray option("--apppassword");
    QByteArray secret(plantedSecret);
    std::vector<char *> appArgs {argv[0], option.data(), secret.data()};
    int appArgc = int(appArgs.size());
    QApplication app(appArgc, appArgs.data());
    TestSettingsWindow test;
    return QTest::qExec(&test, int(args.size()), args.data());
}

#include "testsettingswindow.moc"
