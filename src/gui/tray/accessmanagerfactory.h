#pragma once

#include <QQmlNetworkAccessManagerFactory>

namespace TBK {

/// The network access of the tray's QML: the client's access manager (which decorates
/// every request) with a disk cache in the user's cache folder.
class AccessManagerFactory : public QQmlNetworkAccessManagerFactory
{
public:
    QNetworkAccessManager *create(QObject *parent) override;
};

} // namespace TBK
