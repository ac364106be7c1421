#pragma once

#include "filesystemhook.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

namespace TBK {

/// Makes chosen local file operations of the libraries fail, the way a full disk, a
/// missing permission, a rename across devices or a failing disk would.
///
/// While an object lives it is the installed FileSystem::OperationHook, so it sees every
/// write, rename, removal and time-stamp change made through FileSystem (see
/// filesystemhook.h for which functions). Operations are counted per kind from the moment
/// the object is made (or reset()); a rule names the kind, which occurrence fails, the
/// errno it fails with and, optionally, a path filter:
///
///     LocalFaults faults;
///     faults.failNth(FileSystem::Operation::Rename, 2, EXDEV);      // the 2nd rename fails
///     faults.failNth(FileSystem::Operation::Write, 1, ENOSPC, "a/"); // the 1st write to a path containing "a/"
///     faults.failFrom(FileSystem::Operation::Remove, 1, EACCES);    // every removal fails
///     ... run the code under test ...
///     QCOMPARE(faults.injectedCount(), 1);
///
/// Counting with a path filter counts only the operations whose path contains it. A failed
/// operation changes nothing on disk and sets errno. Safe to consult from several threads;
/// only one LocalFaults may exist at a time.
class LocalFaults : public FileSystem::OperationHook
{
public:
    LocalFaults();
    ~LocalFaults() override;
    LocalFaults(const LocalFaults &) = delete;
    LocalFaults &operator=(const LocalFaults &) = delete;

    /// The @p n-th operation (1-based) of this kind fails with @p error.
    void failNth(FileSystem::Operation operation, int n, int error, const QString &pathContains = QString());
    /// The @p n-th operation of this kind and every later one fail with @p error.
    void failFrom(FileSystem::Operation operation, int n, int error, const QString &pathContains = QString());

    /// Forgets the rules and the counts.
    void reset();

    /// Operations of this kind seen so far (failed ones included).
    int count(FileSystem::Operation operation) const;
    /// Operations made to fail so far.
    int injectedCount() const;
    /// The paths of the operations made to fail, in order.
    QStringList failedPaths() const;

    int aboutTo(FileSystem::Operation operation, const QString &path) override;

private:
    struct Rule
    {
        FileSystem::Operation operation;
        int first;
        bool andLater;
        int error;
        QString pathContains;
        int seen = 0;
    };
    mutable QMutex _mutex;
    QVector<Rule> _rules;
    int _counts[5] = {};
    QStringList _failedPaths;
};

} // namespace TBK
