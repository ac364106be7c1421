#include "accounts/davredirect.h"

namespace TBK {

QUrl baseUrlOfDavRedirect(const QUrl &target, const QString &davPath)
{
    // davPath starts with "/" itself ("/remote.php/dav/files/<user>/"); the target's path
    // must end with it, with or without the final "/".
    QString expected = davPath;
    if (!expected.startsWith(QLatin1Char('/')))
        expected.prepend(QLatin1Char('/'));
    QString path = target.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    if (!expected.endsWith(QLatin1Char('/')))
        expected += QLatin1Char('/');
    if (!path.endsWith(expected))
        return QUrl();
    QUrl base = target;
    base.setPath(path.left(path.size() - expected.size()));
    base.setQuery(QString());
    base.setFragment(QString());
    return base;
}

} // namespace TBK
