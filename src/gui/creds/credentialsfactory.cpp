/*
 * Picks the credentials class by an exact, case-sensitive match of the authentication type and
 * falls back to a dummy, so each string yields a new object.
 */
#include "creds/credentialsfactory.h"

#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"

#include "creds/dummycredentials.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcGuiCredentials, "pellaris.gui.credentials", QtInfoMsg)

namespace CredentialsFactory {

AbstractCredentials *create(const QString &type)
{
    // An account without a stored type counts as http, without a warning.
    if (type == QLatin1String("http") || type.isEmpty()) {
        return new HttpCredentialsGui;
    }
    if (type == QLatin1String("dummy")) {
        return new DummyCredentials;
    }
    if (type == QLatin1String("webflow")) {
        return new WebFlowCredentials;
    }
    qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
    return new DummyCredentials;
}

} // namespace CredentialsFactory

} // namespace TBK
