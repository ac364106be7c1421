#pragma once

#include "creds/httpcredentials.h"

#include <QString>

/// Largest line read from the console for a user name or password.
constexpr int MaxConsoleLineLength = 4096;

/// Reads one line from standard input (the line feed and a carriage return before
/// it are not kept), decoded as UTF-8. Reads byte by byte so that nothing meant for
/// a later prompt is consumed. False at end of input before any line end or byte.
bool readConsoleLine(QString *line);

/// Asks for the password of @p user on the console with echo switched off (when
/// standard input is a terminal). @p ok becomes false when no line could be read.
QString queryPassword(const QString &user, bool *ok = nullptr);

/// Basic-auth credentials of the command-line client: asks on the console and
/// answers the trust question from --trust.
class HttpCredentialsText : public TBK::HttpCredentials
{
    Q_OBJECT
public:
    HttpCredentialsText(const QString &user, const QString &password)
        : TBK::HttpCredentials(user, password, QByteArray(), QByteArray())
    { }

    void askFromUser() override;
    bool sslIsTrusted() override { return sslTrusted; }
    void setSSLTrusted(bool isTrusted) { sslTrusted = isTrusted; }
    /// The User-Agent of every request that sets none. The process's name, which the
    /// default one carries, is the desktop program's once its settings were read.
    void setUserAgent(const QByteArray &userAgent) { _userAgent = userAgent; }

protected:
    TBK::HttpCredentialsAccessManager *makeAccessManager() const override;

private:
    bool sslTrusted = false;
    QByteArray _userAgent;
};
