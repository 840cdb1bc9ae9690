// Errors as values: every operation that can fail returns Result<T> (or Status) and never
// throws across a module boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mirel {

// A failure with the operating system's code (a Windows error code, or errno on POSIX) and a
// text that can be shown to a user.
struct Error {
  uint32_t code = 0;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(uint32_t code, std::string text) {
  return std::unexpected(Error{code, std::move(text)});
}

}  // namespace mirel
