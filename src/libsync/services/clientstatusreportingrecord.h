#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QtGlobal>

namespace TBK {

/// One counted kind of trouble.
struct VEDURAZER_EXPORT ClientStatusReportingRecord
{
    QByteArray _name;
    qint32 _status = -1;
    quint64 _numOccurences = 1;
    quint64 _lastOccurence = 0; // milliseconds since the epoch, UTC

    bool isValid() const { return _status >= 0 && !_name.isEmpty() && _lastOccurence > 0; }
};

} // namespace TBK
