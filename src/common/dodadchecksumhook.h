#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QObject>

namespace TBK {

/// Lets discovery compute a local file's checksum of the same type as a reference header.
class DODAD_EXPORT DOdadChecksumHook : public QObject
{
public:
    /// "type:checksum" of the local file with the type of otherChecksumHeader;
    /// a null array when that header has no type or the computation failed.
    static QByteArray hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *thisObj);
};

} // namespace TBK
