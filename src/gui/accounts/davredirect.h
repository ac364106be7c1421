#pragma once

#include <QString>
#include <QUrl>

namespace TBK {

/// Whether a redirect target names the DAV path of `davPath` below some base: the base
/// URL when it does, an empty URL otherwise. The account wizard and the command-line
/// set-up follow such a redirect by moving the account to that base.
QUrl baseUrlOfDavRedirect(const QUrl &target, const QString &davPath);

} // namespace TBK
