#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace TBK {

/**
 * Watches files a sync run could not read or replace because another program held
 * them, and reports each one once it can be opened again (checked every 20 s).
 * Owned by the folder manager.
 */
class LockWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int checkIntervalMs = 20000;

    explicit LockWatcher(QObject *parent = nullptr);

    /// path: absolute; watched once however often it is added.
    void addFile(const QString &path);
    QSet<QString> watchedPaths() const { return _watchedPaths; }

signals:
    void fileUnlocked(const QString &path);

public slots:
    /// Reports every watched path that is no longer locked, or gone.
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

} // namespace TBK
