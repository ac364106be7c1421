/*
 * Converts a folder's settings between their stored form and a FolderDefinition value. Loading
 * unescapes the alias and brings both paths into one fixed form, so code that joins or compares
 * them can rely on their slashes. Saving writes the fields back under the same keys, without
 * normalising anything again. The journal helpers build on those paths, so localPath and
 * targetPath must be filled in before they are called.
 */
#include "folders/folderdefinition.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSettings>

#include <array>
#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcFolderDefinition, "pellaris.gui.folder.definition", QtInfoMsg)

namespace {
// No replacement text contains a character that is itself escaped, so one pass over the table
// never escapes its own output. Both directions share the table; changing a spelling would leave
// names already stored with the old one undecoded.
const std::array<std::pair<QLatin1Char, QLatin1String>, 12> aliasEscapes = {{
    {QLatin1Char('/'), QLatin1String("__SLASH__")},
    {QLatin1Char('\\'), QLatin1String("__BSLASH__")},
    {QLatin1Char('?'), QLatin1String("__QMARK__")},
    {QLatin1Char('%'), QLatin1String("__PERCENT__")},
    {QLatin1Char('*'), QLatin1String("__STAR__")},
    {QLatin1Char(':'), QLatin1String("__COLON__")},
    {QLatin1Char('|'), QLatin1String("__PIPE__")},
    {QLatin1Char('"'), QLatin1String("__QUOTE__")},
    {QLatin1Char('<'), QLatin1String("__LESS_THAN__")},
    {QLatin1Char('>'), QLatin1String("__GREATER_THAN__")},
    {QLatin1Char('['), QLatin1String("__PAR_OPEN__")},
    {QLatin1Char(']'), QLatin1String("__PAR_CLOSE__")},
}};
} // namespace

// For example, "a/b:c" becomes "a__SLASH__b__COLON__c".
QString FolderDefinition::encodeAlias(const QString &alias)
{
    QString result = alias;
    for (const auto &escape : aliasEscapes) {
        result.replace(escape.first, escape.second);
    }
    return result;
}

QString FolderDefinition::decodeAlias(const QString &encoded)
{
    QString result = encoded;
    for (const auto &escape : aliasEscapes) {
        result.replace(escape.second, QString(escape.first));
    }
    return result;
}

bool FolderDefinition::load(QSettings &settings, const QString &alias, FolderDefinition *folder)
{
    folder->alias = decodeAlias(alias);
    folder->localPath = prepareLocalPath(settings.value(QStringLiteral("localPath")).toString());
    folder->journalPath = settings.value(QStringLiteral("journalPath")).toString();
    folder->targetPath = prepareTargetPath(settings.value(QStringLiteral("targetPath")).toString());
    folder->paused = settings.value(QStringLiteral("paused")).toBool();
    // A missing key reads as true here, although a freshly constructed definition starts with
    // false.
    folder->ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), QVariant(true)).toBool();
    folder->navigationPaneClsid = settings.value(QStringLiteral("navigationPaneClsid")).toUuid();

    // Set first, so that an unknown mode string below falls back to Off with only a warning.
    folder->virtualFilesMode = Vfs::Off;
    const QString vfsModeString = settings.value(QStringLiteral("virtualFilesMode")).toString();
    if (!vfsModeString.isEmpty()) {
        if (const auto mode = Vfs::modeFromString(vfsModeString)) {
            folder->virtualFilesMode = *mode;
        } else {
            qCWarning(lcFolderDefinition) << "Unknown virtualFilesMode:" << vfsModeString << "assuming 'off'";
        }
    } else if (settings.value(QStringLiteral("usePlaceholders")).toBool()) {
        folder->virtualFilesMode = Vfs::WithSuffix;
        folder->vfsUpgradePending = true;
    }
    return true;
}

// Writes into the group the settings are positioned on. The alias is not written, because load
// takes it from the group name.
void FolderDefinition::save(QSettings &settings, const FolderDefinition &folder)
{
    settings.setValue(QStringLiteral("localPath"), folder.localPath);
    settings.setValue(QStringLiteral("journalPath"), folder.journalPath);
    settings.setValue(QStringLiteral("targetPath"), folder.targetPath);
    settings.setValue(QStringLiteral("paused"), folder.paused);
    settings.setValue(QStringLiteral("ignoreHiddenFiles"), folder.ignoreHiddenFiles);
    settings.setValue(QStringLiteral("virtualFilesMode"), Vfs::modeToString(folder.virtualFilesMode));
    settings.setValue(QStringLiteral("version"), folder.version());
    if (!folder.navigationPaneClsid.isNull()) {
        settings.setValue(QStringLiteral("navigationPaneClsid"), folder.navigationPaneClsid);
    } else {
        // Drops an id saved earlier, which load would otherwise read back.
        settings.remove(QStringLiteral("navigationPaneClsid"));
    }
}

// An empty path comes out as "/".
QString FolderDefinition::prepareLocalPath(const QString &path)
{
    QString p = QDir::fromNativeSeparators(path);
    if (!p.endsWith(QLatin1Char('/'))) {
        p.append(QLatin1Char('/'));
    }
    return p;
}

// For example, "photos/" is cut to "photos" and then becomes "/photos".
QString FolderDefinition::prepareTargetPath(const QString &path)
{
    QString p = path;
    if (p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    // Doing this second ensures the empty string or "/" come out as "/".
    if (!p.startsWith(QLatin1Char('/'))) {
        p.prepend(QLatin1Char('/'));
    }
    return p;
}

QString FolderDefinition::journalFilePath() const
{
    return QDir(localPath).filePath(journalPath);
}

// The account must not be null, but it may lack credentials, in which case the user passed on is
// empty. FolderMan::addFolder stores the result as journalPath.
QString FolderDefinition::standardJournalName(const AccountPtr &account) const
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return SyncJournalDb::makeDbName(localPath, account->url(), targetPath, user);
}

} // namespace TBK
