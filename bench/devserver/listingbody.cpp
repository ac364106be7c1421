// Prints the body of the client's listing request for a folder below the sync root, built
// by the client's own code (the discovery job's property list and the listing job's
// request body), for an account of the development server with its default capabilities
// and, with the argument "locking", with locking announced. The listing benchmark sends
// exactly these bytes.
#include "account/account.h"
#include "devserver.h"
#include "discovery/discoverysingledirectoryjob.h"
#include "networkjobs/propfindrequest.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool locking = argc > 1 && qstrcmp(argv[1], "locking") == 0;
    TBK::DevServer server; // not started: only its capabilities and version are read
    QJsonObject capabilities = server.capabilities();
    if (locking) {
        QJsonObject files = capabilities.value(QStringLiteral("files")).toObject();
        files.insert(QStringLiteral("locking"), QStringLiteral("1.0"));
        files.insert(QStringLiteral("api-feature-lock-type"), QStringLiteral("1.0"));
        capabilities.insert(QStringLiteral("files"), files);
    }
    TBK::AccountPtr account = TBK::Account::create();
    account->setCapabilities(capabilities.toVariantMap());
    account->setServerVersion(TBK::DevServerOptions().serverVersion);
    const QByteArray body =
        TBK::propfindRequestBody(TBK::DiscoverySingleDirectoryJob::discoveryProperties(account, false), true);
    fwrite(body.constData(), 1, size_t(body.size()), stdout);
    return 0;
}
