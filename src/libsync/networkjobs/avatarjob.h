#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QImage>

namespace TBK {

/// Downloads a user's avatar at a given size and decodes it.
class VEDURAZER_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    /// @p size in pixels; the server answers with a square image, which is kept at most
    /// that large.
    explicit AvatarJob(const AccountPtr &account, const QString &userId, int size, QObject *parent = nullptr);

    void start() override;

    /// The avatar cut into a circle, for display; a null image stays null.
    static QImage makeCircularAvatar(const QImage &baseAvatar);

signals:
    /// A null image when the avatar could not be had.
    void avatarPixmap(const QImage &);

protected:
    bool finished() override;

private:
    QUrl _avatarUrl;
    int _size;
};

} // namespace TBK
