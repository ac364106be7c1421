/*
 * Draws distinct random words for a passphrase from a fixed list and joins them into one string.
 */
#include "encryption/wordlist.h"

#include <QLoggingCategory>

#include <openssl/rand.h>

Q_LOGGING_CATEGORY(lcWordList, "pellaris.sync.wordlist", QtInfoMsg)

namespace TBK {
namespace WordList {

QStringList getRandomWords(int count)
{
    const QStringList words = allWords();
    QStringList result;
    // Asking for more distinct words than the list holds would keep the loop below from ending.
    if (count < 0 || count > words.size()) {
        qCWarning(lcWordList) << "Cannot draw" << count << "distinct words";
        return result;
    }
    while (result.size() < count) {
        unsigned char bytes[8];
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            qCWarning(lcWordList) << "Random byte generation failed!";
            // Words already drawn are dropped, so a caller never gets a shorter passphrase.
            return QStringList();
        }
        quint32 value = 0;
        for (unsigned char b : bytes) {
            value = (value << 8) + b;
        }
        const QString &word = words.at(int(value % quint32(words.size())));
        // A repeated word is drawn again, so the loop may take more than `count` rounds.
        if (!result.contains(word)) {
            result.append(word);
        }
    }
    return result;
}

QString getUnifiedString(const QStringList &words)
{
    return words.join(QString());
}

} // namespace WordList
} // namespace TBK
