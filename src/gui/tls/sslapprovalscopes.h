#pragma once

#include "account/accountfwd.h"

#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>

namespace TBK {

/**
 * What a user's "trust this certificate anyway" covers: one certificate, for one host,
 * for the kinds of errors the dialog showed. A later error of another kind (the
 * certificate expired since) or the same certificate presented for another host is
 * asked about again.
 *
 * Kept on the account (a dynamic property) and saved with it; an entry is
 * "<sha-256 of the certificate in hex> <host> <error code>,<error code>...".
 */
namespace SslApprovalScopes {

/// The name of the account property and of the key in the account's settings.
extern const char propertyName[];
extern const char settingsKey[];

bool covers(const Account &account, const QSslCertificate &certificate, const QString &host, QSslError::SslError kind);
/// Adds the kinds to the certificate's scope for the host.
void add(
    Account &account, const QSslCertificate &certificate, const QString &host, const QList<QSslError::SslError> &kinds);

QStringList entries(const Account &account);
/// Restores saved entries; malformed ones are dropped.
void setEntries(Account &account, const QStringList &entries);

} // namespace SslApprovalScopes

} // namespace TBK
