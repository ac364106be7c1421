#pragma once

#include <QByteArray>
#include <QString>

namespace TBK {

/// Makes a self-signed certificate for 127.0.0.1 and localhost, valid for a year, and its
/// key, both as PEM.
bool makeSelfSignedCertificate(QByteArray *certPem, QByteArray *keyPem, QString *error);

} // namespace TBK
