#pragma once

#include "vedurazerlib.h"

#include "account/abstractsslerrorhandler.h"

#include <QNetworkReply>
#include <QObject>
#include <QUrl>

namespace TBK {

/// Downloads an icon by URL and hands over its bytes. Sends at once; deletes
/// itself once the reply finished.
class VEDURAZER_EXPORT IconJob : public QObject
{
    Q_OBJECT
public:
    explicit IconJob(AccountPtr account, const QUrl &url, QObject *parent = nullptr);

signals:
    void jobFinished(const QByteArray &iconData);
    void error(QNetworkReply::NetworkError errorType);

private slots:
    void finished();

private:
    bool _tooLarge = false;
};

} // namespace TBK
