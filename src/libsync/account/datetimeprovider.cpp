/*
 * Answers both queries from the system clock in local time, anew on each call.
 */
#include "account/datetimeprovider.h"

namespace TBK {

DateTimeProvider::~DateTimeProvider() = default;

QDateTime DateTimeProvider::currentDateTime() const
{
    return QDateTime::currentDateTime();
}

QDate DateTimeProvider::currentDate() const
{
    return QDate::currentDate();
}

} // namespace TBK
