#include "api/http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "api/http_chars.h"

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#endif

namespace mirel {
namespace {

using http::asciiLower;
using http::asciiUpper;
using http::equalsIgnoreCase;
using http::isToken;

// The reason phrases of the statuses this program sends; any other status goes out with an
// empty phrase, which HTTP allows.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// A reply with one of these statuses never carries a body (RFC 9110 6.4.1).
bool bodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
void appendHttpDate(std::string& out) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  auto two = [&out](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out += kDays[weekday{day}.c_encoding()];
  out += ", ";
  two(static_cast<unsigned>(ymd.day()));
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  char year[8];
  auto r = std::to_chars(year, year + sizeof year, static_cast<int>(ymd.year()));
  out.append(year, r.ptr);
  out += ' ';
  two(static_cast<unsigned>(hms.hours().count()));
  out += ':';
  two(static_cast<unsigned>(hms.minutes().count()));
  out += ':';
  two(static_cast<unsigned>(hms.seconds().count()));
  out += " GMT";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  // A name that is not a valid token is left as it is: there is no canonical form to give it.
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

void Reply::setHeader(std::string_view name, std::string_view value) {
  if (statusWritten()) return;
  // A name that is not a token could break the reply's framing; such a header is not kept.
  if (!isToken(name)) return;
  std::string clean(value);
  // CR, LF or NUL in a value would let it end the header line early (header injection).
  std::replace_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; },
                  ' ');
  std::string canonical = canonicalHeaderName(name);
  bool placed = false;
  for (auto it = headers_.begin(); it != headers_.end();) {
    if (it->first == canonical) {
      if (!placed) {
        it->second = std::move(clean);
        placed = true;
        ++it;
      } else {
        it = headers_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers_.emplace_back(std::move(canonical), std::move(clean));
}

std::string_view Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

void Reply::writeStatus(int status) {
  if (statusWritten()) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;

  size_t size = 64;
  for (const auto& [n, v] : headers_) size += n.size() + v.size() + 4;
  std::string head;
  head.reserve(size + 64);
  head += "HTTP/1.1 ";
  char code[4];
  std::to_chars(code, code + 3, status);
  head.append(code, 3);
  head += ' ';
  head += reasonPhrase(status);
  head += "\r\n";
  bool haveDate = false;
  bool haveCacheControl = false;
  for (const auto& [n, v] : headers_) {
    // The connection always closes after one reply, so the head says so whatever was set.
    if (n == "Connection") continue;
    if (bodyForbidden(status) && n == "Content-Length") continue;
    haveDate = haveDate || n == "Date";
    haveCacheControl = haveCacheControl || n == "Cache-Control";
    head += n;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (!haveDate) {
    head += "Date: ";
    appendHttpDate(head);
    head += "\r\n";
  }
  // No reply may be cached: the replies the server sends before any handler (400, 431, the
  // answer to OPTIONS *) say so as the gate's do.
  if (!haveCacheControl) head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n\r\n";
  if (!sinkFailed_ && !sink_.send(head)) sinkFailed_ = true;
}

void Reply::writeBody(std::string_view bytes) {
  if (!statusWritten()) writeStatus(200);
  if (head_ || bodyForbidden(status_) || sinkFailed_ || bytes.empty()) return;
  if (!sink_.send(bytes)) sinkFailed_ = true;
}

void Reply::writeBody(std::string_view bytes, BodyOwner owner) {
  if (!statusWritten()) writeStatus(200);
  if (head_ || bodyForbidden(status_) || sinkFailed_ || bytes.empty()) return;
  if (!sink_.sendOwned(bytes, std::move(owner))) sinkFailed_ = true;
}

void Reply::writeBody(FileRange range, BodyOwner owner) {
  if (!statusWritten()) writeStatus(200);
  if (head_ || bodyForbidden(status_) || sinkFailed_ || range.length == 0) return;
  if (!sink_.sendFileRange(range, std::move(owner))) sinkFailed_ = true;
}

bool ReplySink::sendFileRange(FileRange range, BodyOwner owner) {
  (void)owner;
#ifdef _WIN32
  (void)range;
  return false;  // (no range is ever made on Windows)
#else
  std::string bytes(range.length, '\0');
  size_t got = 0;
  while (got < range.length) {
    const ssize_t k = ::pread(range.fd, bytes.data() + got, range.length - got, static_cast<off_t>(range.offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return send(bytes);
#endif
}

bool Reply::park(Resumption r) {
  if (statusWritten()) return false;
  if (sink_.canPark()) {
    parked_ = std::make_unique<ParkedReply>(ParkedReply{std::move(r), head_, headers_, note_});
    return true;
  }
  // A sink that cannot keep the reply (a test's, a benchmark's): the wait is made here, and each
  // park made by a resumption is taken by this loop rather than a call deeper down.
  waitingHere_ = std::move(r);
  if (waitsHere_) return true;
  waitsHere_ = true;
  while (waitingHere_) {
    Resumption next = std::move(*waitingHere_);
    waitingHere_.reset();
    for (auto now = Resumption::Clock::now(); now < next.at && !(next.ready && next.ready());
         now = Resumption::Clock::now()) {
      std::this_thread::sleep_for(std::min<Resumption::Clock::duration>(next.at - now, std::chrono::milliseconds(1)));
    }
    next.resume(*this);
  }
  waitsHere_ = false;
  return true;
}

}  // namespace mirel
