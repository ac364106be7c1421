#pragma once

#include "sharing/ocsjob.h"

namespace TBK {

/// The server's navigation apps; a caller that kept an ETag sends "If-None-Match"
/// through `addRawHeader` and gets 304 with a null document when nothing changed.
class OcsNavigationAppsJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsNavigationAppsJob(const AccountPtr &account);

    void getNavigationApps();

signals:
    void appsJobFinished(const QJsonDocument &reply, int statusCode);

private slots:
    void jobDone(const QJsonDocument &reply, int statusCode);
};

} // namespace TBK
