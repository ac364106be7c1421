#pragma once

#include "vedurazerlib.h"

#include "result.h"

#include <QString>

namespace TBK {

/// An HTTP failure: the status (0 without an HTTP answer) and the error text.
struct HttpError
{
    int code = 0;
    QString message;
};

template<typename T> using HttpResult = Result<T, HttpError>;

} // namespace TBK
