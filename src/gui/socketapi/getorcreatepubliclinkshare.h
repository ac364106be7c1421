#pragma once

#include "account/accountfwd.h"

#include <QJsonArray>
#include <QObject>

namespace TBK {

/**
 * Finds the public link share that the context menu made for a file earlier (by its
 * name), or makes one, and reports its link. One per command; reports exactly one of
 * `done` or `error`, then deletes itself.
 *
 * Kept small and beside the socket API: it speaks the two OCS sharing calls it needs
 * (list the file's shares, create a link share) and nothing else of sharing.
 */
class GetOrCreatePublicLinkShare : public QObject
{
    Q_OBJECT
public:
    GetOrCreatePublicLinkShare(
        const AccountPtr &account, const QString &serverPath, bool secureFileDrop, QObject *parent = nullptr);

    void run();

    /// The name that marks the share the context menu made.
    static QString contextMenuShareName();

signals:
    void done(const QString &link);
    void error(const QString &message);

private slots:
    void sharesFetched(const QJsonArray &shares);
    void linkShareCreated(const QString &link);
    void linkShareRequiresPassword(const QString &message);
    void serverError(int code, const QString &message);

private:
    void finishWith(const QString &link, const QString &errorMessage);
    void createShare();

    AccountPtr account;
    QString serverPath;
    bool secureFileDrop = false;
    bool _finished = false;
};

} // namespace TBK
