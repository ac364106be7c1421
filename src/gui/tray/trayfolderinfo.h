#pragma once

#include <QMetaType>
#include <QString>

namespace TBK {

/// One entry of the tray's folder menu: the account's synced local folder or a group
/// folder on the server.
class TrayFolderInfo
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString parentPath MEMBER parentPath)
    Q_PROPERTY(QString fullPath MEMBER fullPath)
    Q_PROPERTY(bool isGroupFolder READ isGroupFolder CONSTANT)

public:
    enum FolderType { LocalFolder = 0, GroupFolder = 1 };

    TrayFolderInfo() = default;
    TrayFolderInfo(const QString &name, const QString &parentPath, const QString &fullPath, FolderType type)
        : name(name)
        , parentPath(parentPath)
        , fullPath(fullPath)
        , folderType(type)
    { }

    bool isGroupFolder() const { return folderType == GroupFolder; }

    QString name; // last component of a group folder's mount point, or the local folder's short path
    QString parentPath; // the other components joined with "/"
    QString fullPath; // the mount point as the server sends it, or the local folder's path
    FolderType folderType = LocalFolder;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::TrayFolderInfo)
