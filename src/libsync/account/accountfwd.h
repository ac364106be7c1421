#pragma once

#include <QSharedPointer>
#include <QWeakPointer>

namespace TBK {

/// The account by name only, for headers that pass it around without using it.
class Account;
using AccountPtr = QSharedPointer<Account>;
using AccountWeakPtr = QWeakPointer<Account>;

} // namespace TBK
