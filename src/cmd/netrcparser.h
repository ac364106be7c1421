#pragma once

#include <QHash>
#include <QPair>
#include <QString>

namespace TBK {

/// Reads a netrc file (user name and password per machine, plus a default entry)
/// for the command-line client's -n option. Passwords it reads never reach a log.
class NetrcParser
{
public:
    using LoginPair = QPair<QString, QString>;

    /// Largest netrc file read; a bigger one is refused rather than read whole.
    static constexpr qint64 MaxFileSize = 1024 * 1024;

    /// An empty @p file means "$HOME/.netrc".
    explicit NetrcParser(const QString &file = QString());

    /// Reads the file into the entries and the default pair. False when the file
    /// cannot be read, when a key has no value, or when it holds no usable entry.
    bool parse();
    /// Parses @p text as the content of a netrc file (what parse() does after reading).
    bool parseText(const QString &text);

    /// The entry of @p machine (exact comparison), else the default pair (which may be
    /// two empty strings).
    LoginPair find(const QString &machine) const;

    QString location() const { return netrcLocation; }
    /// Why the last parse() returned false, for the user.
    QString errorString() const { return error; }

private:
    struct State
    {
        QString machine;
        LoginPair pair;
        bool isDefault = false;
    };
    void commitEntry(State &state);

    QHash<QString, LoginPair> entries;
    LoginPair defaultPair;
    QString netrcLocation;
    QString error;
};

} // namespace TBK
