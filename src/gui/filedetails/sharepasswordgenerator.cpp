#include "filedetails/sharepasswordgenerator.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QVector>

#include <openssl/rand.h>

#include <random>

namespace TBK {

Q_LOGGING_CATEGORY(lcSharePassword, "pellaris.gui.sharing.password", QtInfoMsg)

namespace {
struct CharacterClass
{
    QString pool;
    QRegularExpression test;
};

// Built once, on first use; a function-local static is safe against concurrent first calls.
const QVector<CharacterClass> &characterClasses()
{
    static const QVector<CharacterClass> classes = [] {
        // The backslash is in the special list four times, so it is drawn four times as often.
        const QString special = QString::fromUtf8("\u00aa\u00ba\\\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=\\[\\]<>;:@~");
        QString specialTest = QStringLiteral("[");
        for (const QChar c : special)
            specialTest += QRegularExpression::escape(QString(c));
        specialTest += QLatin1Char(']');
        return QVector<CharacterClass> {
            {QStringLiteral("0123456789"), QRegularExpression(QStringLiteral("[0-9]"))},
            {QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), QRegularExpression(QStringLiteral("[A-Z]"))},
            {QStringLiteral("abcdefghijklmnopqrstuvwxyz"), QRegularExpression(QStringLiteral("[a-z]"))},
            {special, QRegularExpression(specialTest)},
        };
    }();
    return classes;
}

SharePasswordGenerator::RandomBytes &randomBytesSource()
{
    static SharePasswordGenerator::RandomBytes source;
    return source;
}

bool readRandomBytes(unsigned char *bytes, int count)
{
    if (const auto &source = randomBytesSource())
        return source(bytes, count);
    return RAND_bytes(bytes, count) == 1;
}
} // namespace

void SharePasswordGenerator::setRandomBytesSource(RandomBytes source)
{
    randomBytesSource() = std::move(source);
}

QString SharePasswordGenerator::generate()
{
    unsigned char bytes[baseLength];
    if (!readRandomBytes(bytes, baseLength)) {
        // Never a password made of whatever the buffer held.
        qCWarning(lcSharePassword) << "The random source failed; no password was generated";
        return QString();
    }

    std::mt19937 placement;
    try {
        std::random_device device;
        placement.seed(device());
    } catch (const std::exception &e) {
        qCWarning(lcSharePassword) << "The system random device failed; no password was generated:" << e.what();
        return QString();
    }

    QString password;
    password.reserve(baseLength + characterClasses().size());
    for (const unsigned char b : bytes)
        password += QChar(33 + b % 94);

    for (const auto &characterClass : characterClasses()) {
        if (characterClass.test.match(password).hasMatch())
            continue;
        // Before a position of the current text: the inserted character is never the last.
        std::uniform_int_distribution<int> position(0, password.size() - 1);
        std::uniform_int_distribution<int> index(0, characterClass.pool.size() - 1);
        const int p = position(placement);
        password.insert(p, characterClass.pool.at(index(placement)));
    }
    return password;
}

} // namespace TBK
