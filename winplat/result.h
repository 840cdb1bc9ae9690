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

// Where an error code comes from: the code's number means something only together with it. An
// errno and a Windows code of the same number (2: ENOENT, ERROR_FILE_NOT_FOUND; 13: EACCES,
// ERROR_INVALID_DATA) are different failures.
enum class ErrorDomain : uint8_t {
  Helper,   // the helper's own conditions (kErrorInvalidData, kErrorNotSupported)
  Windows,  // a Windows error code: GetLastError, an LSTATUS, WSAGetLastError
  Posix,    // an errno value
};

// The domain of the system's own codes on this platform.
#ifdef _WIN32
inline constexpr ErrorDomain kSystemDomain = ErrorDomain::Windows;
#else
inline constexpr ErrorDomain kSystemDomain = ErrorDomain::Posix;
#endif

// An error code with its domain. Two codes are equal only when domain and number both are; a
// bare number does not convert to one, so a comparison always says which domain it means.
struct ErrorCode {
  ErrorDomain domain = ErrorDomain::Helper;
  uint32_t value = 0;
  friend constexpr bool operator==(ErrorCode, ErrorCode) = default;
};

constexpr ErrorCode windowsCode(uint32_t code) { return {ErrorDomain::Windows, code}; }
constexpr ErrorCode posixCode(int code) { return {ErrorDomain::Posix, static_cast<uint32_t>(code)}; }
// A code of this platform's system (a Windows code, or errno on POSIX).
constexpr ErrorCode systemCode(uint32_t code) { return {kSystemDomain, code}; }

// The helper's own conditions, the same on every platform; each failure gives its own text.
// Bytes or an entry that are not of the kind asked for: a malformed icon, a registry value of
// another type, a file that is no regular file or is a link.
inline constexpr ErrorCode kErrorInvalidData{ErrorDomain::Helper, 1};
// An operation that this platform does not have (the registry, natively).
inline constexpr ErrorCode kErrorNotSupported{ErrorDomain::Helper, 2};

// A failure: its code, and a text that can be shown to a user.
struct Error {
  ErrorCode code;
  std::string text;
};

// A T, or the Error that kept it from being made: std::expected, which cannot be dropped. There
// is no default value: a Result that nobody set would otherwise be a success (an empty T, or
// for a Status plain success). A success is made from its value, a Status's with ok().
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = delete;
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// A Status that tells of success.
inline Status ok() { return Status(std::in_place); }

inline std::unexpected<Error> fail(ErrorCode code, std::string text) {
  return std::unexpected(Error{code, std::move(text)});
}

// `e` with `context` put in front of its text ("context: text"), its code kept: for a caller
// that passes a lower error on and says what it was doing.
inline Error withContext(std::string_view context, Error e) {
  e.text.insert(0, std::string(context) + ": ");
  return e;
}

}  // namespace mirel
