#pragma once

#include "asserts.h"

#include <new>
#include <type_traits>
#include <utility>

namespace TBK {

/// Either a value or an error. Fallible helpers return it so that failures travel as
/// values and nothing is thrown across a library boundary. Reading the side that is
/// not held is a programming error and ends the process.
template<typename T, typename Error> class Result
{
public:
    Result(T value)
        : _isError(false)
    {
        new (&_result) T(std::move(value));
    }

    // A value type that converts to the error type would make a Result constructed
    // from an error ambiguous, so the two must differ.
    template<typename E = Error, typename = std::enable_if_t<!std::is_same<std::decay_t<E>, std::decay_t<T>>::value>>
    Result(Error error)
        : _isError(true)
    {
        new (&_error) Error(std::move(error));
    }

    Result(const Result &other)
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(other._error);
        else
            new (&_result) T(other._result);
    }

    Result(Result &&other) noexcept(
        std::is_nothrow_move_constructible<T>::value &&std::is_nothrow_move_constructible<Error>::value)
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(std::move(other._error));
        else
            new (&_result) T(std::move(other._result));
    }

    Result &operator=(const Result &other)
    {
        if (this != &other) {
            Result copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    Result &operator=(Result &&other)
    {
        if (this != &other) {
            destroy();
            _isError = other._isError;
            if (_isError)
                new (&_error) Error(std::move(other._error));
            else
                new (&_result) T(std::move(other._result));
        }
        return *this;
    }

    ~Result() { destroy(); }

    explicit operator bool() const { return !_isError; }
    bool isValid() const { return !_isError; }

    const T &operator*() const &
    {
        ENFORCE(!_isError, "a result that holds an error has no value");
        return _result;
    }
    T operator*() &&
    {
        ENFORCE(!_isError, "a result that holds an error has no value");
        return std::move(_result);
    }
    const T *operator->() const
    {
        ENFORCE(!_isError, "a result that holds an error has no value");
        return &_result;
    }
    const T &get() const { return **this; }

    const Error &error() const &
    {
        ENFORCE(_isError, "a result that holds a value has no error");
        return _error;
    }
    Error error() &&
    {
        ENFORCE(_isError, "a result that holds a value has no error");
        return std::move(_error);
    }

private:
    void destroy()
    {
        if (_isError)
            _error.~Error();
        else
            _result.~T();
    }

    union {
        T _result;
        Error _error;
    };
    bool _isError;
};

/// A result without a value: success, or an error.
template<typename Error> class Result<void, Error>
{
public:
    Result() = default;
    Result(Error error)
        : _error(std::move(error))
        , _isError(true)
    { }

    explicit operator bool() const { return !_isError; }
    bool isValid() const { return !_isError; }

    const Error &error() const
    {
        ENFORCE(_isError, "a successful result has no error");
        return _error;
    }

private:
    Error _error {};
    bool _isError = false;
};

namespace Detail {
struct NoResultData
{
};
} // namespace Detail

/// A value or nothing: the error-free form of Result.
template<typename T> class Optional : public Result<T, Detail::NoResultData>
{
public:
    using Result<T, Detail::NoResultData>::Result;

    Optional()
        : Result<T, Detail::NoResultData>(Detail::NoResultData {})
    { }
};

} // namespace TBK
