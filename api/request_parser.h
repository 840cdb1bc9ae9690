// The HTTP/1.x request-head parser and the step from a parsed head to the Request that the
// handler sees. Both are pure functions over bytes: no I/O, no clock, no allocation in the
// parser itself.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "api/http.h"

namespace mirel {

// Limits on a request head. A line's size counts its line ending.
inline constexpr size_t kMaxRequestLineBytes = 8 * 1024;
inline constexpr size_t kMaxHeaderLineBytes = 16 * 1024;
inline constexpr size_t kMaxHeaderCount = 100;
inline constexpr size_t kMaxHeadBytes = 64 * 1024;  // request line, headers and the empty line

enum class ParseStatus {
  Complete,    // a whole, well-formed head: RequestHead is filled
  Incomplete,  // no complete line is wrong and no limit is passed yet: call again with more bytes
  Bad,         // malformed: answer 400
  TooLarge,    // a line, the header count or the whole head passes its limit: answer 431
};

struct HeaderField {
  std::string_view name;   // as sent (letter case kept)
  std::string_view value;  // leading and trailing blanks and tabs removed
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int minorVersion = -1;  // the x of HTTP/1.x
  std::array<HeaderField, kMaxHeaderCount> headers;
  size_t headerCount = 0;
  size_t length = 0;  // bytes of the head, its final empty line included
};

// Parses the request head at the start of `bytes` (the bytes received on a connection so far).
//
// The head is: at most one empty line (ignored), the request line `METHOD SP TARGET SP
// HTTP/1.d`, header lines `name ":" OWS value OWS`, and an empty line. Lines end with CRLF or
// with a bare LF. The method and header names are RFC 9110 tokens; the target is one or more
// visible bytes (0x21-0x7E, or 0x80 and above); header values hold no control byte but tab.
// A line that begins with a blank (obsolete folding), a blank before the colon, or a bare CR
// make the head Bad.
//
// Outputs are cleared first and filled only on Complete; every view points into `bytes`, and
// `head.length` <= bytes.size(). Bytes after the head (a body, a further request) are not
// looked at. Only complete lines are checked, so a prefix of a complete head is never Bad nor
// TooLarge; an incomplete line is judged only by its length. The limits are the constants above.
ParseStatus parseRequestHead(std::string_view bytes, RequestHead& head);

enum class RequestKind {
  Route,           // a request for the handler
  OptionsAsterisk, // "OPTIONS *": the server answers it itself
  Bad,             // answer 400
};

// Builds the request that the handler sees from a Complete head: the method as sent, the path of
// the target percent-decoded and without its query, the host and the headers in the order
// received. The host is the whole authority of an absolute-form target (user info included, so
// that it never equals an allowed host text; empty when the authority is), else the Host header;
// it is empty when the target holds "#" anywhere, so that the gate refuses the request. Bad when the target is neither
// origin-form ("/..."), absolute-form ("scheme://authority...") nor "*" with OPTIONS, when a
// percent escape is invalid, when an HTTP/1.1 request has no Host header, when there is more
// than one Host header or its value holds bytes a host cannot, and when Content-Length is not
// one decimal number. `out` is overwritten.
RequestKind buildRequest(const RequestHead& head, Request& out);

}  // namespace mirel
