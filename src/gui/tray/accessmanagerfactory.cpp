/*
 * Makes a new access manager on each call and gives it a disk cache that is its child and so goes
 * away with it.
 */
#include "accessmanagerfactory.h"

#include "account/accessmanager.h"

#include <QNetworkDiskCache>
#include <QStandardPaths>

namespace TBK {

QNetworkAccessManager *AccessManagerFactory::create(QObject *parent)
{
    auto *manager = new AccessManager(parent);
    auto *cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
    return manager;
}

} // namespace TBK
