#pragma once

#include "vedurazerlib.h"

#include "account/clientstatusreportingcommon.h"

#include <QByteArray>
#include <QHash>
#include <QSharedPointer>

#include <memory>

namespace TBK {

class Account;
class ClientStatusReportingDatabase;
class ClientStatusReportingNetwork;

/// Counts client trouble per account and has it reported to the server.
class VEDURAZER_EXPORT ClientStatusReporting
{
public:
    explicit ClientStatusReporting(Account *account);
    ~ClientStatusReporting();
    ClientStatusReporting(const ClientStatusReporting &) = delete;
    ClientStatusReporting &operator=(const ClientStatusReporting &) = delete;

private:
    // Reached through the account only.
    friend class Account;
    void reportClientStatus(const ClientStatusReportingStatus status) const;

    bool _isInitialized = false;
    QHash<int, QByteArray> _statusNamesAndHashes;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    std::unique_ptr<ClientStatusReportingNetwork> _reporter;
};

} // namespace TBK
