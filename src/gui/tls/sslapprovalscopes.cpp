/*
 * Remembers for an account which certificate was approved for which host and which kinds of TLS
 * error. The approvals are text lines in a property of the account: setEntries() filters a given
 * list into it, add() merges in a new approval and covers() asks whether one applies. parse() and
 * format() are two ends of the same text form and must change together.
 */
#include "tls/sslapprovalscopes.h"

#include "account/account.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace TBK {
namespace SslApprovalScopes {

const char propertyName[] = "sslApprovalScopes";
const char settingsKey[] = "CaCertificateScopes";

namespace {
// Settings files are outside input: entries are checked before they count, and a
// file cannot make the list grow without bound.
constexpr int maxEntries = 256;

QString digestOf(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex());
}

struct Entry
{
    QString digest;
    QString host;
    QList<int> kinds;
};

bool parse(const QString &text, Entry *entry)
{
    // Single spaces part the digest, the host and the kinds, so a host cannot hold one; a last
    // field of 9,20 gives the kinds 9 and 20. At most three digits each keep toInt() from
    // overflowing.
    static const QRegularExpression shape(QStringLiteral("^([0-9a-f]{64}) (\\S{1,253}) ([0-9]{1,3}(,[0-9]{1,3})*)$"));
    const auto match = shape.match(text);
    if (!match.hasMatch())
        return false;
    entry->digest = match.captured(1);
    entry->host = match.captured(2);
    // Callers reuse one Entry in their loops; without this, the kinds of an earlier line would
    // count for the next.
    entry->kinds.clear();
    for (const QString &kind : match.captured(3).split(QLatin1Char(',')))
        entry->kinds.append(kind.toInt());
    return true;
}

QString format(const Entry &entry)
{
    QStringList kinds;
    for (int kind : entry.kinds)
        kinds.append(QString::number(kind));
    return entry.digest + QLatin1Char(' ') + entry.host + QLatin1Char(' ') + kinds.join(QLatin1Char(','));
}
} // namespace

QStringList entries(const Account &account)
{
    return account.property(propertyName).toStringList();
}

void setEntries(Account &account, const QStringList &list)
{
    QStringList valid;
    Entry entry;
    for (const QString &text : list) {
        // Keeps the first 256 valid lines and writes them anew, so a kind given as 007 is stored
        // as 7.
        if (valid.size() < maxEntries && parse(text, &entry))
            valid.append(format(entry));
    }
    account.setProperty(propertyName, valid);
}

bool covers(const Account &account, const QSslCertificate &certificate, const QString &host, QSslError::SslError kind)
{
    if (certificate.isNull() || host.isEmpty())
        return false;
    const QString digest = digestOf(certificate);
    Entry entry;
    for (const QString &text : entries(account)) {
        // Digest, host and kind must match within one line; an approval for another host does not
        // count.
        if (parse(text, &entry) && entry.digest == digest && entry.host.compare(host, Qt::CaseInsensitive) == 0 &&
            entry.kinds.contains(int(kind)))
            return true;
    }
    return false;
}

void add(
    Account &account, const QSslCertificate &certificate, const QString &host, const QList<QSslError::SslError> &kinds)
{
    // A space in the host would make a line that parse() rejects.
    if (certificate.isNull() || host.isEmpty() || host.contains(QLatin1Char(' ')) || kinds.isEmpty())
        return;
    const QString digest = digestOf(certificate);
    QStringList list = entries(account);
    Entry merged {digest, host.toLower(), {}};
    Entry entry;
    for (auto it = list.begin(); it != list.end();) {
        if (parse(*it, &entry) && entry.digest == digest && entry.host == merged.host) {
            // The earlier approval is folded into the new line, which goes to the end as the
            // newest: 10,20 stored and 9,20 added become 9,10,20.
            merged.kinds = entry.kinds;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto kind : kinds) {
        if (!merged.kinds.contains(int(kind)))
            merged.kinds.append(int(kind));
    }
    std::sort(merged.kinds.begin(), merged.kinds.end());
    list.append(format(merged));
    // The oldest approvals go first when the list is full.
    while (list.size() > maxEntries)
        list.removeFirst();
    account.setProperty(propertyName, list);
}

} // namespace SslApprovalScopes
} // namespace TBK
