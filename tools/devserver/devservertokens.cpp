/*
 * Keeps login flows and app passwords in memory and moves a user from one to the other.
 * startFlow() makes a flow, grantFlow() ties a user and a fresh app password to it, and poll()
 * hands both out and forgets the flow. From then on the password is known by its hash alone, which
 * also serves as its id for checking, revoking and wiping. One mutex guards all of this state; it
 * is not recursive, so expireFlows() and createAppPasswordLocked() expect the caller to hold it.
 */
#include "devservertokens.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <openssl/crypto.h>

namespace TBK {

namespace {
// Flows nobody granted are forgotten after a while, as their links would be.
constexpr qint64 flowLifetimeSecs = 20 * 60;
} // namespace

QByteArray DevServerTokens::randomText(int length)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray out(length, Qt::Uninitialized);
    // The array's size counts the closing NUL, 63 in all, so bounded(62) yields indexes 0 to 61
    // and the NUL is never picked.
    for (int i = 0; i < length; ++i)
        out[i] = alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)];
    return out;
}

QByteArray DevServerTokens::hashOf(const QString &password)
{
    // App passwords are long random texts, so a plain hash is as good as a slow one.
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// Age counts from the start of the flow, granted or not: at 1200 seconds it still stands, at 1201
// it goes.
void DevServerTokens::expireFlows()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto it = _flows.begin(); it != _flows.end();) {
        if (it->started.secsTo(now) > flowLifetimeSecs)
            it = _flows.erase(it);
        else
            ++it;
    }
}

DevServerTokens::Flow DevServerTokens::startFlow()
{
    std::lock_guard<std::mutex> lock(_mutex);
    expireFlows();
    PendingFlow pending;
    pending.flow.pollToken = randomText(128);
    pending.flow.loginToken = randomText(64);
    pending.flow.formToken = randomText(48);
    pending.started = QDateTime::currentDateTimeUtc();
    _flows.insert(pending.flow.pollToken, pending);
    _latestFlow = pending.flow.pollToken;
    return pending.flow;
}

QByteArray DevServerTokens::formToken(const QByteArray &loginToken)
{
    std::lock_guard<std::mutex> lock(_mutex);
    expireFlows();
    for (const PendingFlow &f : qAsConst(_flows)) {
        // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
        // before it runs. An empty login token therefore matches no flow here, unlike in
        // grantFlow().
        if (f.user.isEmpty() && f.flow.loginToken.size() == loginToken.size() &&
            CRYPTO_memcmp(f.flow.loginToken.constData(), loginToken.constData(), size_t(loginToken.size())) == 0)
            return f.flow.formToken;
    }
    return QByteArray();
}

bool DevServerTokens::grantFlow(const QByteArray &loginToken, const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    expireFlows();
    PendingFlow *target = nullptr;
    if (loginToken.isEmpty()) {
        auto it = _flows.find(_latestFlow);
        if (it != _flows.end())
            target = &*it;
    } else {
        for (PendingFlow &f : _flows) {
            if (f.flow.loginToken == loginToken)
                target = &f;
        }
    }
    // A flow is granted once; a second grant would make another app password and replace the one
    // waiting to be polled.
    if (!target || !target->user.isEmpty())
        return false;
    target->user = user;
    target->appPassword = createAppPasswordLocked(user);
    return true;
}

DevServerTokens::PollState DevServerTokens::poll(const QByteArray &pollToken, QString *user, QString *appPassword)
{
    std::lock_guard<std::mutex> lock(_mutex);
    expireFlows();
    auto it = _flows.find(pollToken);
    if (it == _flows.end() || pollToken.isEmpty())
        return PollState::Unknown;
    if (it->user.isEmpty())
        return PollState::Pending;
    *user = it->user;
    *appPassword = it->appPassword;
    // The results are copied out first, as erasing ends the entry. A repeated poll with this token
    // gets Unknown.
    _flows.erase(it);
    return PollState::Granted;
}

// The caller holds _mutex. The clear text is returned but not stored here; only grantFlow() keeps
// it, until the poll.
QString DevServerTokens::createAppPasswordLocked(const QString &user)
{
    const QString password = QString::fromLatin1(randomText(72));
    _appPasswords.insert(hashOf(password), AppPassword {user, false});
    return password;
}

QString DevServerTokens::createAppPassword(const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return createAppPasswordLocked(user);
}

bool DevServerTokens::checkAppPassword(const QString &user, const QString &password, QByteArray *id)
{
    const QByteArray hash = hashOf(password);
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _appPasswords.constFind(hash);
    // A client ordered to wipe its data is turned away, which is how it learns of the order.
    if (it == _appPasswords.constEnd() || it->user != user || it->wipe)
        return false;
    *id = hash;
    return true;
}

QByteArray DevServerTokens::appPasswordId(const QString &appPassword)
{
    return hashOf(appPassword);
}

// Takes the hash that checkAppPassword() or appPasswordId() gives, not the clear text; false when
// no such password is left.
bool DevServerTokens::revoke(const QByteArray &id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _appPasswords.remove(id) > 0;
}

int DevServerTokens::appPasswordCount(const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    int n = 0;
    for (const AppPassword &a : qAsConst(_appPasswords))
        n += a.user == user ? 1 : 0;
    return n;
}

// A password that belongs to another user is left alone and counts as 0. Passwords already under
// the order are counted again.
int DevServerTokens::orderWipe(const QString &user, const QString &appPassword)
{
    std::lock_guard<std::mutex> lock(_mutex);
    int n = 0;
    if (!appPassword.isEmpty()) {
        auto it = _appPasswords.find(hashOf(appPassword));
        if (it != _appPasswords.end() && it->user == user) {
            it->wipe = true;
            n = 1;
        }
        return n;
    }
    for (AppPassword &a : _appPasswords) {
        if (a.user == user) {
            a.wipe = true;
            ++n;
        }
    }
    return n;
}

DevServerTokens::WipeState DevServerTokens::wipeState(const QString &appPassword)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _appPasswords.constFind(hashOf(appPassword));
    if (appPassword.isEmpty() || it == _appPasswords.constEnd())
        return WipeState::UnknownToken;
    return it->wipe ? WipeState::Wipe : WipeState::NoWipe;
}

// Counts only a wipe that was ordered, so a second report of the same wipe returns false and adds
// nothing.
bool DevServerTokens::wipeDone(const QString &appPassword)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _appPasswords.find(hashOf(appPassword));
    if (appPassword.isEmpty() || it == _appPasswords.end() || !it->wipe)
        return false;
    // The user is read from the entry, so this has to come before the erase.
    _wipesDone[it->user] += 1;
    _appPasswords.erase(it);
    return true;
}

int DevServerTokens::wipesDone(const QString &user)
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _wipesDone.value(user);
}

} // namespace TBK
