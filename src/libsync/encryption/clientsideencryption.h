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

private:
    QByteArray _privateKey;
    QSslKey _publicKey;
    QSslCertificate _certificate;
    QString _mnemonic;
    bool _newMnemonicGenerated = false;
};

} // namespace TBK
