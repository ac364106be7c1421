#pragma once

#include "sharing/ocsjob.h"

namespace TBK {

/// The search for possible recipients of a share.
class OcsShareeJob : public OcsJob
{
    Q_OBJECT
public:
    explicit OcsShareeJob(const AccountPtr &account);

    void getSharees(
        const QString &search, const QString &itemType, int page = 1, int perPage = 50, bool lookup = false);

signals:
    void shareeJobFinished(const QJsonDocument &reply);

private slots:
    void jobDone(const QJsonDocument &reply);
};

} // namespace TBK
