// Errors as values: every operation that can fail returns Result<T> (or Status) and never
// throws across a module boundary. Both are [[nodiscard]]: a caller that means to ignore a
// failure says so with a (void) cast and its reason beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mirel {

// A failure with the operating system's code (a Windows error code, or errno on POSIX) and a
// text that can be shown to a user.
struct Error {
  uint32_t code = 0;
  std::string text;
};

// A T, or the Error that kept it from being made: std::expected, which cannot be dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(uint32_t code, std::string text) {
  return std::unexpected(Error{code, std::move(text)});
}

// `e` with `context` put in front of its text ("context: text"), its code kept: for a caller
// that passes a lower error on and says what it was doing.
inline Error withContext(std::string_view context, Error e) {
  e.text.insert(0, std::string(context) + ": ");
  return e;
}

}  // namespace mirel
