#pragma once

#include "networkjobs/simplefilejob.h"

namespace TBK {

/// Deletes a resource through an OCS-flagged DELETE; reports the HTTP status.
class VEDURAZER_EXPORT DeleteApiJob : public SimpleFileJob
{
    Q_OBJECT
public:
    explicit DeleteApiJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void result(int httpCode);

protected slots:
    bool finished() override;
};

} // namespace TBK
