/*
 * Counts file operations and decides, by the rules a test has added, which of them fail. The
 * object is the installed hook from constructor to destructor; aboutTo() returns 0 to let an
 * operation go on, or the errno it fails with. One mutex covers rules, counts and failed paths, as
 * operations may come from several threads.
 */
#include "localfaults.h"

#include <QMutexLocker>

namespace TBK {

LocalFaults::LocalFaults()
{
    Q_ASSERT(!FileSystem::operationHook());
    FileSystem::setOperationHook(this);
}

LocalFaults::~LocalFaults()
{
    FileSystem::setOperationHook(nullptr);
}

void LocalFaults::failNth(FileSystem::Operation operation, int n, int error, const QString &pathContains)
{
    QMutexLocker locker(&_mutex);
    _rules.append(Rule {operation, n, false, error, pathContains});
}

void LocalFaults::failFrom(FileSystem::Operation operation, int n, int error, const QString &pathContains)
{
    QMutexLocker locker(&_mutex);
    _rules.append(Rule {operation, n, true, error, pathContains});
}

void LocalFaults::reset()
{
    QMutexLocker locker(&_mutex);
    _rules.clear();
    std::fill(std::begin(_counts), std::end(_counts), 0);
    _failedPaths.clear();
}

int LocalFaults::count(FileSystem::Operation operation) const
{
    QMutexLocker locker(&_mutex);
    return _counts[static_cast<int>(operation)];
}

int LocalFaults::injectedCount() const
{
    QMutexLocker locker(&_mutex);
    return _failedPaths.size();
}

QStringList LocalFaults::failedPaths() const
{
    QMutexLocker locker(&_mutex);
    return _failedPaths;
}

int LocalFaults::aboutTo(FileSystem::Operation operation, const QString &path)
{
    QMutexLocker locker(&_mutex);
    ++_counts[static_cast<int>(operation)];
    int error = 0;
    // Every matching rule counts the operation, so rules never shadow each other's counts.
    for (auto &rule : _rules) {
        if (rule.operation != operation || !path.contains(rule.pathContains))
            continue;
        ++rule.seen;
        // `seen` starts with the rule, not the object: with `first` 2, failNth() hits the second
        // match alone, failFrom() the second and each later one.
        const bool hit = rule.andLater ? rule.seen >= rule.first : rule.seen == rule.first;
        // When several rules hit, the one added first gives the error.
        if (hit && error == 0)
            error = rule.error;
    }
    if (error != 0)
        _failedPaths.append(path);
    return error;
}

} // namespace TBK
