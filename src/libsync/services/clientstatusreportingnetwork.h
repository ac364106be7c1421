#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>
#include <QVariantMap>

class QJsonDocument;
class QNetworkReply;

namespace TBK {

class Account;
class ClientStatusReportingDatabase;

/// Sends the counted trouble to the server's diagnostics endpoint, at most
/// once a day, and starts counting again after a delivered report.
class VEDURAZER_EXPORT ClientStatusReportingNetwork : public QObject
{
    Q_OBJECT
public:
    explicit ClientStatusReportingNetwork(
        Account *account, const QSharedPointer<ClientStatusReportingDatabase> database, QObject *parent = nullptr);
    ~ClientStatusReportingNetwork() override;

    bool isInitialized() const;

    /// The report category of a status value; empty for an invalid one.
    static QByteArray classifyStatus(const int status);

    static int clientStatusReportingTrySendTimerInterval;
    static quint64 repordSendIntervalMs;

signals:
    /// The server's answer to a report arrived (or the request failed); @p delivered
    /// when it was accepted and the counts were reset.
    void reportAnswered(bool delivered);

private slots:
    void sendReportToServer();

private:
    void init();
    QVariantMap prepareReport() const;
    static void reportToServerSentSuccessfully(ClientStatusReportingDatabase &database);
    static bool isDelivered(QNetworkReply *reply, const QJsonDocument &json, int statusCode);

    Account *_account = nullptr;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    bool _isInitialized = false;
    QTimer _clientStatusReportingSendTimer;
};

} // namespace TBK
