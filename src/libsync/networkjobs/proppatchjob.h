#pragma once

#include "networkjobs/abstractnetworkjob.h"

#include <QMap>

namespace TBK {

/// Sets properties of one resource (PROPPATCH).
class VEDURAZER_EXPORT ProppatchJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit ProppatchJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    void start() override;

    /// Names as for PROPFIND; values are plain text (escaped when sent).
    void setProperties(const QMap<QByteArray, QByteArray> &properties);
    QMap<QByteArray, QByteArray> properties() const;

signals:
    void success();
    void finishedWithError();

private slots:
    bool finished() override;

private:
    QMap<QByteArray, QByteArray> _properties;
};

} // namespace TBK
