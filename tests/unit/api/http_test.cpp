// The request-head parser, the step from head to Request, and the Reply's head and body.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/request_parser.h"
#include "tests/unit/api/capture.h"

namespace mirel {
namespace {

using namespace std::string_literals;

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A request line of exactly `size` bytes, its CRLF included.
std::string requestLineOfSize(size_t size) {
  // The fixed parts take 5 and 11 bytes, so `size` must be at least 16; below that the unsigned
  // subtraction wraps. A size of 20 gives a target of "/" and four letters.
  const std::string start = "GET /";
  const std::string end = " HTTP/1.1\r\n";
  return start + repeat('a', size - start.size() - end.size()) + end;
}

// A header line of exactly `size` bytes, its CRLF included.
std::string headerLineOfSize(size_t size) { return "X-A: " + repeat('v', size - 7) + "\r\n"; }

// The names differ by their index and the lines stay short, so that the header count is what
// reaches its limit here, not the length of a line.
std::string manyHeaders(size_t count) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i < count; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s + "\r\n";
}

// A head of exactly `size` bytes made of long header lines.
std::string headOfSize(size_t size) {
  // Of the total, 16 bytes go to this request line and 2 to the final CRLF; header lines must fill
  // the rest exactly.
  std::string s = "GET / HTTP/1.1\r\n";
  while (size - s.size() - 2 > 4096) s += headerLineOfSize(4000);
  // The last line takes whatever is left. For a size of 10000, 9982 bytes remain at first, the
  // loop adds two lines of 4000, and this one gets 1982. Once the loop has run, at least 97 bytes
  // remain, well above the 7 that `headerLineOfSize` needs.
  s += headerLineOfSize(size - s.size() - 2);
  return s + "\r\n";
}

// One input and what the parser must make of it. Fields left at their defaults are not compared:
// an empty `target`, a `minor` of -1 or empty `headers` mean that the row makes no claim about
// them. `method` is compared whenever the head is complete, so those rows must give it. The
// expected views point at string literals and so stay valid when rows are copied.
struct HeadCase {
  std::string name;
  std::string in;
  ParseStatus want;
  std::string_view method = {};
  std::string_view target = {};
  int minor = -1;
  std::vector<std::pair<std::string_view, std::string_view>> headers = {};
  size_t length = 0;  // 0: the whole input
};

// Rows are grouped by the wanted status. A complete row also feeds `checkPrefixes`, so adding one
// tests its shorter beginnings too.
std::vector<HeadCase> headCases() {
  using S = ParseStatus;
  // Limits count a line with its CRLF. A finished line of exactly the limit is complete, but an
  // unfinished one of that length is already too large, as its LF would be one byte more; one byte
  // shorter it is still incomplete. The same goes for a whole head, so a sender that never ends
  // its line cannot keep the parser waiting past the limit. `length` is given where bytes follow
  // the head: 31 + 19 + 2 = 52 for the POST row. The NUL row needs the `s` suffix, or the text
  // would end at the NUL.
  return {
      // Complete heads.
      {"simple", "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:47313\r\n\r\n", S::Complete, "GET", "/v1/status", 1,
       {{"Host", "127.0.0.1:47313"}}},
      {"bare LF endings", "GET / HTTP/1.1\nHost: a\n\n", S::Complete, "GET", "/", 1, {{"Host", "a"}}},
      {"HTTP/1.0 without headers", "HEAD /x HTTP/1.0\r\n\r\n", S::Complete, "HEAD", "/x", 0},
      {"one empty line before the request", "\r\nGET / HTTP/1.1\r\n\r\n", S::Complete, "GET", "/", 1},
      {"blanks around values trimmed, inner kept", "GET / HTTP/1.1\r\nA: \t x  y \t\r\nB:\r\nC:z\r\n\r\n",
       S::Complete, "GET", "/", 1, {{"A", "x  y"}, {"B", ""}, {"C", "z"}}},
      {"name case and order kept", "GET / HTTP/1.1\r\norigin: a\r\nOrigin: b\r\n\r\n", S::Complete, "GET", "/", 1,
       {{"origin", "a"}, {"Origin", "b"}}},
      {"body after the head not consumed", "POST /v1/launch-game HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
       S::Complete, "POST", "/v1/launch-game", 1, {{"Content-Length", "4"}}, 52},
      {"second request not consumed", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", S::Complete, "GET", "/a",
       1, {}, 19},
      {"UTF-8 in value and target", "GET /f\xC3\xA9 HTTP/1.1\r\nX: Zo\xC3\xAB\r\n\r\n", S::Complete, "GET",
       "/f\xC3\xA9", 1, {{"X", "Zo\xC3\xAB"}}},
      {"absolute-form target", "GET http://localhost:47313/v1/status HTTP/1.1\r\n\r\n", S::Complete, "GET",
       "http://localhost:47313/v1/status", 1},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", S::Complete, "OPTIONS", "*", 1},
      {"later minor version", "GET / HTTP/1.9\r\n\r\n", S::Complete, "GET", "/", 9},
      {"request line at its limit", requestLineOfSize(kMaxRequestLineBytes) + "\r\n", S::Complete, "GET"},
      {"header line at its limit", "GET / HTTP/1.1\r\n" + headerLineOfSize(kMaxHeaderLineBytes) + "\r\n",
       S::Complete, "GET"},
      {"header count at its limit", manyHeaders(kMaxHeaderCount), S::Complete, "GET"},
      {"head at its limit", headOfSize(kMaxHeadBytes), S::Complete, "GET"},

      // Not complete yet.
      {"nothing", "", S::Incomplete},
      {"part of the method", "G", S::Incomplete},
      {"lone CR", "\r", S::Incomplete},
      {"request line without its LF", "GET / HTTP/1.1\r", S::Incomplete},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", S::Incomplete},
      {"half of the final CRLF", "GET / HTTP/1.1\r\nHost: a\r\n\r", S::Incomplete},
      {"unfinished header", "GET / HTTP/1.1\r\nHost: a", S::Incomplete},
      {"unfinished request line one short of its limit", requestLineOfSize(kMaxRequestLineBytes).substr(0, kMaxRequestLineBytes - 1),
       S::Incomplete},

      // Malformed.
      {"no version", "GET /\r\n\r\n", S::Bad},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::Bad},
      {"lower-case version", "GET / http/1.1\r\n\r\n", S::Bad},
      {"space after the version", "GET / HTTP/1.1 \r\n\r\n", S::Bad},
      {"two spaces before the target", "GET  / HTTP/1.1\r\n\r\n", S::Bad},
      {"no method", " / HTTP/1.1\r\n\r\n", S::Bad},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", S::Bad},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", S::Bad},
      {"DEL in the target", "GET /\x7F HTTP/1.1\r\n\r\n", S::Bad},
      {"bare CR in the request line", "GET /\r HTTP/1.1\r\n\r\n", S::Bad},
      {"two empty lines before the request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", S::Bad},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", S::Bad},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", S::Bad},
      {"folded header line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", S::Bad},
      {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", S::Bad},
      {"NUL in a header name", "GET / HTTP/1.1\r\nA\0B: c\r\n\r\n"s, S::Bad},
      {"bare CR in a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", S::Bad},
      {"control byte in a value", "GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", S::Bad},
      {"CR CR LF ending the head", "GET / HTTP/1.1\r\n\r\r\n", S::Bad},

      // Past a limit.
      {"request line one past its limit", requestLineOfSize(kMaxRequestLineBytes + 1) + "\r\n", S::TooLarge},
      {"unfinished request line at its limit", "GET /" + repeat('a', kMaxRequestLineBytes - 5), S::TooLarge},
      {"header line one past its limit", "GET / HTTP/1.1\r\n" + headerLineOfSize(kMaxHeaderLineBytes + 1) + "\r\n",
       S::TooLarge},
      {"unfinished header line at its limit", "GET / HTTP/1.1\r\nX-A: " + repeat('v', kMaxHeaderLineBytes - 5),
       S::TooLarge},
      {"one header too many", manyHeaders(kMaxHeaderCount + 1), S::TooLarge},
      {"head one past its limit", headOfSize(kMaxHeadBytes + 1), S::TooLarge},
      {"unfinished head filling the limit", headOfSize(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes), S::TooLarge},
  };
}

void checkHead(const HeadCase& c) {
  // Exactly the input's size on the heap, so that a read past its end is caught (ASan).
  const std::unique_ptr<char[]> buf(new char[c.in.size()]);
  std::copy(c.in.begin(), c.in.end(), buf.get());
  // The view carries the length, since the buffer has no terminating NUL for the parser to stop
  // at.
  const std::string_view in(buf.get(), c.in.size());
  RequestHead h;
  h.headerCount = 7;  // outputs must be cleared
  h.method = "stale";
  // An assertion in a plain function ends only that function, so after a failure here
  // `checkPrefixes` still runs for the row.
  ASSERT_EQ(parseRequestHead(in, h), c.want) << c.name;
  // A head that is not complete must leave nothing half parsed behind: the stale count and method
  // set above have to be gone for incomplete, bad and too large input alike.
  if (c.want != ParseStatus::Complete) {
    EXPECT_EQ(h.headerCount, 0u);
    EXPECT_TRUE(h.method.empty());
    return;
  }
  EXPECT_EQ(h.method, c.method);
  // The rows that test a limit have long generated targets or none of interest, and leave this
  // out.
  if (!c.target.empty()) {
    EXPECT_EQ(h.target, c.target);
  }
  if (c.minor >= 0) {
    EXPECT_EQ(h.minorVersion, c.minor);
  }
  // The length tells the caller where the body or a next request begins. "GET /a HTTP/1.1" with
  // its two CRLFs is 19 bytes, and a second request behind it must not be counted.
  EXPECT_EQ(h.length, c.length ? c.length : c.in.size());
  // The parsed views must point into the caller's buffer, not at copies or temporaries, which
  // comparing text alone would not show. An empty view may point anywhere, as it has no bytes to
  // read.
  auto inside = [&](std::string_view v) { return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size()); };
  EXPECT_TRUE(inside(h.method) && inside(h.target));
  if (!c.headers.empty()) {
    // This has to stop the function on a mismatch, because the loop indexes the expected headers
    // by the parsed count.
    ASSERT_EQ(h.headerCount, c.headers.size());
    for (size_t i = 0; i < h.headerCount; ++i) {
      EXPECT_EQ(h.headers[i].name, c.headers[i].first) << i;
      EXPECT_EQ(h.headers[i].value, c.headers[i].second) << i;
    }
  }
  // This runs for rows without expected headers too, so the many headers of the limit rows are
  // checked for their place in the buffer.
  for (size_t i = 0; i < h.headerCount; ++i) EXPECT_TRUE(inside(h.headers[i].name) && inside(h.headers[i].value));
}

// Every proper prefix of a complete head is only incomplete: never bad, never too large, never
// complete early. This is what lets the server parse again as bytes arrive.
void checkPrefixes(const HeadCase& c) {
  // The parser starts from the first byte for each prefix, so the work grows with the square of
  // the length: a head of 4096 bytes already means about 8 million bytes. Longer rows are left out
  // for that reason.
  if (c.want != ParseStatus::Complete || c.in.size() > 4096) return;
  // The loop stops short of the head's end, not the input's. In the row with a body, the first 51
  // bytes are incomplete, but 52 already make a complete head.
  const size_t length = c.length ? c.length : c.in.size();
  for (size_t n = 0; n < length; ++n) {
    // A new buffer for each length puts the end of the allocation right behind the prefix, so a
    // parser that peeks at the next byte is caught here as well.
    const std::unique_ptr<char[]> buf(new char[n]);
    std::copy_n(c.in.data(), n, buf.get());
    RequestHead h;
    ASSERT_EQ(parseRequestHead({buf.get(), n}, h), ParseStatus::Incomplete) << c.name << ", first " << n << " bytes";
  }
}

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHeadTest : public ::testing::TestWithParam<HeadCase> {};

// The prefix check relies on the row being right as a whole, so the full input goes first.
TEST_P(RequestHeadTest, Parses) {
  checkHead(GetParam());
  checkPrefixes(GetParam());
}

// The rows are copied into the suite, so the vector that `headCases` returns need not live on.
INSTANTIATE_TEST_SUITE_P(Table, RequestHeadTest, ::testing::ValuesIn(headCases()));

// `path` and `host` are compared only for `Route`; rows that want another kind leave them empty.
struct TargetCase {
  const char* name;
  std::string head;
  RequestKind want;
  std::string_view path = {};
  std::string_view host = {};
};

void checkBuild(const TargetCase& c) {
  RequestHead head;
  // The head must parse first, which shows that the refusals in this table come from
  // `buildRequest` alone: "/a%zz" is a well-formed target to the parser and fails only when it is
  // decoded. The head's views point into `c.head`, which outlives both calls.
  ASSERT_EQ(parseRequestHead(c.head, head), ParseStatus::Complete) << c.name;
  Request r;
  // A leftover path would fail the comparison below, so `buildRequest` has to overwrite it even
  // when the result is just "/".
  r.path = "stale";
  ASSERT_EQ(buildRequest(head, r), c.want) << c.name;
  // Nothing is promised here about the request's fields for the other kinds.
  if (c.want != RequestKind::Route) return;
  EXPECT_EQ(r.path, c.path) << c.name;
  EXPECT_EQ(r.host, c.host) << c.name;
  EXPECT_EQ(r.method, head.method) << c.name;
}

// It ends in its own CRLF, so a row adds just one more to finish the head, and naming it twice
// makes two Host headers.
const std::string kHost = "Host: 127.0.0.1:47313\r\n";

std::vector<TargetCase> targetCases() {
  // The query is cut off before decoding, so in "/a%2Fb%3Fc" the decoded "?" stays part of the
  // path: "/a/b?c". An absolute-form target overrides the Host header, even with an empty
  // authority. Rows with an empty host still count as `Route`; refusing them is left to the gate,
  // which answers an empty host with 403. "OPTIONS *" is recognised even without a Host, which any
  // other HTTP/1.1 request must have. Repeated Content-Length headers pass only when they agree,
  // as 3 and 3 do but 1 and 2 do not.
  return {
        TargetCase{"query dropped", "GET /v1/status?x=1&y HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Route,
                   "/v1/status", "127.0.0.1:47313"},
        TargetCase{"percent-decoded", "GET /v1/file/Player%20Model%2Edat HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/file/Player Model.dat", "127.0.0.1:47313"},
        TargetCase{"encoded slash and query mark decoded", "GET /a%2Fb%3Fc HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/a/b?c", "127.0.0.1:47313"},
        TargetCase{"plus kept", "GET /a+b HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Route, "/a+b",
                   "127.0.0.1:47313"},
        TargetCase{"host exactly as sent", "GET / HTTP/1.1\r\nhost:  LOCALHOST:47313 \r\n\r\n", RequestKind::Route,
                   "/", "LOCALHOST:47313"},
        TargetCase{"absolute form gives the host", "GET http://localhost:47313/v1/status?q HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status", "localhost:47313"},
        TargetCase{"absolute form without path", "GET http://localhost:47313 HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/", "localhost:47313"},
        // The authority is taken whole, so the gate sees exactly what was sent and refuses all
        // but an allowed host text; a "#" anywhere leaves no host at all.
        TargetCase{"absolute form with user info", "GET http://u:p@localhost:47313/x HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/x", "u:p@localhost:47313"},
        TargetCase{"fragment hides a user info", "GET http://evil.com#@127.0.0.1:47313/v1/status HTTP/1.1\r\nHost: evil.com\r\n\r\n",
                   RequestKind::Route, "/v1/status", ""},
        TargetCase{"user info before the allowed host", "GET http://evil.com@127.0.0.1:47313/v1/status HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status", "evil.com@127.0.0.1:47313"},
        TargetCase{"empty authority does not fall back to Host", "GET http:///v1/status HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status", ""},
        TargetCase{"fragment in an origin-form target", "GET /v1/status#x HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status#x", ""},
        TargetCase{"fragment in the query", "GET /v1/status?a#b HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status", ""},
        TargetCase{"fragment after an allowed absolute host", "GET http://127.0.0.1:47313/v1/status#x HTTP/1.1\r\n" + kHost + "\r\n",
                   RequestKind::Route, "/v1/status#x", ""},
        TargetCase{"HTTP/1.0 may omit Host", "GET / HTTP/1.0\r\n\r\n", RequestKind::Route, "/", ""},
        TargetCase{"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", RequestKind::Route, "/", ""},
        TargetCase{"equal Content-Lengths", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
                   RequestKind::Route, "/", "127.0.0.1:47313"},
        TargetCase{"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::OptionsAsterisk},
        TargetCase{"OPTIONS * without Host", "OPTIONS * HTTP/1.1\r\n\r\n", RequestKind::OptionsAsterisk},
        TargetCase{"GET *", "GET * HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"relative target", "GET v1/status HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"authority form", "CONNECT 127.0.0.1:47313 HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"bad escape", "GET /a%zz HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"escape cut short", "GET /a%4 HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"percent at the end", "GET /a% HTTP/1.1\r\n" + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", RequestKind::Bad},
        TargetCase{"two Host headers", "GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n", RequestKind::Bad},
        TargetCase{"blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", RequestKind::Bad},
        TargetCase{"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestKind::Bad},
        TargetCase{"Content-Length not a number", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1x\r\n\r\n",
                   RequestKind::Bad},
        TargetCase{"Content-Lengths differ", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
                   RequestKind::Bad},
  };
}

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class BuildRequestTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BuildRequestTest, Builds) { checkBuild(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, BuildRequestTest, ::testing::ValuesIn(targetCases()));

TEST(RequestTest, HeaderLookupIsCaseInsensitiveAndGivesTheFirstValue) {
  // The two spellings of one name hold different values, so the test can tell which of them was
  // found.
  const Request r{"GET", "/", "h", {{"origin", "https://a"}, {"ORIGIN", "https://b"}, {"X-Empty", ""}}};
  EXPECT_EQ(r.header("Origin"), "https://a");
  EXPECT_EQ(r.header("oRiGiN"), "https://a");
  // An empty value and an absent header look the same to the caller, which is how an empty Origin
  // comes to count as none.
  EXPECT_EQ(r.header("x-empty"), "");
  EXPECT_EQ(r.header("Absent"), "");
  // The whole name must match: "Origin2" begins with a header that exists and still finds nothing.
  EXPECT_EQ(r.header("Origin2"), "");
}

// A letter is raised at the start and after a hyphen, and the others are lowered. An underscore
// starts no new word, and a leading digit takes the first place, so the "s" of "1st" stays small.
TEST(CanonicalHeaderNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-length", "Content-Length"},
      {"ACCESS-CONTROL-ALLOW-PRIVATE-NETWORK", "Access-Control-Allow-Private-Network"},
      {"x-file-modified", "X-File-Modified"},
      {"vary", "Vary"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},
      {"1st-item", "1st-Item"},
      {"bad name", "bad name"},  // not a token: left alone
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

using testing::parseResponse;
using testing::Response;
using testing::StringSink;

// The head without its Date line, which changes with the clock.
std::string withoutDate(const std::string& reply) {
  // A reply without a Date line comes back unchanged, so comparisons through this helper do not
  // notice a missing one; the first reply test checks for it separately.
  const size_t at = reply.find("Date: ");
  if (at == std::string::npos) return reply;
  // The cut runs from the name to just past the line's CRLF, the 2 bytes added here, so the lines
  // around it join up as if it had not been there.
  return reply.substr(0, at) + reply.substr(reply.find("\r\n", at) + 2);
}

TEST(ReplyTest, WritesStatusLineCanonicalHeadersAndBody) {
  StringSink sink;
  Reply reply(sink, false);
  reply.setHeader("cache-control", "no-store");
  // Setting the name again replaces the value but keeps its place: Vary still comes out between
  // Cache-Control and Connection.
  reply.setHeader("vary", "first");
  reply.setHeader("VARY", "Origin");  // replaces, whatever the letter case
  reply.setHeader("connection", "close");
  EXPECT_EQ(reply.header("Vary"), "Origin");
  EXPECT_EQ(reply.header("Connection"), "close");
  // The head is fixed from here on. A later header or status cannot change what the client was
  // told, and `status()` keeps reporting 403.
  reply.writeStatus(403);
  reply.setHeader("X-Late", "ignored");
  reply.writeStatus(200);  // only the first status counts
  reply.writeBody("{}");
  EXPECT_EQ(reply.status(), 403);
  // The CRLF in front shows that Date begins a line of its own and is not part of another header's
  // value.
  EXPECT_NE(sink.out.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(withoutDate(sink.out),
            "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nVary: Origin\r\nConnection: close\r\n\r\n{}");
}

TEST(ReplyTest, NoBodyForHeadOr204ButHeadersStay) {
  {
    StringSink sink;
    Reply reply(sink, /*headRequest=*/true);
    // For HEAD the length describes the body that GET would have sent, so it stays 2 although no
    // byte of it follows.
    reply.setHeader("Content-Length", "2");
    reply.writeStatus(200);
    reply.writeBody("{}");
    // Cache-Control and Connection were not set here: the reply adds them itself, after the
    // caller's headers. In the test above the caller had set both, and they appeared once.
    EXPECT_EQ(withoutDate(sink.out), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  }
  {
    StringSink sink;
    Reply reply(sink, false);
    reply.writeStatus(204);
    // A 204 has no body by definition, so the byte is dropped even though this is not a HEAD
    // request.
    reply.writeBody("x");
    EXPECT_EQ(withoutDate(sink.out), "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  }
}

TEST(ReplyTest, BodyWithoutStatusSends200AndValuesCannotInjectHeaders) {
  StringSink sink;
  Reply reply(sink, false);
  // Every CR and LF becomes one space, which leaves the text on a single line: two spaces for the
  // CRLF after "a", one for the LF before "b". Kept as they are, they would have begun a
  // Set-Cookie header.
  reply.setHeader("X-Echo", "a\r\nSet-Cookie: x=1\nb");
  // A name with a blank is not a token, so the whole header is left out of the reply.
  reply.setHeader("Bad Name", "v");
  // The first body bytes send the head if nothing has yet, so a handler that sets no status still
  // gives a complete reply.
  reply.writeBody("ok");
  EXPECT_EQ(withoutDate(sink.out), "HTTP/1.1 200 OK\r\nX-Echo: a  Set-Cookie: x=1 b\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nok");
}

// A parked reply goes on with what it had: a HEAD request's still sends no body, and the headers
// set before the park (the gate's CORS headers) go out with the resumed reply's head. Once the
// status is written a reply cannot park.
TEST(ReplyTest, AParkedReplyGoesOnWithItsHeadersAndItsMethod) {
  struct ParkingSink : testing::StringSink {
    bool canPark() override { return true; }
  };
  for (const bool head : {false, true}) {
    ParkingSink sink;
    std::unique_ptr<ParkedReply> parked;
    {
      Reply reply(sink, head);
      reply.setHeader("access-control-allow-origin", "http://localhost:4173");
      EXPECT_TRUE(reply.park({[](Reply& r) {
        r.setHeader("Content-Length", "2");
        r.writeBody("ok");
      }}));
      ASSERT_NE(reply.parking(), nullptr);
      parked = reply.takeParked();
    }
    EXPECT_EQ(sink.out, "") << "nothing is sent while parked";
    Resumption how = std::move(parked->resumption);
    Reply resumed(sink, std::move(*parked));
    how.resume(resumed);
    EXPECT_FALSE(resumed.park({[](Reply&) {}})) << "the status is written";
    const Response sent = parseResponse(sink.out);
    EXPECT_EQ(sent.status, 200) << head;
    EXPECT_EQ(sent.header("Access-Control-Allow-Origin"), "http://localhost:4173") << head;
    EXPECT_EQ(sent.body, head ? "" : "ok") << head;
  }
}

// On a sink that cannot keep a parked reply, park waits on the calling thread (until the
// resumption is ready, or its time comes) and goes on there, a park made while going on included.
TEST(ReplyTest, ParkOnASinkThatCannotKeepItWaitsHere) {
  testing::StringSink sink;
  int readyAsked = 0;
  const auto start = Resumption::Clock::now();
  {
    Reply reply(sink, false);
    reply.park({[&](Reply& again) {
                  again.park({[](Reply& last) { last.writeBody("done"); }, {}, Resumption::Clock::now() + std::chrono::milliseconds(20)});
                },
                [&] { return ++readyAsked >= 3; }});
  }
  EXPECT_GE(readyAsked, 3);
  EXPECT_GE(Resumption::Clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(parseResponse(sink.out).body, "done");
}

}  // namespace
}  // namespace mirel
