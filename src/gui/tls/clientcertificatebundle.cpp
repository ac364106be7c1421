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
    // One text for every way a bundle fails to open: the dialog shows the path beside it.
    const auto fail = [error] {
        if (error)
            *error = bundleTr("Could not load certificate. Maybe wrong password?");
        return false;
    };
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || info.size() > maxBundleSize)
        return fail();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail();
    ClientCertificateBundle result;
    result.bundle = file.read(maxBundleSize + 1);
    QBuffer buffer(&result.bundle);
    buffer.open(QIODevice::ReadOnly);
    if (result.bundle.size() > maxBundleSize ||
        !QSslCertificate::importPkcs12(&buffer, &result.key, &result.certificate, &result.caCertificates, password) ||
        result.certificate.isNull() || result.key.isNull()) {
        return fail();
    }
    if (out)
        *out = result;
    return true;
}

} // namespace TBK
