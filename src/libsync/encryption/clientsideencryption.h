#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>

namespace TBK {

/// An account's end-to-end-encryption keys, certificate and mnemonic. The
/// account only holds it; all key handling belongs to the encryption code.
class VEDURAZER_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    ClientSideEncryption();
    ~ClientSideEncryption() override;

    /// Null while the keys are not loaded; discovery reads both to tell whether
    /// encryption is set up on this client.
    QByteArray privateKey() const { return _privateKey; }
    QSslKey publicKey() const { return _publicKey; }

private:
    QByteArray _privateKey;
    QSslKey _publicKey;
    QSslCertificate _certificate;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;
};

} // namespace TBK
