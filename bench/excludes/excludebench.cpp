// Loads a large generated exclude list, then walks a generated tree the way discovery
// does (each directory before its contents, each with a one-line list of its own) and
// times the load, the walk and the matching of whole paths (as the folder watcher does).
//
//   excludebench [patterns=5000] [folders=100] [paths=100000]

#include "excludedfiles.h"
#include "heap.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// A mix like real lists: plain names, suffix globs, folder-only names, full-path globs
// and removable entries.
QByteArray generatedList(int count)
{
    QByteArray list;
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        switch (i % 10) {
        case 0:
        case 1:
        case 2:
        case 3:
            list += "build-output-" + n + "\n";
            break;
        case 4:
        case 5:
            list += "*.tmp" + n + "\n";
            break;
        case 6:
        case 7:
            list += "cache" + n + "/\n";
            break;
        case 8:
            list += "projects/p" + n + "/*.log\n";
            break;
        default:
            list += "]scratch-" + n + "-??.bak\n";
            break;
        }
    }
    return list;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

int main(int argc, char **argv)
{
    // As the client sets its heap up.
    TBK::setUpHeap();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int patterns = args.value(1, QStringLiteral("5000")).toInt();
    const int folders = args.value(2, QStringLiteral("100")).toInt();
    const int paths = args.value(3, QStringLiteral("100000")).toInt();

    QTemporaryDir tmp;
    const QString root = tmp.path() + QLatin1Char('/');
    const QString rootList = tmp.path() + QStringLiteral("/root-exclude.lst");
    if (!writeFile(rootList, generatedList(patterns)))
        return 1;
    for (int i = 0; i < folders; ++i) {
        const QString dir = root + QStringLiteral("d%1").arg(i);
        if (!QDir().mkpath(dir) || !writeFile(dir + QStringLiteral("/.sync-exclude.lst"), "local-only-file\n"))
            return 1;
    }

    QElapsedTimer timer;
    timer.start();
    ExcludedFiles excludes(root);
    excludes.addExcludeFilePath(rootList);
    excludes.reloadExcludeFiles();
    const double rootLoad = timer.nsecsElapsed() / 1e9;

    // Discovery: every directory, then the files in it.
    timer.restart();
    const int filesPerFolder = folders ? paths / folders : 0;
    int excluded = 0;
    for (int d = 0; d < folders; ++d) {
        const QString dir = QStringLiteral("d%1").arg(d);
        excludes.traversalPatternMatch(dir, DOdadEnums::ItemTypeDirectory);
        for (int f = 0; f < filesPerFolder; ++f) {
            const QString name = QStringLiteral("%1/file-%2.%3")
                                     .arg(dir)
                                     .arg(f)
                                     .arg(f % 7 == 0 ? QStringLiteral("tmp34") : QStringLiteral("txt"));
            if (excludes.traversalPatternMatch(name, DOdadEnums::ItemTypeFile) != DODAD_EXCLUDE_NONE)
                ++excluded;
        }
    }
    const double walk = timer.nsecsElapsed() / 1e9;

    // Whole paths, as the folder watcher asks.
    timer.restart();
    const int watched = qMin(paths, 20000);
    int watchedExcluded = 0;
    for (int i = 0; i < watched; ++i) {
        const QString path = root + QStringLiteral("d%1/file-%2.tmp%3").arg(i % qMax(folders, 1)).arg(i).arg(i % 20);
        if (excludes.isExcluded(path, root, false))
            ++watchedExcluded;
    }
    const double watch = timer.nsecsElapsed() / 1e9;

    std::printf("patterns %d, folders with a list %d, files %d\n", patterns, folders, filesPerFolder * folders);
    std::printf("root list load       %8.3f s\n", rootLoad);
    std::printf("walk (lists + files) %8.3f s (%d excluded)\n", walk, excluded);
    std::printf("whole-path checks    %8.3f s (%.0f paths/s, %d of %d excluded)\n", watch, watched / watch,
        watchedExcluded, watched);
    return 0;
}
