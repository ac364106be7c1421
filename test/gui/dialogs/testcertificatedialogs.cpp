// The certificate dialogs: the "Untrusted Certificate" question with its text, the
// handler that asks it for an account (against the development server over https), and
// the client-certificate dialog with the bundle it collects.

#include "accounts/accountmanager.h"
#include "base/userprompt.h"
#include "tls/addcertificatedialog.h"
#include "tls/clientcertificatebundle.h"
#include "tls/sslapprovalscopes.h"
#include "tls/ssldialogerrorhandler.h"
#include "tls/sslerrordialog.h"

#include "account/account.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "networkjobs/simplenetworkjob.h"
#include "screenshot.h"
#include "testcredentials.h"
#include "utility.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

using namespace TBK;

namespace {

// Used as an aggregate, so the order cn, o, ou, c is part of how callers write it: {"x"} sets just
// the common name and {"x", "Org"} adds the organisation. Fields left out stay empty, and addNames
// then writes no entry for them.
struct Names
{
    QString cn {}, o {}, ou {}, c {};
};

// A certificate made for the case at hand: subject and issuer names, and the date it
// takes effect. Self-signed with a throw-away key (the signature does not matter here).
struct MadeCertificate
{
    // Parsed from PEM text, so it shares nothing with x509 and stays valid after this struct has
    // freed its OpenSSL objects.
    QSslCertificate certificate;
    QByteArray keyPem;
    // Owned here together with x509 and freed by the destructor. The struct is passed on by
    // unique_ptr, because a plain copy would free both pointers twice.
    EVP_PKEY *key = nullptr;
    X509 *x509 = nullptr;
    ~MadeCertificate()
    {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
};

// Writes straight into the name it is given. For a certificate under construction that is the
// certificate's own internal name object, so there is nothing to store back or to free.
void addNames(X509_NAME *name, const Names &names)
{
    const auto add = [name](const char *field, const QString &value) {
        // An empty value gives no entry at all rather than an entry with empty text. The
        // certificate text case relies on this to get a subject that really lacks an organisation,
        // unit and country.
        if (!value.isEmpty()) {
            const QByteArray utf8 = value.toUtf8();
            // The first -1 lets OpenSSL measure the zero-terminated UTF-8 text, the second appends
            // at the end, and the final 0 starts a new name component. The entries therefore end
            // up in the order of the calls below: C, O, OU, CN.
            X509_NAME_add_entry_by_txt(
                name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.constData()), -1, -1, 0);
        }
    };
    add("C", names.c);
    add("O", names.o);
    add("OU", names.ou);
    add("CN", names.cn);
}

// Each call generates a new key, so two certificates made with the same names and date are still
// unequal. A case that compares certificates has to make one and keep it. The issuer is mere text:
// the certificate is signed with its own key, whatever issuer name it carries.
std::unique_ptr<MadeCertificate> makeCertificate(const Names &subject, const Names &issuer, const QDateTime &notBefore)
{
    auto made = std::make_unique<MadeCertificate>();
    made->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    made->x509 = X509_new();
    X509 *cert = made->x509;
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    // The mask keeps the low 31 bits of the hash, so the serial number is not negative and fits a
    // long that has only 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(qHash(subject.cn) & 0x7fffffff));
    ASN1_TIME_set(X509_getm_notBefore(cert), time_t(notBefore.toSecsSinceEpoch()));
    // The end date follows from the start: the default start of 2020-01-01 gives 2050-01-01, and a
    // start at the end of 2015 gives the end of 2045. Certificates with an old start date are thus
    // still within their validity.
    ASN1_TIME_set(X509_getm_notAfter(cert), time_t(notBefore.addYears(30).toSecsSinceEpoch()));
    X509_set_pubkey(cert, made->key);
    addNames(X509_get_subject_name(cert), subject);
    addNames(X509_get_issuer_name(cert), issuer);
    // The signature covers the version, serial number, dates, key and names, so signing has to
    // come after all of them are set.
    X509_sign(cert, made->key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    // This yields a pointer into the BIO's own buffer, not a copy. The QByteArray below copies the
    // bytes, and the BIO may be freed only after that.
    const long length = BIO_get_mem_data(bio, &data);
    made->certificate = QSslCertificate(QByteArray(data, int(length)), QSsl::Pem);
    BIO_free(bio);
    return made;
}

QSslCertificate certificate(
    const QString &cn, const QDateTime &notBefore = QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC))
{
    // Subject and issuer differ in every field, so text taken from the wrong one would show. The
    // QSslCertificate is copied out before the temporary MadeCertificate is destroyed at the end
    // of the statement.
    return makeCertificate({cn, QStringLiteral("Org"), QStringLiteral("Unit"), QStringLiteral("DE")},
        {cn + QStringLiteral(" CA"), QStringLiteral("Issuer Org"), QStringLiteral("Issuer Unit"), QStringLiteral("FR")},
        notBefore)
        ->certificate;
}

AccountPtr accountFor(const QUrl &url)
{
    // The account is set up but not added to the AccountManager here. Every call makes a separate
    // one, so approvals given in one case do not reach another.
    auto account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
    return account;
}

// One GET through the account; the network error it ended with.
SimpleNetworkJob *startGet(const AccountPtr &account, QNetworkReply::NetworkError *error, bool *done)
{
    auto *job = account->sendRequest("GET", Utility::concatUrlPath(account->url(), QStringLiteral("status.php")));
    // The lambda writes through the caller's pointers when the job ends, so both variables have to
    // outlive the request. The job is the context object, which drops the connection if the job is
    // destroyed first.
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [error, done](QNetworkReply *reply) {
        *error = reply->error();
        *done = true;
    });
    return job;
}

QNetworkReply::NetworkError get(const AccountPtr &account)
{
    // Starts as an error, so a comparison with NoError can succeed only after the job has really
    // reported it.
    QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
    bool done = false;
    startGet(account, &error, &done);
    // Waits for the job's end signal, however long a loaded machine takes.
    QEventLoop loop;
    // The timer ends the inner loop every 100 ms so that the flag is looked at again. Returning
    // earlier would leave the job with pointers to dead locals. Certificate questions raised by
    // the request run inside this loop too, so a dialog runner is called from here.
    while (!done) {
        QTimer::singleShot(100, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return error;
}

// Answers a dialog as a user would: ticks the box (or not) and presses OK or Cancel.
int answer(SslErrorDialog *dialog, bool tick, bool ok)
{
    // A click toggles the box, so this expects a dialog whose box is still clear. OK is disabled
    // until the box is ticked and a disabled button ignores click(), so answer(dialog, false,
    // true) would leave the dialog undecided.
    if (tick)
        dialog->trustCheckBox()->click();
    dialog->buttonBox()->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
    return dialog->result();
}

} // namespace

// One https server serves the whole class, while accounts, certificates and dialog runners belong
// to the single case. Questions are answered by a runner installed through
// SslDialogErrorHandler::setDialogRunner, which gets the finished dialog and returns its result
// code in place of a user sitting in front of it.
class TestCertificateDialogs : public QObject
{
    Q_OBJECT

    GuiTest::World world;
    GuiTest::PromptRecorder prompts {QVariant()};
    // Not owned: it points at the server held by world and is set once in initTestCase. If the
    // server does not start, that function fails and Qt Test runs none of the cases, so they can
    // use the pointer unchecked.
    DevServer *_https = nullptr;

private slots:
    void initTestCase()
    {
        DevServerOptions options;
        options.https = true;
        QString error;
        QVERIFY2(world.startServer(&error, options), qPrintable(error));
        _https = world.server.get();
    }

    // Runs after every case and every data row. The runners capture locals of their test function
    // by reference, so one left installed would write to dead variables in the next case.
    void cleanup() { SslDialogErrorHandler::setDialogRunner({}); }

    // In these rows every named certificate comes with a self-signed error, except in a list of
    // exactly {"a", "a"}, where the test turns the second error into an expired one. An approval
    // in the second column covers the self-signed error only.
    void evaluateErrors_data()
    {
        QTest::addColumn<QStringList>("errorCerts"); // certificate names; "" for an error without one
        QTest::addColumn<QStringList>("approved"); // names approved before for this host
        QTest::addColumn<bool>("noQuestion");
        QTest::addColumn<QStringList>("toApprove");
        QTest::addColumn<int>("rules"); // <hr/> in the text
        QTest::addColumn<bool>("additional");

        QTest::newRow("all approved") << QStringList {"a", "b"} << QStringList {"a", "b"} << true << QStringList {} << 0
                                      << false;
        QTest::newRow("no errors") << QStringList {} << QStringList {} << true << QStringList {} << 0 << false;
        QTest::newRow("two errors, one certificate")
            << QStringList {"a", "a"} << QStringList {} << false << QStringList {"a"} << 0 << false;
        // Three errors, two certificates: b, a, b has to come out as b, a, with each certificate
        // listed at its first error. The two blocks bring two rules into the text, where a single
        // certificate brings none.
        QTest::newRow("two certificates, first-error order")
            << QStringList {"b", "a", "b"} << QStringList {} << false << QStringList {"b", "a"} << 2 << false;
        // The approval of "a" settles the first error, but the second has no certificate that
        // could be approved. The dialog still has to ask, with nothing to approve and the error
        // listed under the additional ones.
        QTest::newRow("error without certificate asks")
            << QStringList {"a", ""} << QStringList {"a"} << false << QStringList {} << 0 << true;
        // Approval is tied to the kind of error: "a" was accepted as self-signed, so its expiry is
        // a new question and "a" is up for approval again.
        QTest::newRow("approved, then expired")
            << QStringList {"a", "a"} << QStringList {"a"} << false << QStringList {"a"} << 0 << false;
        QTest::newRow("one approved, one not")
            << QStringList {"a", "b"} << QStringList {"a"} << false << QStringList {"b"} << 0 << false;
    }

    void evaluateErrors()
    {
        QFETCH(QStringList, errorCerts);
        QFETCH(QStringList, approved);
        QFETCH(bool, noQuestion);
        QFETCH(QStringList, toApprove);
        QFETCH(int, rules);
        QFETCH(bool, additional);

        // Made once per row and looked up by name afterwards. Calling certificate("a") again would
        // give a different key, and neither the approvals nor the expected list would match.
        QHash<QString, QSslCertificate> certs;
        for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")})
            certs.insert(name, certificate(name));
        auto account = accountFor(QUrl(QStringLiteral("https://cloud.example.org/")));
        for (const QString &name : approved)
            SslApprovalScopes::add(
                *account, certs.value(name), QStringLiteral("cloud.example.org"), {QSslError::SelfSignedCertificate});
        QList<QSslError> errors;
        for (const QString &name : errorCerts) {
            // An empty name stands for an error that carries no certificate.
            errors.append(name.isEmpty() ? QSslError(QSslError::CertificateRevoked)
                                         : QSslError(QSslError::SelfSignedCertificate, certs.value(name)));
        }
        if (errorCerts == QStringList {"a", "a"})
            errors[1] = QSslError(QSslError::CertificateExpired, certs.value("a"));

        SslErrorDialog dialog(account);
        QCOMPARE(dialog.evaluateErrors(errors), noQuestion);
        QList<QSslCertificate> expected;
        for (const QString &name : toApprove)
            expected.append(certs.value(name));
        // Compared as lists, so the order is checked along with the content.
        QCOMPARE(dialog.certificatesToApprove(), expected);
        // With nothing to ask, the text of the dialog is of no interest; the checks below apply
        // only to rows that lead to a question.
        if (noQuestion)
            return;
        // The rules are counted in the HTML because they are markup that the plain text does not
        // show as tags. The wording is checked in the plain text, where formatting cannot split a
        // phrase.
        const QString html = dialog.errorsBrowser()->toHtml();
        const QString source = dialog.errorsBrowser()->document()->toPlainText();
        QVERIFY2(source.contains(QStringLiteral("Cannot connect securely to cloud.example.org:")), qPrintable(source));
        QCOMPARE(source.contains(QStringLiteral("Additional errors:")), additional);
        if (additional)
            QVERIFY(source.contains(QSslError(QSslError::CertificateRevoked).errorString()));
        // Both errors about one certificate show in its block, the certificate once.
        if (errorCerts == QStringList {"a", "a"}) {
            QVERIFY(source.contains(QSslError(QSslError::SelfSignedCertificate).errorString()));
            QVERIFY(source.contains(QSslError(QSslError::CertificateExpired).errorString()));
            QCOMPARE(source.count(QStringLiteral("with Certificate a")), 1);
        }
        QCOMPARE(html.count(QStringLiteral("<hr")), rules);
    }

    void certificateText_data()
    {
        QTest::addColumn<QDateTime>("notBefore");
        QTest::addColumn<bool>("sha1");
        // The two rows are one second apart, on either side of the turn of the year, so they pin
        // the exact moment from which the SHA1 fingerprint is left out.
        QTest::newRow("before 2016") << QDateTime(QDate(2015, 12, 31), QTime(23, 59, 59), Qt::UTC) << true;
        QTest::newRow("from 2016") << QDateTime(QDate(2016, 1, 1), QTime(0, 0, 0), Qt::UTC) << false;
    }

    void certificateText()
    {
        QFETCH(QDateTime, notBefore);
        QFETCH(bool, sha1);
        // A subject with markup in its name and no organisation, unit or country; an
        // issuer without them either.
        const auto made =
            makeCertificate({QStringLiteral("<b>evil</b> & co")}, {QStringLiteral("Issuer & <i>")}, notBefore);
        const QSslCertificate cert = made->certificate;
        SslErrorDialog dialog(accountFor(QUrl(QStringLiteral("https://cloud.example.org/"))));
        QVERIFY(!dialog.evaluateErrors({QSslError(QSslError::SelfSignedCertificate, cert)}));
        // Plain text has the markup removed and entities resolved. A name inserted without
        // escaping would lose its tags here and read "evil & co", so finding "<b>evil</b> & co"
        // proves that it was escaped.
        const QString text = dialog.errorsBrowser()->document()->toPlainText();
        // Escaped names show as written, with their angle brackets, and make no markup.
        QVERIFY2(text.contains(QStringLiteral("with Certificate <b>evil</b> & co")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Issuer: Issuer & <i>")));
        QCOMPARE(text.count(QStringLiteral("<not specified>")), 3);
        QVERIFY(text.contains(QStringLiteral("Organization: <not specified>")));
        QVERIFY(text.contains(QStringLiteral("Country: \n")) || text.contains(QStringLiteral("Country: ")));
        // The expected value goes through the program's own formatting helper, so this checks that
        // the right digest is shown, not how its digits are grouped.
        const QString sha256 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha256).toHex());
        QVERIFY(text.contains(QStringLiteral("Fingerprint (SHA-256): ") + sha256));
        QVERIFY(text.contains(QStringLiteral("Fingerprint (SHA-512): ")));
        QCOMPARE(text.contains(QStringLiteral("Fingerprint (SHA1): ")), sha1);
        QVERIFY(text.contains(QStringLiteral("Effective Date: ") + cert.effectiveDate().toString(Qt::TextDate)));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Untrusted Certificate"));
    }

    void dialogDecidesByItsBox_data()
    {
        // Words separated by spaces, carried out in turn by the runner below: tick, ok and cancel
        // press the matching control, and any other word rejects the dialog directly.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("tick and OK") << "tick ok" << true;
        QTest::newRow("Cancel") << "tick cancel" << false;
        QTest::newRow("untick again") << "tick tick ok" << false;
        QTest::newRow("close") << "tick close" << false;
    }

    void dialogDecidesByItsBox()
    {
        QFETCH(QString, steps);
        QFETCH(bool, trusted);
        const QSslCertificate first = certificate(QStringLiteral("first"));
        const QSslCertificate second = certificate(QStringLiteral("second"));
        auto account = accountFor(QUrl(QStringLiteral("https://cloud.example.org/")));
        int asked = 0;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            ++asked;
            auto *ok = dialog->buttonBox()->button(QDialogButtonBox::Ok);
            // QVERIFY leaves the enclosing function with a plain return, which does not compile in
            // a runner that returns an int. The small void lambda takes that return; a failure is
            // still recorded and the steps go on.
            [&] { QVERIFY(!ok->isEnabled()); }();
            for (const QString &step : steps.split(QLatin1Char(' '))) {
                if (step == QLatin1String("tick"))
                    dialog->trustCheckBox()->click();
                else if (step == QLatin1String("ok"))
                    ok->click();
                else if (step == QLatin1String("cancel"))
                    dialog->buttonBox()->button(QDialogButtonBox::Cancel)->click();
                else
                    dialog->done(QDialog::Rejected);
            }
            // A disabled OK does nothing: the dialog is still open then.
            if (dialog->isVisible() || dialog->result() != QDialog::Accepted)
                dialog->done(QDialog::Rejected);
            // For "tick tick ok" the second tick clears the box and disables OK again, so the
            // click is ignored and the result is still Rejected.
            return dialog->result();
        });
        SslDialogErrorHandler handler;
        QList<QSslCertificate> out;
        const bool answer = handler.handleErrors(
            {QSslError(QSslError::SelfSignedCertificate, second), QSslError(QSslError::SelfSignedCertificate, first),
                QSslError(QSslError::HostNameMismatch, second)},
            QSslConfiguration(), &out, account);
        QCOMPARE(asked, 1);
        QCOMPARE(answer, trusted);
        // The errors name second, first, second, so approval has to return two certificates in the
        // order of their first error. A refusal returns none.
        const QList<QSslCertificate> expectedOut =
            trusted ? QList<QSslCertificate> {second, first} : QList<QSslCertificate> {};
        QCOMPARE(out, expectedOut);
        // Without an out-list nothing is asked.
        QVERIFY(!handler.handleErrors(
            {QSslError(QSslError::SelfSignedCertificate, first)}, QSslConfiguration(), nullptr, account));
        // Still the one question from before: the call without a list was refused without reaching
        // the runner.
        QCOMPARE(asked, 1);
    }

    // Against the development server over https: OK approves, the approval covers this
    // host and these errors only, Cancel refuses.
    void untrustedServer()
    {
        auto account = accountFor(_https->url());
        QList<QStringList> shown;
        // Captured by reference, so changing it later in the case changes how the installed runner
        // answers.
        bool approve = true;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            // Host and text are copied before the dialog is answered, so the checks do not depend
            // on the dialog still existing after the request.
            shown.append({dialog->host(), dialog->errorsBrowser()->document()->toPlainText()});
            return answer(dialog, approve, approve);
        });
        const QSslCertificate serverCert = QSslCertificate(_https->certificatePem(), QSsl::Pem);

        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first(), QStringLiteral("127.0.0.1"));
        QVERIFY(shown.first().last().contains(QStringLiteral("with Certificate 127.0.0.1")));
        QCOMPARE(account->approvedCerts(), QList<QSslCertificate> {serverCert});

        // Approved: a new connection passes without asking.
        account->resetNetworkAccessManager();
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(shown.size(), 1);

        // The same certificate for another name of the server asks again.
        QUrl other = _https->url();
        other.setHost(QStringLiteral("localhost"));
        account->setUrl(other);
        account->resetNetworkAccessManager();
        approve = false;
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.last().first(), QStringLiteral("localhost"));
        // Refused: it fails without asking until the refusals are reset.
        account->resetNetworkAccessManager();
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(shown.size(), 2);
        // Refusing localhost takes nothing away from the approval given for 127.0.0.1.
        QCOMPARE(account->approvedCerts(), QList<QSslCertificate> {serverCert});

        // The approval survives a save and a load of the account, with its scope.
        const QStringList scopes = SslApprovalScopes::entries(*account);
        QCOMPARE(scopes.size(), 1);
        QVERIFY2(scopes.first().contains(QStringLiteral(" 127.0.0.1 ")), qPrintable(scopes.first()));
    }

    // A certificate approved by an earlier version (no scope kept) is asked about once
    // more; the account's list keeps it once and the new scope is saved.
    void approvedWithoutScope()
    {
        auto account = accountFor(QUrl(QStringLiteral("https://cloud.example.org/")));
        const QSslCertificate cert = certificate(QStringLiteral("old"));
        // Puts the certificate in the account's list without going through SslApprovalScopes,
        // which gives exactly the state of an approval that has no scope.
        account->setApprovedCerts({cert});
        int asked = 0;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            ++asked;
            return answer(dialog, true, true);
        });
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        SslDialogErrorHandler handler;
        QList<QSslCertificate> out;
        const QList<QSslError> errors {QSslError(QSslError::SelfSignedCertificate, cert)};
        QVERIFY(handler.handleErrors(errors, QSslConfiguration(), &out, account));
        QCOMPARE(asked, 1);
        // The approval succeeds but hands back nothing new, because the certificate is already in
        // the account's list and would otherwise be added a second time.
        QVERIFY(out.isEmpty());
        QCOMPARE(saved.count(), 1);
        QVERIFY(handler.handleErrors(errors, QSslConfiguration(), &out, account));
        // The second call with the same errors is settled by the scope stored during the first, so
        // the runner is not called again.
        QCOMPARE(asked, 1);
    }

    // Scopes from a settings file are outside input: only well-formed entries count.
    void scopesFromSettings()
    {
        auto account = accountFor(QUrl(QStringLiteral("https://cloud.example.org/")));
        const QSslCertificate cert = certificate(QStringLiteral("a"));
        const QString digest = QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
        // An entry is the SHA-256 digest in hex, the host and the error number, separated by
        // spaces; 9 is QSslError::SelfSignedCertificate. Only the first of the four has that form:
        // the others are a single word, a host with a space in it, and 40000 characters without
        // any separator.
        SslApprovalScopes::setEntries(*account,
            {digest + QStringLiteral(" cloud.example.org 9"), QStringLiteral("garbage"),
                digest + QStringLiteral(" other host 9"), QString(40000, QLatin1Char('x'))});
        QCOMPARE(SslApprovalScopes::entries(*account).size(), 1);
        QVERIFY(SslApprovalScopes::covers(
            *account, cert, QStringLiteral("cloud.example.org"), QSslError::SelfSignedCertificate));
        // The one entry that counts is matched on error and host alike: another error for the same
        // host is not covered, nor is the same error for another host.
        QVERIFY(!SslApprovalScopes::covers(
            *account, cert, QStringLiteral("cloud.example.org"), QSslError::CertificateExpired));
        QVERIFY(!SslApprovalScopes::covers(
            *account, cert, QStringLiteral("other.example.org"), QSslError::SelfSignedCertificate));
    }

    // Requests of one account failing while its dialog is open go by what the user
    // answers there: no second dialog for the same question.
    void parallelFailuresAskOnce_data()
    {
        QTest::addColumn<bool>("approve");
        QTest::newRow("approved") << true;
        QTest::newRow("refused") << false;
    }

    void parallelFailuresAskOnce()
    {
        QFETCH(bool, approve);
        auto account = accountFor(QUrl(QStringLiteral("https://cloud.example.org/")));
        const QList<QSslError> errors {QSslError(QSslError::SelfSignedCertificate, certificate(QStringLiteral("a")))};
        SslDialogErrorHandler handler;
        int asked = 0;
        // Starts as the opposite of the expected answer, so the check at the end fails if the
        // second call never ran.
        bool secondAnswer = !approve;
        QList<QSslCertificate> secondOut;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            ++asked;
            // Not reached when the handler works. If a second dialog did open, answering it at
            // once lets the case end and fail on the count instead of hanging.
            if (asked > 1)
                return answer(dialog, true, true);
            // The second failure arrives while this dialog is open (as the account calls
            // the handler, inside this dialog's event loop); once it waits, the user
            // answers here.
            const auto waiting = connect(SslDialogErrorHandler::queueNotifier(), &SslDialogQueueNotifier::waiting,
                dialog, [dialog, approve] { answer(dialog, approve, approve); });
            // Fires once the loop below runs. The second handleErrors call then sits on top of
            // that loop, so it has to return before this runner can: it must take its answer from
            // the dialog closing, not from the first call returning. The connection above has to
            // exist by then, or the waiting signal would be missed and nobody would answer.
            QTimer::singleShot(0, dialog,
                [&] { secondAnswer = handler.handleErrors(errors, QSslConfiguration(), &secondOut, account); });
            QEventLoop loop;
            connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
            loop.exec();
            // The notifier is shared and outlives this dialog; without this, a later waiting call
            // could press the buttons of a dialog that is already answered.
            disconnect(waiting);
            return dialog->result();
        });
        QList<QSslCertificate> out;
        QCOMPARE(handler.handleErrors(errors, QSslConfiguration(), &out, account), approve);
        QCOMPARE(asked, 1);
        QCOMPARE(secondAnswer, approve);
        // The queued call gets the verdict but no certificates of its own, whether the user
        // approved or refused.
        QVERIFY(secondOut.isEmpty());
    }

    // Two accounts of one server fail at once over https: their dialogs come one after
    // the other, never two at a time.
    void parallelAccountsOneDialogAtATime()
    {
        auto first = accountFor(_https->url());
        auto second = accountFor(_https->url());
        int asked = 0;
        int open = 0;
        int mostOpen = 0;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            ++asked;
            // Counts this dialog as open and keeps the highest count seen; the finished signal
            // takes it off again. Two dialogs overlapping at any moment would leave mostOpen at 2.
            mostOpen = qMax(mostOpen, ++open);
            connect(dialog, &QDialog::finished, dialog, [&open] { --open; });
            if (asked > 1)
                return answer(dialog, true, true);
            // The first dialog stays open until the other account's failure is queued behind it,
            // which guarantees the overlap. Answering at once could let the two requests pass one
            // after the other and prove nothing.
            const auto waiting = connect(SslDialogErrorHandler::queueNotifier(), &SslDialogQueueNotifier::waiting,
                dialog, [dialog] { answer(dialog, true, true); });
            QEventLoop loop;
            connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
            loop.exec();
            disconnect(waiting);
            return dialog->result();
        });
        QNetworkReply::NetworkError firstError = QNetworkReply::UnknownNetworkError;
        QNetworkReply::NetworkError secondError = QNetworkReply::UnknownNetworkError;
        bool firstDone = false;
        bool secondDone = false;
        startGet(first, &firstError, &firstDone);
        startGet(second, &secondError, &secondDone);
        // Both handshakes, and the dialogs they raise, run inside the event processing of this
        // wait.
        QTRY_VERIFY_WITH_TIMEOUT(firstDone && secondDone, 120000);
        // Two questions for one server and one certificate: approval belongs to an account, so the
        // answer given for the first does not settle the second.
        QCOMPARE(asked, 2);
        QCOMPARE(mostOpen, 1);
        QCOMPARE(firstError, QNetworkReply::NoError);
        QCOMPARE(secondError, QNetworkReply::NoError);
    }

    // The entry point of the account wizard: host, chain and errors in, a verdict out.
    void askForHost()
    {
        const QSslCertificate cert = certificate(QStringLiteral("wizard"));
        QString shownHost;
        SslDialogErrorHandler::setDialogRunner([&](SslErrorDialog *dialog) {
            shownHost = dialog->host();
            return answer(dialog, true, true);
        });
        QList<QSslCertificate> approved;
        // The error is passed without a certificate, so the one that comes back as approved must
        // have been taken from the chain.
        QVERIFY(SslDialogErrorHandler::askForHost(
            QStringLiteral("new.example.org"), {cert}, {QSslError(QSslError::SelfSignedCertificate)}, &approved));
        QCOMPARE(shownHost, QStringLiteral("new.example.org"));
        QCOMPARE(approved, QList<QSslCertificate> {cert});
    }

    void clientCertificateDialog()
    {
        AddCertificateDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("SSL client certificate authentication"));
        QCOMPARE(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
        QVERIFY(dialog.errorLabel()->text().isEmpty());

        // Browsing and cancelling the file dialog empties the path.
        dialog.pathEdit()->setText(QStringLiteral("/somewhere/old.p12"));
        // An empty answer from the recorder stands for a file dialog that was cancelled.
        prompts.answer(QVariant());
        dialog.browseButton()->click();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().filter, QStringLiteral("Certificate files (*.p12 *.pfx)"));
        // Polled rather than checked once, so the answer may also arrive after click() has
        // returned.
        QTRY_VERIFY(dialog.certificatePath().isEmpty());

        dialog.showErrorMessage(QStringLiteral("Wrong"));
        dialog.pathEdit()->setText(QStringLiteral("a.p12"));
        dialog.passwordEdit()->setText(QStringLiteral("pw"));
        // An empty message clears the error and leaves the path alone, while reinit() below
        // empties error, path and password together.
        dialog.showErrorMessage(QString());
        QVERIFY(dialog.errorLabel()->text().isEmpty());
        QCOMPARE(dialog.certificatePath(), QStringLiteral("a.p12"));
        dialog.showErrorMessage(QStringLiteral("Wrong"));
        dialog.reinit();
        QVERIFY(dialog.errorLabel()->text().isEmpty());
        QVERIFY(dialog.certificatePath().isEmpty());
        QVERIFY(dialog.certificatePassword().isEmpty());
    }

    void clientCertificateBundle_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("loads");
        QTest::newRow("right password") << "s3cret" << true;
        QTest::newRow("wrong password") << "wrong" << false;
        QTest::newRow("empty password") << "" << false;
    }

    void clientCertificateBundle()
    {
        QFETCH(QString, password);
        QFETCH(bool, loads);
        QTemporaryDir dir;
        // Valid since yesterday, so a clock that differs slightly cannot make it look not yet
        // valid.
        const auto made = makeCertificate(
            {QStringLiteral("client")}, {QStringLiteral("client")}, QDateTime::currentDateTimeUtc().addDays(-1));
        // The bundle does not take over the key or the certificate; made still owns and frees
        // both. The zeros choose OpenSSL's default algorithms and iteration counts.
        PKCS12 *p12 = PKCS12_create("s3cret", "client", made->key, made->x509, nullptr, 0, 0, 0, 0, 0);
        QVERIFY(p12);
        unsigned char *der = nullptr;
        // With der null, OpenSSL allocates the output buffer itself, and it has to be released
        // with OPENSSL_free. The bytes do not depend on p12, which can be freed right away.
        const int length = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        QVERIFY(length > 0);
        const QString path = dir.filePath(QStringLiteral("client.p12"));
        {
            // The inner block closes the file, so all bytes are written out before the bundle is
            // loaded from it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char *>(der), length);
        }
        OPENSSL_free(der);

        // As the server address page does: read the dialog, load, show the error.
        AddCertificateDialog dialog;
        dialog.pathEdit()->setText(path);
        dialog.passwordEdit()->setText(password);
        ClientCertificateBundle bundle;
        QString error;
        const bool ok = ClientCertificateBundle::load(
            dialog.certificatePath(), dialog.certificatePassword().toLocal8Bit(), &bundle, &error);
        QCOMPARE(ok, loads);
        if (ok) {
            QCOMPARE(bundle.certificate, made->certificate);
            QVERIFY(!bundle.key.isNull());
            dialog.reinit();
        } else {
            dialog.showErrorMessage(error);
            QCOMPARE(dialog.errorLabel()->text(), QStringLiteral("Could not load certificate. Maybe wrong password?"));
            QCOMPARE(dialog.certificatePath(), path); // kept for another try
        }
    }

    // Whatever keeps a file from opening as a bundle, the dialog says the same.
    void clientCertificateBundleRefusesNonBundles_data()
    {
        // A size of -1 means that no file is written: the path is then missing, empty or a folder.
        // From 0 upwards a file of that many bytes is created, up to 4194304 in the last row.
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("size");
        QTest::newRow("missing") << "missing.p12" << qint64(-1);
        QTest::newRow("no path") << QString() << qint64(-1);
        QTest::newRow("a folder") << "folder.p12" << qint64(-1);
        QTest::newRow("empty") << "empty.p12" << qint64(0);
        QTest::newRow("far too large") << "big.p12" << qint64(4 * 1024 * 1024);
    }

    void clientCertificateBundleRefusesNonBundles()
    {
        QFETCH(QString, name);
        QFETCH(qint64, size);
        QTemporaryDir dir;
        // An empty name has to stay an empty path. Passed through filePath() it would become the
        // temporary folder itself, which is another row's case.
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        if (name == QLatin1String("folder.p12"))
            QVERIFY(QDir().mkpath(path));
        if (size >= 0) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        QString error;
        // No bundle is passed to receive the result, so load has to refuse each of these before it
        // writes one.
        QVERIFY(!ClientCertificateBundle::load(path, QByteArray(), nullptr, &error));
        QCOMPARE(error, QStringLiteral("Could not load certificate. Maybe wrong password?"));
    }

    void screenshots()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("screenshots are taken under Xvfb by testcertificatedialogs_screenshots");
        {
            SslErrorDialog dialog(accountFor(_https->url()));
            // Fills in the text and must come before show(); a new dialog has no errors to display
            // yet.
            dialog.evaluateErrors(
                {QSslError(QSslError::SelfSignedCertificate, QSslCertificate(_https->certificatePem(), QSsl::Pem))});
            dialog.show();
            // The picture is taken once the window system has shown the window; before that there
            // may be nothing drawn to capture.
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("dialog-untrusted-certificate")));
        }
        {
            AddCertificateDialog dialog;
            dialog.pathEdit()->setText(QStringLiteral("/home/alice/client.p12"));
            dialog.passwordEdit()->setText(QStringLiteral("secret"));
            dialog.showErrorMessage(QStringLiteral("Could not load certificate. Maybe wrong password?"));
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(GuiTest::saveScreenshot(&dialog, QStringLiteral("dialog-client-certificate")));
        }
    }
};

QTEST_MAIN(TestCertificateDialogs)
#include "testcertificatedialogs.moc"
