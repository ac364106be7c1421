#pragma once

#include "vedurazerlib.h"

#include <QDate>
#include <QDateTime>

namespace TBK {

/// The system clock, replaceable where texts depend on the current time.
class VEDURAZER_EXPORT DateTimeProvider
{
public:
    virtual ~DateTimeProvider();

    virtual QDateTime currentDateTime() const;
    virtual QDate currentDate() const;
};

} // namespace TBK
