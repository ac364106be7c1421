#pragma once

#include "account/accountfwd.h"

#include <QDialog>
#include <QVariantMap>

#include <memory>

class QNetworkReply;

namespace TBK {

namespace Ui {
class InvalidFilenameDialog;
}

class Folder;

/// "Invalid filename": a file whose name this system or the server refuses gets a new
/// name where it lives: on the server by a MOVE that never replaces anything there,
/// or, when the server does not have the file, on the local disk. Only the server's
/// "not found" counts as "free" or "not on the server"; any other failed check is
/// shown and nothing moves.
class InvalidFilenameDialog : public QDialog
{
    Q_OBJECT
public:
    enum class FileOrigin {
        SyncedFile = 0, ///< the server may have it: its permissions are checked first
        LocalOnlyFile = 1, ///< only here: renaming is offered at once
    };
    Q_ENUM(FileOrigin)

    InvalidFilenameDialog(
        AccountPtr account, Folder *folder, const QString &filePath, FileOrigin fileOrigin, QWidget *parent = nullptr);
    ~InvalidFilenameDialog() override;

    void accept() override;

    const Ui::InvalidFilenameDialog &form() const { return *_form; }

signals:
    void acceptedInvalidName(const QString &filePath);

public slots:
    void useInvalidName();

private:
    void checkIfAllowedToRename();
    void onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply = nullptr);
    void enableRenaming();
    bool processLeadingOrTrailingSpacesError(const QString &name);
    void validateNewFilename(const QString &text);
    void onRemoteDestinationFileAlreadyExists();
    void onRemoteDestinationFileDoesNotExist();
    void onRemoteSourceFileAlreadyExists();
    void onRemoteSourceFileDoesNotExist();
    /// A failed existence check that is not "not found": shown, and the rename stops.
    void onCheckFailed(QNetworkReply *reply);
    void setRenaming(bool renaming);

    QString serverPathOf(const QString &relativeName) const;
    QString localPathOf(const QString &relativeName) const;

    std::unique_ptr<Ui::InvalidFilenameDialog> _form;
    AccountPtr _account;
    Folder *_folder;
    QString _filePath;
    QString _relativeFolderPath;
    QString _relativeFileName;
    QString _originalFileName;
    QString _newFilename;
    FileOrigin _fileOrigin;
    bool _renaming = false;
};

} // namespace TBK
