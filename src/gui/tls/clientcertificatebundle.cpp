#include "tls/clientcertificatebundle.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace TBK {

namespace {
// A bundle is a few kilobytes; anything far larger is not one.
constexpr qint64 maxBundleSize = 1024 * 1024;

QString bundleTr(const char *text)
{
    return QCoreApplication::translate("TBK::ClientCertificateBundle", text);
}
} // namespace

bool ClientCertificateBundle::load(
    const QString &path, const QByteArray &password, ClientCertificateBundle *out, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile())
        return fail(bundleTr("Could not find the certificate file."));
    if (info.size() > maxBundleSize)
        return fail(bundleTr("The file is too large to be a certificate bundle."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(bundleTr("Could not read the certificate file: %1").arg(file.errorString()));
    ClientCertificateBundle result;
    result.bundle = file.read(maxBundleSize + 1);
    QBuffer buffer(&result.bundle);
    buffer.open(QIODevice::ReadOnly);
    if (!QSslCertificate::importPkcs12(&buffer, &result.key, &result.certificate, &result.caCertificates, password) ||
        result.certificate.isNull() || result.key.isNull()) {
        return fail(bundleTr("Could not load certificate. Maybe wrong password?"));
    }
    if (out)
        *out = result;
    return true;
}

} // namespace TBK
