#pragma once

#include "account/accountfwd.h"
#include "vfs.h"

#include <QString>
#include <QUuid>

class QSettings;

namespace TBK {

/**
 * A synced folder as the settings keep it: a group of its own, named by the escaped
 * alias, inside one of the folder groups of its account's group. A plain value.
 */
struct FolderDefinition
{
    /// The highest "version" of a single folder this client reads; a folder stored with a
    /// larger one belongs to a newer client and is left alone. This client itself writes 3
    /// (Cloud Files mode) or 2.
    static constexpr int maxFolderVersion = 5;
    /// The highest "version" of a whole folder group this client reads.
    static constexpr int maxFolderGroupVersion = 1;

    QString alias;
    /// "/" separators, always ends with "/" after reading.
    QString localPath;
    /// Relative to localPath (normally ".sync_<12 hex digits>.db").
    QString journalPath;
    /// Begins with "/", no trailing "/" (the root is "/").
    QString targetPath;
    bool paused = false;
    bool ignoreHiddenFiles = false;
    Vfs::Mode virtualFilesMode = Vfs::Off;
    QUuid navigationPaneClsid;
    /// Not stored: the legacy key "usePlaceholders" was set.
    bool vfsUpgradePending = false;

    /// Fills `folder` from the group `settings` is positioned on; the alias comes from
    /// the group's escaped name. Always true.
    static bool load(QSettings &settings, const QString &alias, FolderDefinition *folder);
    static void save(QSettings &settings, const FolderDefinition &folder);

    static QString prepareLocalPath(const QString &path);
    static QString prepareTargetPath(const QString &path);

    /// localPath joined with journalPath (an absolute journalPath stays as it is).
    QString journalFilePath() const;
    QString standardJournalName(const AccountPtr &account) const;

    /// The "version" a folder definition is saved with.
    int version() const { return virtualFilesMode == Vfs::WindowsCfApi ? 3 : 2; }

    /// Group names are the alias with the characters settings files and other systems
    /// treat specially spelt out; decoding is the exact inverse for every alias that
    /// does not itself contain such a spelling.
    static QString encodeAlias(const QString &alias);
    static QString decodeAlias(const QString &encoded);
};

} // namespace TBK
