#pragma once
// Result values that carry a printable message up to the entry point.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace quellis {

/// A failure that the caller can print as it stands.
struct Error {
  std::string message;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

/// Builds an unexpected Error from a format string.
template <typename... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace quellis

// Propagates an error; evaluates to nothing useful on success.
#define QUELLIS_TRY(expr)                                   \
  do {                                                      \
    auto quellis_try_result_ = (expr);                      \
    if (!quellis_try_result_) {                             \
      return tl::unexpected(quellis_try_result_.error());   \
    }                                                       \
  } while (false)

#define QUELLIS_CONCAT_INNER(a, b) a##b
#define QUELLIS_CONCAT(a, b) QUELLIS_CONCAT_INNER(a, b)

// Declares `var` from the value of a Result, propagating its error.
#define QUELLIS_TRY_ASSIGN(var, expr)                                          \
  auto QUELLIS_CONCAT(quellis_try_, __LINE__) = (expr);                        \
  if (!QUELLIS_CONCAT(quellis_try_, __LINE__)) {                               \
    return tl::unexpected(QUELLIS_CONCAT(quellis_try_, __LINE__).error());     \
  }                                                                            \
  var = std::move(*QUELLIS_CONCAT(quellis_try_, __LINE__))
