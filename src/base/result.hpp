#pragma once
// Fallible operations return Result<T>: the value, or the user-readable message
// that the caller passes on unchanged.

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace base

using base::Result;
using base::Status;

// TRY(expr): evaluates a Result; on failure returns its message from the
// enclosing function, otherwise yields the value (nothing for Result<void>).
#define TRY(expr)                                                         \
    ({                                                                    \
        auto&& tavlinor_try_result_ = (expr);                             \
        if (!tavlinor_try_result_)                                        \
            return ::std::unexpected<::std::string>(                      \
                ::std::move(tavlinor_try_result_).error());               \
        ::std::move(tavlinor_try_result_).value();                        \
    })

// TRY_MAP(expr, fn): like TRY, but the message is first passed through fn
// (a callable std::string -> std::string), for adding a prefix.
#define TRY_MAP(expr, fn)                                                 \
    ({                                                                    \
        auto&& tavlinor_try_result_ = (expr);                             \
        if (!tavlinor_try_result_)                                        \
            return ::std::unexpected<::std::string>(                      \
                (fn)(::std::move(tavlinor_try_result_).error()));         \
        ::std::move(tavlinor_try_result_).value();                        \
    })
