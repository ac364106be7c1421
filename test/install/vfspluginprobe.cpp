// Loads the suffix virtual-file plug-in as a folder with virtual files does, then prints
// the files of the project's libraries that the process has mapped, one a line. The
// installation test runs it from an installed prefix.
#include "vfs.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const std::unique_ptr<TBK::Vfs> vfs = TBK::createVfsFromPlugin(TBK::Vfs::WithSuffix);
    if (!vfs) {
        fprintf(stderr, "the suffix plug-in was not loaded\n");
        return 1;
    }
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly | QIODevice::Text)) {
        fprintf(stderr, "cannot read /proc/self/maps\n");
        return 1;
    }
    QSet<QByteArray> seen;
    for (QByteArray line = maps.readLine(); !line.isEmpty(); line = maps.readLine()) {
        const int slash = line.indexOf('/');
        const QByteArray path = slash < 0 ? QByteArray() : line.mid(slash).trimmed();
        if (path.contains("dravik") && !seen.contains(path)) {
            seen.insert(path);
            printf("%s\n", path.constData());
        }
    }
    return 0;
}
