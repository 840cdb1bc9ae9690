// Byte classes and comparisons of HTTP text, shared by the request parser and the reply writer.
#pragma once

#include <array>
#include <string_view>

namespace mirel::http {

enum : unsigned char { kToken = 1, kHost = 2 };

// Byte classes: RFC 9110 token characters (what a method or a header name may hold), and the
// bytes a Host value may hold (letters, digits and the punctuation of reg-name, IPv6 literals,
// ports and percent escapes).
inline constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kToken | kHost;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kToken | kHost;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kToken | kHost;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kToken;
  for (unsigned char c : std::string_view("!$%&'()*+,-.:;=@[]_~")) t[c] |= kHost;
  return t;
}();

// Every byte of `s` is of class `cls` (true for the empty text).
inline bool allOf(std::string_view s, unsigned char cls) {
  for (char c : s) {
    if (!(kByteClass[static_cast<unsigned char>(c)] & cls)) return false;
  }
  return true;
}

inline bool isToken(std::string_view s) { return !s.empty() && allOf(s, kToken); }

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal but for the letter case of ASCII letters.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace mirel::http
