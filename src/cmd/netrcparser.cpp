#include "netrcparser.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

namespace {

Q_LOGGING_CATEGORY(lcNetrc, "pellaris.cmd.netrc", QtInfoMsg)

const QString defaultKeyword = QStringLiteral("default");
const QString machineKeyword = QStringLiteral("machine");
const QString loginKeyword = QStringLiteral("login");
const QString passwordKeyword = QStringLiteral("password");

/// Splits netrc text into words. Words are separated by spaces, tabs and line ends;
/// a carriage return counts as a separator too, so files with Windows line ends
/// give the same words. Single or double quotes group a word that holds
/// separators; inside quotes a backslash makes the next character ordinary (the
/// backslash itself stays). A word longer than one character that begins with a
/// quote loses its first and its last character.
class NetrcTokenizer
{
public:
    explicit NetrcTokenizer(const QString &text)
        : _text(text)
    { }

    bool next(QString *token)
    {
        const int size = _text.size();
        int pos = _end;
        while (pos < size && isDelimiter(_text.at(pos)))
            ++pos;
        if (pos >= size)
            return false;
        _start = pos;
        QChar quote;
        while (pos < size) {
            const QChar c = _text.at(pos);
            if (!quote.isNull()) {
                if (c == QLatin1Char('\\') && pos + 1 < size) {
                    pos += 2;
                    continue;
                }
                if (c == quote)
                    quote = QChar();
            } else if (isQuote(c)) {
                quote = c;
            } else if (isDelimiter(c)) {
                break;
            }
            ++pos;
        }
        _end = pos;
        QString word = _text.mid(_start, _end - _start);
        if (word.size() > 1 && isQuote(word.at(0)))
            word = word.mid(1, word.size() - 2);
        *token = word;
        return true;
    }

private:
    static bool isDelimiter(QChar c)
    {
        return c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
    }
    static bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

    const QString _text;
    int _start = 0;
    int _end = 0;
};

} // namespace

namespace TBK {

NetrcParser::NetrcParser(const QString &file)
    : netrcLocation(file.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : file)
{ }

void NetrcParser::commitEntry(State &state)
{
    if (state.isDefault) {
        defaultPair = state.pair;
    } else if (!state.machine.isEmpty() && !state.pair.first.isEmpty()) {
        entries.insert(state.machine, state.pair);
    }
    state = State();
}

bool NetrcParser::parse()
{
    QFile file(netrcLocation);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcNetrc) << "netrc file not readable:" << netrcLocation << file.errorString();
        error = file.errorString();
        return false;
    }
    if (file.size() > MaxFileSize) {
        qCWarning(lcNetrc) << "netrc file too large, not read:" << netrcLocation;
        error = QStringLiteral("it is larger than %1 bytes").arg(MaxFileSize);
        return false;
    }
    return parseText(QString::fromUtf8(file.read(MaxFileSize)));
}

bool NetrcParser::parseText(const QString &text)
{
    NetrcTokenizer tokenizer(text);
    State state;
    QString key;
    while (tokenizer.next(&key)) {
        if (key == defaultKeyword) {
            commitEntry(state);
            state.isDefault = true;
            continue;
        }
        QString value;
        if (!tokenizer.next(&value)) {
            // Only keywords are named: in a malformed file the last word may be a password.
            const bool keyword = key == machineKeyword || key == loginKeyword || key == passwordKeyword;
            qCDebug(lcNetrc) << "error fetching value for" << (keyword ? key : QStringLiteral("an unknown key"));
            error = keyword ? QStringLiteral("\"%1\" at its end has no value").arg(key)
                            : QStringLiteral("its last word has no value");
            return false;
        }
        if (key == machineKeyword) {
            commitEntry(state);
            state.machine = value;
        } else if (key == loginKeyword) {
            state.pair.first = value;
        } else if (key == passwordKeyword) {
            state.pair.second = value;
        }
        // Any other key ("account", "macdef", ...) is skipped with its value.
    }
    commitEntry(state);
    if (entries.isEmpty() && defaultPair == LoginPair()) {
        error = QStringLiteral("it holds no entry with a login");
        return false;
    }
    return true;
}

NetrcParser::LoginPair NetrcParser::find(const QString &machine) const
{
    const auto it = entries.constFind(machine);
    return it != entries.cend() ? it.value() : defaultPair;
}

} // namespace TBK
