#pragma once

#include <QString>

namespace TBK {

class AbstractCredentials;

namespace CredentialsFactory {

/// New credentials of the class the authentication type names; the caller owns
/// them (and hands them to the account). Unknown types get credentials that never
/// authenticate.
AbstractCredentials *create(const QString &type);

} // namespace CredentialsFactory

} // namespace TBK
