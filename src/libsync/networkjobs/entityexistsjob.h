#pragma once

#include "networkjobs/abstractnetworkjob.h"

namespace TBK {

/// Tests that a resource exists (HEAD); the receiver reads the status itself.
class VEDURAZER_EXPORT EntityExistsJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit EntityExistsJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void start() override;

signals:
    void exists(QNetworkReply *reply);

private slots:
    bool finished() override;
};

} // namespace TBK
