/*
 * Drives four small widgets directly and reads back what they display, with events and signals
 * sent by hand in place of user actions. Both lock-button tests get their connected account from
 * one factory, then emit the menu's aboutToShow before each look at its entries, because that
 * signal is what rebuilds them. Free helper functions reduce menus and rendered pixels to plain
 * values that can be compared. The folder dialog test works in a temporary directory and records
 * prompts, so a refused name can be checked both on disk and by the message it raised.
 */
#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/qprogressindicator.h"
#include "base/userprompt.h"
#include "devservercert.h"
#include "guitestfixture.h"
#include "settings/elidedlabel.h"
#include "settings/foldercreationdialog.h"
#include "settings/sslbutton.h"
#include "testcredentials.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidgetAction>

using namespace TBK;

namespace {
// Separators and widget actions count too, with whatever text they carry, so positions and sizes
// here match those of menu->actions().
QStringList entryTexts(QMenu *menu)
{
    QStringList texts;
    for (auto *action : menu->actions()) {
        texts << action->text();
    }
    return texts;
}

// Expects the first entry to be a QWidgetAction whose default widget is a QLabel. An empty menu or
// another kind of entry gives an empty string, which a negative contains() check would accept, so
// callers need a positive check as well. The menu itself must not be null.
QString detailsOf(QMenu *certificateMenu)
{
    const auto actions = certificateMenu->actions();
    auto *action = actions.isEmpty() ? nullptr : qobject_cast<QWidgetAction *>(actions.first());
    auto *label = action ? qobject_cast<QLabel *>(action->defaultWidget()) : nullptr;
    return label ? label->text() : QString();
}

bool paintsSomething(QWidget *widget)
{
    QImage image(widget->size(), QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels; without this fill, leftover alpha values could count
    // as painting.
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out DrawWindowBackground, which could fill the image with the
    // palette colour and make an idle widget look painted.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) {
                return true;
            }
        }
    }
    return false;
}
} // namespace

/// The settings window's small widgets: the connection's lock button and its menu, the
/// busy spinner, the eliding label and the new-folder dialog.
class TestSmallWidgets : public QObject
{
    Q_OBJECT

    static AccountStatePtr connectedAccount(const QString &url)
    {
        auto account = Account::create();
        account->setUrl(QUrl(url));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        account->setServerVersion(QStringLiteral("28.0.1"));
        AccountStatePtr state(new AccountState(account));
        // Set by hand, so the tests need not wait for a real connection.
        state->setState(AccountState::Connected);
        return state;
    }

private slots:
    void sslButtonForPlainHttp()
    {
        auto state = connectedAccount(QStringLiteral("http://127.0.0.1:9/"));
        SslButton button;
        button.showAccountState(state.data());
        QVERIFY(!button.isHidden());
        QVERIFY(button.toolTip().contains(QLatin1String("NOT secure")));
        // Stands in for opening the menu. The entries are there as soon as emit returns, so no
        // popup or event loop is needed.
        emit button.menu()->aboutToShow();
        const QStringList texts = entryTexts(button.menu());
        QCOMPARE(texts.first(), QStringLiteral("Server version: 28.0.1"));
        QCOMPARE(texts.last(), QStringLiteral("The connection is not secure"));
        // First and last entries are fixed above, which leaves room for at most one more between
        // them.
        QVERIFY(texts.size() <= 3);

        // Opened twice, the menu is built anew, not appended to.
        emit button.menu()->aboutToShow();
        QCOMPARE(entryTexts(button.menu()), texts);

        // A disconnected account hides the button; a vanished one leaves the menu empty.
        state->setState(AccountState::Disconnected);
        button.showAccountState(state.data());
        QVERIFY(button.isHidden());
        // The button was handed only the raw pointer and is not told of this reset, so the menu
        // has to notice by itself that the state is gone.
        state.reset();
        emit button.menu()->aboutToShow();
        QVERIFY(button.menu()->actions().isEmpty());
    }

    void sslButtonShowsTheChain()
    {
        QByteArray certPem;
        QByteArray keyPem;
        QString error;
        QVERIFY2(makeSelfSignedCertificate(&certPem, &keyPem, &error), qPrintable(error));
        const QSslCertificate certificate(certPem, QSsl::Pem);
        QVERIFY(!certificate.isNull());
        // A subject can hold several common names; subjectInfo returns them as a list, joined here
        // to match the single menu text.
        const QString name = certificate.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(';'));

        auto state = connectedAccount(QStringLiteral("https://127.0.0.1:9/"));
        const auto account = state->account();
        SslButton button;
        button.showAccountState(state.data());

        // Without a stored chain: version, cipher line and the ticket note only.
        emit button.menu()->aboutToShow();
        QCOMPARE(button.menu()->actions().size(), 3);
        QCOMPARE(entryTexts(button.menu()).last(), QStringLiteral("No support for SSL session tickets/identifiers"));

        // Filling the chain and the ticket directly replaces a TLS handshake. The button is not
        // updated, as the next aboutToShow reads the account afresh.
        account->_peerCertificateChain = {certificate};
        account->_sessionTicket = "ticket";
        emit button.menu()->aboutToShow();
        QStringList texts = entryTexts(button.menu());
        QVERIFY(!texts.contains(QStringLiteral("No support for SSL session tickets/identifiers")));
        QCOMPARE(texts.at(texts.size() - 2), QStringLiteral("Certificate information:"));
        QCOMPARE(texts.last(), QStringLiteral("%1 (self-signed)").arg(name));
        QMenu *certificateMenu = button.menu()->actions().last()->menu();
        QVERIFY(certificateMenu);
        QString details = detailsOf(certificateMenu);
        // Also proves that the details are not empty, without which the two negative checks below
        // would pass for nothing.
        QVERIFY(details.contains(QLatin1String("SHA-256:")));
        QVERIFY(!details.contains(QLatin1String("manually approved")));
        // Rows without a value are left out.
        QVERIFY(!details.contains(QLatin1String("Country:")));

        account->addApprovedCerts({certificate});
        emit button.menu()->aboutToShow();
        // The submenu is fetched again because the rebuild replaces the entries, so the earlier
        // certificateMenu pointer must not be reused.
        details = detailsOf(button.menu()->actions().last()->menu());
        QVERIFY(details.contains(QLatin1String("manually approved")));
    }

    void spinner()
    {
        QProgressIndicator spinner;
        spinner.resize(16, 16);
        QCOMPARE(spinner.sizeHint(), QSize(20, 20));
        QCOMPARE(spinner.heightForWidth(33), 33);
        // Never started and not shown when stopped: nothing is drawn.
        QVERIFY(!paintsSomething(&spinner));
        spinner.setDisplayedWhenStopped(true);
        QVERIFY(paintsSomething(&spinner));

        // A new delay does not start a stopped spinner.
        spinner.setAnimationDelay(1000);
        QVERIFY(!spinner.isAnimated());
        QCOMPARE(spinner.animationDelay(), 1000);

        spinner.startAnimation();
        QVERIFY(spinner.isAnimated());
        // Ticks are delivered by hand instead of waiting out the 1000 ms delay. Running timers
        // have ids above 0, so the step to 30 degrees shows that the id is not compared.
        QTimerEvent tick(0);
        QCoreApplication::sendEvent(&spinner, &tick);
        QCOMPARE(spinner.angle(), 30);
        // Starting a running spinner only turns it back.
        spinner.startAnimation();
        QVERIFY(spinner.isAnimated());
        QCOMPARE(spinner.angle(), 0);
        // Twelve steps of 30 degrees make 360, which must wrap to 0.
        for (int i = 0; i < 12; ++i) {
            QCoreApplication::sendEvent(&spinner, &tick);
        }
        QCOMPARE(spinner.angle(), 0);
        spinner.stopAnimation();
        QVERIFY(!spinner.isAnimated());
    }

    void elidedLabel()
    {
        const QString text = QStringLiteral("/home/alice/a rather long path/to the synced folder/of the account");
        ElidedLabel label;
        label.setElideMode(Qt::ElideMiddle);
        label.resize(80, 20);
        label.show();
        // Set after the label got its size: the whole text until the next resize.
        label.setText(text);
        // The qualified call reads what the base label really displays, while label.text() returns
        // the full text even when it is elided.
        QCOMPARE(label.QLabel::text(), text);
        QCOMPARE(label.text(), text);

        QResizeEvent narrower(QSize(70, 20), label.size());
        QCoreApplication::sendEvent(&label, &narrower);
        const QString shown = label.QLabel::text();
        QVERIFY(shown.contains(QChar(0x2026)));
        // Eliding in the middle keeps the start of the path; eliding on the left would lose it.
        QVERIFY(shown.startsWith(QLatin1String("/h")));
        QCOMPARE(label.text(), text);

        label.setElideMode(Qt::ElideNone);
        QResizeEvent again(QSize(60, 20), QSize(70, 20));
        QCoreApplication::sendEvent(&label, &again);
        QCOMPARE(label.QLabel::text(), text);
    }

    void folderCreationDialog()
    {
        QTemporaryDir dir;
        // Occupies the default name, so the dialog has to propose the one with "(2)".
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("New folder")));
        GuiTest::PromptRecorder prompts;

        {
            // A free name is proposed; an existing one keeps the dialog open.
            FolderCreationDialog dialog(dir.path());
            auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
            auto *errorLabel = dialog.findChild<QLabel *>(QStringLiteral("labelErrorMessage"));
            QVERIFY(edit && errorLabel);
            QCOMPARE(edit->text(), QStringLiteral("New folder (2)"));
            QCOMPARE(edit->selectedText(), edit->text());
            QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
            // isVisible() is true only when the parents are visible too, so the error label can't
            // be checked before the dialog is shown.
            dialog.show();
            edit->setText(QStringLiteral("New folder"));
            QVERIFY(errorLabel->isVisible());
            dialog.accept();
            QVERIFY(created.isEmpty());
            QVERIFY(dialog.isVisible());

            edit->setText(QStringLiteral("Reports"));
            QVERIFY(!errorLabel->isVisible());
            dialog.accept();
            QCOMPARE(created.size(), 1);
            QCOMPARE(created.first().first().toString(), dir.path() + QStringLiteral("/Reports"));
            QVERIFY(QFileInfo(dir.path() + QStringLiteral("/Reports")).isDir());
            QVERIFY(prompts.isEmpty());
        }

        // A typed path never reaches outside the destination.
        for (const QString &name : {QStringLiteral("../Escaped"), QStringLiteral("a/b"), QStringLiteral("..")}) {
            prompts.clear();
            // From this subfolder, "../Escaped" would land in the temporary directory, where it
            // can be detected and is removed with it. The later rounds find the folder already
            // there, so the result of mkdir is ignored.
            QDir(dir.path()).mkdir(QStringLiteral("inner"));
            FolderCreationDialog dialog(dir.path() + QStringLiteral("/inner"));
            QSignalSpy created(&dialog, &FolderCreationDialog::folderCreated);
            dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"))->setText(name);
            dialog.accept();
            QVERIFY2(created.isEmpty(), qPrintable(name));
            QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/Escaped")));
            QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/inner/a")));
            // ".." names a folder that already exists, so the number of prompts is left open for
            // it; the other two names must each raise exactly one critical prompt.
            if (name != QLatin1String("..")) {
                QCOMPARE(prompts.size(), 1);
                QCOMPARE(prompts.first().kind, UserPrompt::Kind::Critical);
            }
        }
    }
};

// Creates the QApplication that widgets need, then runs the private slots as tests.
QTEST_MAIN(TestSmallWidgets)
#include "testsmallwidgets.moc"
