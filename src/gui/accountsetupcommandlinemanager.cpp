/*
 * Collects account parameters one option at a time in a single shared object and starts the set-up
 * job from them. A caller walks its arguments and passes them to parseCommandlineOption(), which
 * stores the value and moves the iterator onto it; setupAccountFromCommandLine() then builds the
 * job if user id, app password and server URL will do. It clears the stored values either way, so
 * a further attempt has to parse its options again.
 */
#include "accountsetupcommandlinemanager.h"

#include <QFile>
#include <QLoggingCategory>

#include <cstdio>

Q_LOGGING_CATEGORY(lcAccountSetupCommandLineManager, "pellaris.gui.accountsetupcommandlinemanager", QtInfoMsg)

namespace TBK {

namespace {
// An app password is a few dozen characters; anything this long is not one.
constexpr qint64 maxPasswordBytes = 4096;

// The first line of the device, without its line end; null on a read error.
QString firstLine(QIODevice &device)
{
    // However long the line, no more than 4097 bytes are read, so input without a line end cannot
    // fill the memory.
    QByteArray line = device.readLine(maxPasswordBytes + 1);
    if (line.isNull() && device.atEnd())
        line = QByteArray(""); // an empty input is an empty password
    // "secret\r\n" loses both end characters, so a file with Windows line ends works too; trailing
    // spaces stay part of the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}
} // namespace

AccountSetupCommandLineManager *AccountSetupCommandLineManager::_instance = nullptr;

AccountSetupCommandLineManager::AccountSetupCommandLineManager(QObject *parent)
    : QObject(parent)
{ }

AccountSetupCommandLineManager *AccountSetupCommandLineManager::instance()
{
    if (!_instance)
        _instance = new AccountSetupCommandLineManager;
    return _instance;
}

void AccountSetupCommandLineManager::destroy()
{
    if (_instance) {
        _instance->deleteLater();
        _instance = nullptr;
    }
}

bool AccountSetupCommandLineManager::parseCommandlineOption(const QString &option, QStringList::const_iterator &it,
    const QStringList::const_iterator &end, QString &errorMessage, Source source)
{
    // Both lists and the switch below go by the same position: "--userid" has index 4, its message
    // is the fifth text and its value is stored by case 4. A new option needs an entry at the same
    // place in all three.
    static const QStringList options = {QStringLiteral("--apppassword"), QStringLiteral("--localdirpath"),
        QStringLiteral("--remotedirpath"), QStringLiteral("--serverurl"), QStringLiteral("--userid"),
        QStringLiteral("--isvfsenabled")};
    static const QStringList missingTexts = {QStringLiteral("apppassword not specified"),
        QStringLiteral("basedir not specified"), QStringLiteral("remotedir not specified"),
        QStringLiteral("serverurl not specified"), QStringLiteral("userid not specified"),
        QStringLiteral("isvfsenabled not specified")};

    const int index = options.indexOf(option);
    // `errorMessage` stays untouched here, so the caller has to pass it in empty to tell an
    // unknown option from a missing value.
    if (index < 0)
        return false;
    const auto next = it + 1;
    // In "--userid --serverurl", the user id counts as missing instead of swallowing the next
    // option. A single "-" still passes as a value, but a password that begins with "--" can only
    // come from a file or standard input.
    if (next == end || next->startsWith(QLatin1String("--"))) {
        errorMessage = missingTexts.at(index);
        return false;
    }
    it = next;
    const QString &value = *it;

    switch (index) {
    case 0:
        if (source == Source::ForwardedMessage) {
            _appPassword = value;
        } else if (value == QLatin1String("-")) {
            QFile in;
            if (!in.open(stdin, QIODevice::ReadOnly)) {
                errorMessage = QStringLiteral("apppassword cannot be read from standard input");
                return false;
            }
            _appPassword = firstLine(in);
        } else if (value.startsWith(QLatin1Char('@'))) {
            QFile file(value.mid(1));
            if (!file.open(QIODevice::ReadOnly)) {
                errorMessage =
                    QStringLiteral("apppassword file %1 cannot be read: %2").arg(file.fileName(), file.errorString());
                return false;
            }
            _appPassword = firstLine(file);
        } else {
            qCWarning(lcAccountSetupCommandLineManager)
                << "An app password on the command line can be seen by other local users;"
                   " pass \"-\" to read it from standard input or \"@file\" to read it from a file";
            _appPassword = value;
        }
        break;
    case 1:
        _localDirPath = value;
        break;
    case 2:
        _remoteDirPath = value;
        break;
    case 3:
        _serverUrl = QUrl::fromUserInput(value);
        break;
    case 4:
        _userId = value;
        break;
    case 5:
        // toInt() yields 0 for text that is no number, so "1" turns it on while "0" and "true"
        // leave it off.
        _isVfsEnabled = value.toInt() != 0;
        break;
    }
    return true;
}

bool AccountSetupCommandLineManager::isCommandLineParsed() const
{
    return !_appPassword.isEmpty() && !_userId.isEmpty() && _serverUrl.isValid();
}

AccountSetupFromCommandLineJob *AccountSetupCommandLineManager::setupAccountFromCommandLine(
    AccountSetupFromCommandLineJob::Mode mode)
{
    AccountSetupFromCommandLineJob *job = nullptr;
    if (isCommandLineParsed()) {
        qCInfo(lcAccountSetupCommandLineManager).noquote() << QStringLiteral(
            "Command line has been parsed and account setup parameters have been found. Attempting setup a new "
            "account %1...")
                                                                  .arg(_userId);
        // No parent: the job deletes itself once it has finished.
        job = new AccountSetupFromCommandLineJob(
            _appPassword, _userId, _serverUrl, _localDirPath, _isVfsEnabled, _remoteDirPath, parent());
        job->setMode(mode);
        job->handleAccountSetupFromCommandLine();
    } else {
        qCInfo(lcAccountSetupCommandLineManager)
            << "No account setup parameters have been found, or they are invalid. Proceed with normal startup...";
    }
    // Cleared on both paths, so that left-over values cannot complete a later, partial set of
    // options.
    clear();
    return job;
}

void AccountSetupCommandLineManager::clear()
{
    _appPassword.clear();
    _userId.clear();
    _serverUrl.clear();
    _remoteDirPath.clear();
    _localDirPath.clear();
    _isVfsEnabled = false;
}

} // namespace TBK
