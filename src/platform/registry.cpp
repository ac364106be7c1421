// Replaces the system registry with one JSON file per hive, rewritten atomically under a lock file.

#include "platform/registry.h"

#include "platform/username.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

#include <functional>
#include <vector>

#include <sys/stat.h>

namespace TBK {
namespace Platform {

// Keeps each hive as a tree of nodes that exists in memory only for the length of one call.
// Look-ups go through inspect, which loads the file and runs a callback on the tree; changes go
// through modify, which locks, loads, runs the callback and saves only when it reports success.
// Paths are split at backslashes and walked from the root node, so a key handle is just a hive and
// a path and holds nothing open. The mutex is the one piece of changeable state shared between
// calls; everything else is read from disk again each time.
Q_LOGGING_CATEGORY(lcRegistry, "pellaris.platform.registry", QtInfoMsg)

namespace {
const auto formatTag = QStringLiteral("dravik-registry");
constexpr int formatVersion = 1;

// The type is stored as a plain number beside the raw bytes; nothing here checks that the data
// fits the type.
struct Value
{
    QString name;
    quint32 type = REG_NONE;
    QByteArray data;
};

// One key with its values and, by value, its sub-keys, so a node owns its whole subtree. Pointers
// handed out by the methods below point into the vectors and stay usable only until the vector
// they came from is changed.
struct Node
{
    QString name;
    std::vector<Value> values;
    std::vector<Node> keys;

    Node *child(const QString &childName)
    {
        for (auto &k : keys) {
            if (k.name.compare(childName, Qt::CaseInsensitive) == 0)
                return &k;
        }
        return nullptr;
    }

    // Inserts before the first name that does not sort lower, ignoring case: adding "beta" to
    // "alpha", "Gamma" passes "alpha", stops at "Gamma" and lands between them. This keeps the
    // names alphabetical without a later sort. There is no check for an existing name, so call
    // child first, as findNode does; a duplicate would hide its twin from look-ups.
    Node *addChild(const QString &childName)
    {
        auto pos = keys.begin();
        while (pos != keys.end() && pos->name.compare(childName, Qt::CaseInsensitive) < 0)
            ++pos;
        Node n;
        n.name = childName;
        return &*keys.insert(pos, std::move(n));
    }

    Value *value(const QString &valueName)
    {
        for (auto &v : values) {
            if (v.name.compare(valueName, Qt::CaseInsensitive) == 0)
                return &v;
        }
        return nullptr;
    }
};

// One mutex for all hives, so changes to different hives in this process also wait for each other.
// It is not recursive: a callback given to modify must not call modify again, or the thread blocks
// itself.
QMutex &storeMutex()
{
    static QMutex mutex;
    return mutex;
}

// Skipping empty parts makes stray separators harmless: "\Software\\App\" gives "Software" and
// "App", and an empty path gives no parts, which means the hive's root.
QStringList splitPath(const QString &path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// Walks down one part at a time; an empty path returns the root itself. With create set, missing
// parts are added on the way, so the result is then never null. Adding a child can move its
// siblings in memory, but the walk only goes deeper and keeps no pointer to them.
Node *findNode(Node &root, const QString &path, bool create)
{
    Node *node = &root;
    for (const auto &part : splitPath(path)) {
        Node *next = node->child(part);
        if (!next) {
            if (!create)
                return nullptr;
            next = node->addChild(part);
        }
        node = next;
    }
    return node;
}

QJsonObject toJson(const Node &node)
{
    QJsonArray values;
    for (const auto &v : node.values) {
        // JSON strings hold text, not raw bytes, hence Base64: the four bytes 01 00 00 00 become
        // "AQAAAA==". The type is widened to 64 bits so that the full unsigned 32-bit range keeps
        // its value.
        values.append(QJsonObject {{QStringLiteral("name"), v.name}, {QStringLiteral("type"), qint64(v.type)},
            {QStringLiteral("data"), QString::fromLatin1(v.data.toBase64())}});
    }
    QJsonArray keys;
    for (const auto &k : node.keys)
        keys.append(toJson(k));
    return QJsonObject {
        {QStringLiteral("name"), node.name}, {QStringLiteral("values"), values}, {QStringLiteral("keys"), keys}};
}

// Fills the node recursively and gives up at the first malformed entry, which may leave the node
// half filled; the caller must discard it on false. Missing "values" or "keys" arrays count as
// empty.
bool fromJson(const QJsonObject &obj, Node *node)
{
    if (!obj.value(QStringLiteral("name")).isString())
        return false;
    node->name = obj.value(QStringLiteral("name")).toString();
    for (const auto &entry : obj.value(QStringLiteral("values")).toArray()) {
        const auto v = entry.toObject();
        // JSON numbers arrive as doubles, so the range is checked before narrowing: 4 passes,
        // 4294967296 would not fit into 32 bits and is refused. A missing or non-numeric type
        // becomes -1 and is refused as well.
        const auto type = v.value(QStringLiteral("type")).toDouble(-1);
        if (!v.value(QStringLiteral("name")).isString() || type < 0 || type > 0xffffffffu)
            return false;
        node->values.push_back(Value {v.value(QStringLiteral("name")).toString(), quint32(type),
            QByteArray::fromBase64(v.value(QStringLiteral("data")).toString().toLatin1())});
    }
    for (const auto &entry : obj.value(QStringLiteral("keys")).toArray()) {
        Node child;
        if (!fromJson(entry.toObject(), &child))
            return false;
        node->keys.push_back(std::move(child));
    }
    return true;
}

// Policies bind the user only when the user cannot change them: the file and its
// folder belong to root and nobody else may write to them.
bool isAdministratorOwned(const QString &path)
{
    for (const QString &entry : {path, QFileInfo(path).absolutePath()}) {
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(entry).constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
    }
    return true;
}

// Separates "nothing stored" from "cannot be read". A missing file is a successful empty hive,
// which lets the first write create it; an unreadable or damaged one is an error, which stops
// modify before it could overwrite the contents with an almost empty tree.
long load(RegistryHive hive, Node *root)
{
    *root = Node();
    const QString path = Registry::hiveFilePath(hive);
    if (path.isEmpty())
        return RegistrySuccess; // no per-user policy file for a nameless user
    QFile file(path);
    if (!file.exists())
        return RegistrySuccess; // an empty hive
    if (hive == RegistryHive::CurrentUserPolicy && !isAdministratorOwned(path)) {
        qCWarning(lcRegistry) << "Per-user policy file" << path
                              << "ignored: it must belong to root, and only root may write it and its folder";
        return RegistrySuccess;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcRegistry) << "Cannot read registry file" << file.fileName() << file.errorString();
        return RegistryAccessDenied;
    }
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
    const auto top = doc.object();
    // A missing version reads as 0 and therefore fails too. The tree is reset afterwards because
    // fromJson may already have filled part of it.
    if (error.error != QJsonParseError::NoError || top.value(QStringLiteral("format")).toString() != formatTag ||
        top.value(QStringLiteral("version")).toInt() != formatVersion ||
        !fromJson(top.value(QStringLiteral("root")).toObject(), root)) {
        qCCritical(lcRegistry) << "Registry file" << file.fileName() << "is damaged; leaving it untouched";
        *root = Node();
        return RegistryCorrupt;
    }
    return RegistrySuccess;
}

long save(RegistryHive hive, const Node &root)
{
    const auto path = Registry::hiveFilePath(hive);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return RegistryAccessDenied;
    const QJsonObject top {{QStringLiteral("format"), formatTag}, {QStringLiteral("version"), formatVersion},
        {QStringLiteral("root"), toJson(root)}};
    // QSaveFile writes to a temporary file and puts it in place of the old one at commit, so a
    // failure before that leaves the previous hive as it was. The result of write needs no check
    // of its own, since commit fails after a write error.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcRegistry) << "Cannot write registry file" << path << file.errorString();
        return RegistryAccessDenied;
    }
    file.write(QJsonDocument(top).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(lcRegistry) << "Cannot write registry file" << path << file.errorString();
        return RegistryAccessDenied;
    }
    return RegistrySuccess;
}

// Runs a read-only look-up on the hive as it is on disk now.
long inspect(RegistryHive hive, const std::function<long(Node &)> &fn)
{
    // No lock is taken for reading: save replaces the file as a whole, so a load meets one
    // complete state. Changes the callback makes to this tree are dropped with it.
    Node root;
    const auto status = load(hive, &root);
    if (status != RegistrySuccess)
        return status;
    return fn(root);
}

// Runs a change under the hive's lock and writes the hive back when the change
// succeeded; fn returns RegistrySuccess to keep the change.
long modify(RegistryHive hive, const std::function<long(Node &)> &fn)
{
    // The mutex queues the threads of this process, the lock file queues other processes. Both are
    // held until the function returns, so they also cover the save.
    QMutexLocker locker(&storeMutex());
    const auto path = Registry::hiveFilePath(hive);
    if (path.isEmpty())
        return RegistryAccessDenied;
    // The lock file lies beside the hive file, so the folder has to exist before locking, not just
    // before saving.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return RegistryAccessDenied;
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(30 * 1000)) {
        qCWarning(lcRegistry) << "Cannot lock registry file" << path << lock.error();
        return lock.error() == QLockFile::PermissionError ? RegistryAccessDenied : RegistryLockFailed;
    }
    // Loading only after the lock is held is what prevents lost updates: the tree then contains
    // whatever the previous writer saved.
    Node root;
    auto status = load(hive, &root);
    if (status != RegistrySuccess)
        return status;
    status = fn(root);
    if (status != RegistrySuccess)
        return status;
    return save(hive, root);
}
} // namespace

QString Registry::hiveFilePath(RegistryHive hive)
{
    if (hive == RegistryHive::LocalMachine) {
        const auto env = qEnvironmentVariable("DRAVIK_REGISTRY_HKLM");
        return env.isEmpty() ? QStringLiteral("/etc/dravik-registry/hklm.json") : env;
    }
    if (hive == RegistryHive::CurrentUserPolicy) {
        const auto env = qEnvironmentVariable("DRAVIK_REGISTRY_HKCU_POLICY");
        if (!env.isEmpty())
            return env;
        const QString user = currentUserName();
        // The name becomes part of a file name below, so a slash or a leading dot, as in "..",
        // must not lead out of the users folder. The empty path returned here makes load report an
        // empty hive and modify refuse the change.
        if (user.isEmpty() || user.contains(QLatin1Char('/')) || user.startsWith(QLatin1Char('.')))
            return QString();
        return QStringLiteral("/etc/dravik-registry/users/") + user + QStringLiteral(".json");
    }
    const auto env = qEnvironmentVariable("DRAVIK_REGISTRY_HKCU");
    if (!env.isEmpty())
        return env;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/dravik-registry/hkcu.json");
}

QString Registry::joinPath(const QString &base, const QString &subKey)
{
    return (splitPath(base) + splitPath(subKey)).join(QLatin1Char('\\'));
}

// Checks that the key exists at this moment and, on success only, fills the handle. The handle
// keeps the caller's spelling of the path and reserves nothing: if the key is deleted later, calls
// using it return RegistryNotFound.
long Registry::openKey(const HKEY &root, const QString &subKey, HKEY *result)
{
    const auto path = joinPath(root.path, subKey);
    const auto status =
        inspect(root.hive, [&](Node &r) { return findNode(r, path, false) ? RegistrySuccess : RegistryNotFound; });
    if (status == RegistrySuccess && result)
        *result = HKEY {root.hive, path};
    return status;
}

long Registry::createKey(const HKEY &root, const QString &subKey, HKEY *result)
{
    const auto path = joinPath(root.path, subKey);
    // Looks without a lock first, so opening an existing key needs no write access to the hive and
    // does not rewrite the file. Should another process create the key between the two steps,
    // findNode simply finds it under the lock.
    auto status = inspect(root.hive, [&](Node &r) { return findNode(r, path, false) ? 0L : RegistryNotFound; });
    if (status == RegistryNotFound) {
        status = modify(root.hive, [&](Node &r) {
            findNode(r, path, true);
            return RegistrySuccess;
        });
    }
    if (status == RegistrySuccess && result)
        *result = HKEY {root.hive, path};
    return status;
}

long Registry::queryValue(const HKEY &key, const QString &valueName, quint32 *type, QByteArray *data)
{
    return inspect(key.hive, [&](Node &r) {
        Node *node = findNode(r, key.path, false);
        if (!node)
            return RegistryNotFound;
        const Value *v = node->value(valueName);
        if (!v)
            return RegistryNotFound;
        // Either output may be null, so a caller can ask for the type alone or just whether the
        // value exists.
        if (type)
            *type = v->type;
        if (data)
            *data = v->data;
        return RegistrySuccess;
    });
}

// The key must exist already; it is not created here. An existing value is changed in place, which
// keeps its position and the spelling of its name: writing "PATH" over "Path" leaves "Path".
long Registry::setValue(const HKEY &key, const QString &valueName, quint32 type, const QByteArray &data)
{
    return modify(key.hive, [&](Node &r) {
        Node *node = findNode(r, key.path, false);
        if (!node)
            return RegistryNotFound;
        if (Value *v = node->value(valueName)) {
            v->type = type;
            v->data = data;
        } else {
            node->values.push_back(Value {valueName, type, data});
        }
        return RegistrySuccess;
    });
}

long Registry::deleteValue(const HKEY &key, const QString &valueName)
{
    return modify(key.hive, [&](Node &r) {
        Node *node = findNode(r, key.path, false);
        if (!node)
            return RegistryNotFound;
        for (auto it = node->values.begin(); it != node->values.end(); ++it) {
            if (it->name.compare(valueName, Qt::CaseInsensitive) == 0) {
                node->values.erase(it);
                return RegistrySuccess;
            }
        }
        // Any status other than success makes modify skip the save, so deleting a value that is
        // not there leaves the file unwritten.
        return RegistryNotFound;
    });
}

long Registry::deleteTree(const HKEY &key, const QString &subKey)
{
    const auto path = joinPath(key.path, subKey);
    return modify(key.hive, [&](Node &r) {
        Node *node = findNode(r, path, false);
        if (!node)
            return RegistryNotFound;
        // Clearing the vectors destroys the whole subtree, since nodes own their children. With an
        // empty subKey this empties the key itself, and for a root key the entire hive.
        node->keys.clear();
        node->values.clear();
        return RegistrySuccess;
    });
}

long Registry::deleteKey(const HKEY &key, const QString &subKey)
{
    auto parts = splitPath(joinPath(key.path, subKey));
    if (parts.isEmpty())
        return RegistryAccessDenied; // a hive's root cannot go
    // The entry has to be erased from its parent's list, so the last part is split off:
    // "Software\App\Cache" gives the name "Cache" and the parent "Software\App". For a single part
    // the parent path is empty, which findNode resolves to the root.
    const auto name = parts.takeLast();
    const auto parentPath = parts.join(QLatin1Char('\\'));
    return modify(key.hive, [&](Node &r) {
        Node *parent = findNode(r, parentPath, false);
        if (!parent)
            return RegistryNotFound;
        for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it) {
            if (it->name.compare(name, Qt::CaseInsensitive) == 0) {
                // Only sub-keys block the removal; values of the key go with it. To remove a key
                // that has sub-keys, call deleteTree first.
                if (!it->keys.empty())
                    return RegistryAccessDenied;
                parent->keys.erase(it);
                return RegistrySuccess;
            }
        }
        return RegistryNotFound;
    });
}

namespace {
// Shared by both listings: the member pointer selects the sub-keys or the values, as both entry
// types have a name. The list must not be null; it is replaced on success and left as it was on
// failure. Names come in stored order, without sorting here.
template<typename Entries> long namesOf(const HKEY &key, QStringList *names, Entries Node::*entries)
{
    return inspect(key.hive, [&](Node &r) {
        Node *node = findNode(r, key.path, false);
        if (!node)
            return RegistryNotFound;
        names->clear();
        for (const auto &entry : node->*entries)
            names->append(entry.name);
        return RegistrySuccess;
    });
}
} // namespace

long Registry::subKeyNames(const HKEY &key, QStringList *names)
{
    return namesOf(key, names, &Node::keys);
}

long Registry::valueNames(const HKEY &key, QStringList *names)
{
    return namesOf(key, names, &Node::values);
}

} // namespace Platform
} // namespace TBK
