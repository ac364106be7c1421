/*
 * Keeps one bookmark line per synced folder in the GTK bookmarks file. A change of the setting or
 * a request arms a single-shot timer, and its timeout reads the file, compares addresses in a
 * normalized form and rewrites the file only if its lines would differ. The addresses this program
 * wrote are kept in the settings, which separates a line it may remove from one of the user's.
 * That record is widened before the file is replaced and narrowed afterwards, and this order must
 * stay.
 */
#include "folders/navigationpanehelper.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>

namespace TBK {

Q_LOGGING_CATEGORY(lcNavPane, "pellaris.gui.folder.navigationpane", QtInfoMsg)

namespace {
const QString settingsGroup = QStringLiteral("NavigationPane");
const QString ownBookmarksKey = QStringLiteral("bookmarks");

// The address is everything before the first space, the label the rest. Spaces inside an address
// are written as %20, so they do not end it early.
QString navigationPaneUriOf(const QString &line)
{
    return line.section(QLatin1Char(' '), 0, 0);
}

/// One spelling of a bookmark's address, whichever characters its writer escaped.
QString navigationPaneKeyOf(const QString &uri)
{
    return QUrl::fromEncoded(uri.toUtf8(), QUrl::TolerantMode)
        .adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
        .toString(QUrl::FullyDecoded);
}
} // namespace

NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : _folderMan(folderMan)
{
    _updateTimer.setSingleShot(true);
    connect(&_updateTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);
    const bool show = ConfigFile().showInExplorerNavigationPane();
    // Applied as a change: at start-up there are no folders yet, so this only
    // schedules the first update, which runs once they are set up.
    _showInExplorerNavigationPane = !show;
    setShowInExplorerNavigationPane(show);
}

QString NavigationPaneHelper::bookmarksFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/gtk-3.0/bookmarks");
}

void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    // Without this return a repeated call would give each folder a new id and save it again for
    // nothing.
    if (show == _showInExplorerNavigationPane) {
        return;
    }
    _showInExplorerNavigationPane = show;
    for (auto *folder : _folderMan->map()) {
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
        // Saved, or the next start would find the folders without their entries.
        folder->saveToSettings();
    }
    scheduleUpdateCloudStorageRegistry();
}

void NavigationPaneHelper::scheduleUpdateCloudStorageRegistry()
{
    // A pending timer is not restarted: a steady stream of requests cannot push the update further
    // away than the first request's delay.
    if (!_updateTimer.isActive()) {
        _updateTimer.start(updateDelayMs);
    }
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    // On a direct call this drops the pending timeout, which would otherwise repeat the update.
    _updateTimer.stop();
    const QString path = bookmarksFilePath();
    const QFileInfo info(path);
    // exists() follows a link, so a link whose target is gone is caught by isSymLink() alone. A
    // missing file passes, and is created below when there are lines for it.
    if (info.isSymLink() || (info.exists() && !info.isFile())) {
        qCWarning(lcNavPane) << "Not touching the sidebar bookmarks: not a plain file:" << path;
        return;
    }
    if (info.size() > maxBookmarksFileSize) {
        qCWarning(lcNavPane) << "Not touching the sidebar bookmarks: the file is too large:" << path;
        return;
    }
    QStringList lines;
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcNavPane) << "Cannot read" << path << file.errorString();
            return;
        }
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        file.close();
        // Text ending in a line break splits into one empty string too many: "a\nb\n" gives three
        // parts. It is dropped here and the break is added again on writing, so that an unchanged
        // file compares equal.
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
    }

    auto settings = ConfigFile::settingsWithGroup(settingsGroup);
    const QStringList ownBefore = settings->value(ownBookmarksKey).toStringList();

    // The lines every folder with an entry should have, in folder order.
    QStringList wantedUris;
    QStringList wantedLines;
    // With the setting off both lists stay empty, which makes every line recorded as ours an
    // unused one below.
    if (_showInExplorerNavigationPane) {
        const bool manyAccounts = AccountManager::instance() && AccountManager::instance()->accounts().size() > 1;
        for (auto *folder : _folderMan->map()) {
            if (folder->definition().navigationPaneClsid.isNull()) {
                // A folder that was set up without one (the set-up from the command line,
                // an older settings file) gets its entry like every other.
                folder->setNavigationPaneClsid(QUuid::createUuid());
                folder->saveToSettings();
            }
            QString title = folder->shortGuiRemotePathOrAppName();
            if (manyAccounts && folder->accountState() && folder->accountState()->account()) {
                title += QStringLiteral(" - ") + folder->accountState()->account()->displayName();
            }
            // A line break in a title would turn the rest of it into a bookmark line of its own.
            title.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
            const QString uri = QString::fromUtf8(QUrl::fromLocalFile(folder->cleanPath()).toEncoded());
            if (wantedUris.contains(navigationPaneKeyOf(uri))) {
                continue; // two accounts' folders in one place: one line
            }
            qCInfo(lcNavPane) << "Sidebar entry: saving path" << folder->cleanPath();
            // This list holds keys, `wantedLines` the text to write. Both grow together, so one
            // index means the same folder in both.
            wantedUris.append(navigationPaneKeyOf(uri));
            wantedLines.append(uri + QLatin1Char(' ') + title);
        }
    }
    QStringList ownKeysBefore;
    for (const auto &uri : ownBefore) {
        ownKeysBefore.append(navigationPaneKeyOf(uri));
    }

    QStringList result;
    QStringList present;
    for (const auto &line : qAsConst(lines)) {
        const QString key = navigationPaneKeyOf(navigationPaneUriOf(line));
        // Both conditions are needed: a bookmark the user made for the same place is not in the
        // record, and stays when the folder goes.
        if (ownKeysBefore.contains(key) && !wantedUris.contains(key)) {
            qCInfo(lcNavPane) << "Sidebar entry now unused, removing" << navigationPaneUriOf(line);
            continue;
        }
        if (wantedUris.contains(key) && present.contains(key)) {
            continue; // once per folder
        }
        present.append(key);
        result.append(line);
    }
    QStringList own;
    for (int i = 0; i < wantedUris.size(); ++i) {
        const QString &key = wantedUris.at(i);
        const QString uri = navigationPaneUriOf(wantedLines.at(i));
        // A line that had to be added is ours. One already there is ours only if the record said
        // so before; otherwise the user made it, and claiming it would let a later update remove
        // it.
        if (!present.contains(key)) {
            result.append(wantedLines.at(i));
            own.append(uri);
        } else if (ownKeysBefore.contains(key)) {
            own.append(uri);
        }
    }
    // The record is stored even when the file stays as it is, since addresses may have left it: a
    // folder that is gone and whose line the user had already deleted.
    if (result == lines) {
        settings->setValue(ownBookmarksKey, own);
        return;
    }
    // Until the file is replaced, both the lines going and the lines coming count as
    // ours: a program killed in between leaves none of them to pass for the user's.
    QStringList claimed = ownBefore;
    for (const auto &uri : qAsConst(own)) {
        if (!claimed.contains(uri)) {
            claimed.append(uri);
        }
    }
    settings->setValue(ownBookmarksKey, claimed);
    // Forces the wider claim to disk before the file changes; a claim still in memory would be
    // lost with the program.
    settings->sync();

    QString error;
    if (!FileSystem::mkpath(info.absolutePath(), &error)) {
        qCWarning(lcNavPane) << "Cannot create" << info.absolutePath() << error;
        return;
    }
    QSaveFile out(path);
    QByteArray data = result.join(QLatin1Char('\n')).toUtf8();
    if (!result.isEmpty()) {
        data.append('\n');
    }
    // QSaveFile writes beside the target and replaces it on commit, so a failure leaves the old
    // bookmarks in place. The wider claim then stays stored as well, and the next update works
    // from it.
    if (!out.open(QIODevice::WriteOnly) || !FileSystem::writeAll(out, data, &error) ||
        !FileSystem::commit(out, &error)) {
        qCWarning(lcNavPane) << "Cannot write" << path << error << out.errorString();
        return;
    }
    settings->setValue(ownBookmarksKey, own);
}

} // namespace TBK
