#pragma once

#include "accountsetupfromcommandlinejob.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace TBK {

/**
 * Collects the options that set an account up from the command line ("--serverurl",
 * "--userid", "--apppassword", "--localdirpath", "--remotedirpath", "--isvfsenabled").
 *
 * The app password can come from standard input ("-") or from a file ("@file"), so that
 * it never shows in the process list; the plain form still works, with a warning.
 */
class AccountSetupCommandLineManager : public QObject
{
    Q_OBJECT

public:
    /// Where the options being parsed come from. Only the program's own command line
    /// may read standard input or a file; a forwarded password is taken as it is.
    enum class Source { CommandLine, ForwardedMessage };

    static AccountSetupCommandLineManager *instance();
    /// Schedules the object's deletion; the next instance() starts empty.
    static void destroy();

    /// True when `option` is one of the six and its value was consumed (`it` then
    /// points at the value). False with `errorMessage` set when its value is missing or
    /// unreadable; false with an empty message when the option is not one of the six.
    bool parseCommandlineOption(const QString &option, QStringList::const_iterator &it,
        const QStringList::const_iterator &end, QString &errorMessage, Source source = Source::CommandLine);

    bool isCommandLineParsed() const;
    bool isVfsEnabled() const { return _isVfsEnabled; }
    QString appPassword() const { return _appPassword; }
    QString userId() const { return _userId; }
    QUrl serverUrl() const { return _serverUrl; }

public Q_SLOTS:
    /// Starts the set-up when the parameters are complete, then forgets them. The
    /// program's own command line ends the program once done; one handed over by a
    /// second start leaves the running instance as it is. The started job, null when the
    /// parameters are incomplete; it deletes itself once finished (a failure found before
    /// any request has finished it already, its deletion still pending).
    TBK::AccountSetupFromCommandLineJob *setupAccountFromCommandLine(
        TBK::AccountSetupFromCommandLineJob::Mode mode = TBK::AccountSetupFromCommandLineJob::Mode::EndProgram);

private:
    explicit AccountSetupCommandLineManager(QObject *parent = nullptr);
    void clear();

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _remoteDirPath;
    QString _localDirPath;
    bool _isVfsEnabled = false;

    static AccountSetupCommandLineManager *_instance;
};

} // namespace TBK
