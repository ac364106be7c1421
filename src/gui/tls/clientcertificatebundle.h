#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace TBK {

/// A TLS client certificate with its key, as read from a PKCS#12 bundle (.p12, .pfx).
struct ClientCertificateBundle
{
    QByteArray bundle; // the file's bytes, for the keychain
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> caCertificates;

    /// Reads and unlocks the bundle at `path` with the password's bytes (the local 8-bit
    /// encoding of what was typed, as they are kept); on failure returns false with a text
    /// for the client-certificate dialog in `error`.
    static bool load(const QString &path, const QByteArray &password, ClientCertificateBundle *out, QString *error);
};

} // namespace TBK
