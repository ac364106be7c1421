#include "encryption/clientsideencryption.h"

namespace TBK {

ClientSideEncryption::ClientSideEncryption()
    : _certificate(QByteArray())
{ }

ClientSideEncryption::~ClientSideEncryption() = default;

} // namespace TBK
