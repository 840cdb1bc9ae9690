// The JSON writer: escaping, member order, value kinds, and the reply it writes.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/json.h"
#include "tests/unit/api/capture.h"

namespace mirel {
namespace {

using namespace std::string_literals;

// Compares JSON text byte for byte at three levels: one string literal from appendJSONString, a
// whole object from encodeJSON, and a full HTTP reply from writeJSON or writeJSONError. The string
// cases form a table that runs one parameterized test per row. The reply tests let a Reply write
// into a StringSink, then check the raw bytes directly or through parseResponse. Each test builds
// its own data, so they can run in any order.
struct StringCase {
  const char* name;
  std::string in;
  std::string want;  // the literal, quotes included
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StringCase. The suite has no name generator, so this text is what identifies a failing row.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, Escapes) {
  const StringCase& c = GetParam();
  // Exactly the input's size on the heap, so that a read past its end is caught (ASan).
  const std::unique_ptr<char[]> in(new char[c.in.size()]);
  std::copy(c.in.begin(), c.in.end(), in.get());
  // Starting from a non-empty string shows that the call appends and keeps what was there.
  std::string out = "prefix:";
  // The copy has no terminating zero, so the length alone marks the end. In the row ab F0 9F 98,
  // F0 announces four bytes but the input stops after three of them; looking for the fourth would
  // read index 5 of a 5-byte buffer.
  appendJSONString(out, {in.get(), c.in.size()});
  EXPECT_EQ(out, "prefix:" + c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(
        StringCase{"empty", "", R"("")"},
        StringCase{"plain", "ready", R"("ready")"},
        StringCase{"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        StringCase{"Windows folder", R"(C:\Users\Zoë Ödegaard\Saved)", R"("C:\\Users\\Zoë Ödegaard\\Saved")"},
        StringCase{"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"other control bytes", "\x01\x0b\x1f"s + "\0"s, R"("\u0001\u000b\u001f\u0000")"},
        StringCase{"HTML-sensitive", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        StringCase{"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"neighbours of the separators unchanged", "\u2027\u202a", "\"\u2027\u202a\""},
        StringCase{"slash and DEL unchanged", "a/b\x7f", "\"a/b\x7f\""},
        StringCase{"non-ASCII unchanged", "é€😀 Invokers: Titan Legacy", "\"é€😀 Invokers: Titan Legacy\""},
        StringCase{"stray continuation byte", "a\x80z", "\"a\uFFFDz\""},
        StringCase{"cut-short sequence before ASCII", "\xE2\x82z", "\"\uFFFD\uFFFDz\""},
        StringCase{"cut-short sequence at the end", "ab\xF0\x9F\x98", "\"ab\uFFFD\uFFFD\uFFFD\""},
        StringCase{"overlong slash", "\xC0\xAF", "\"\uFFFD\uFFFD\""},
        StringCase{"overlong three-byte", "\xE0\x80\xAF", "\"\uFFFD\uFFFD\uFFFD\""},
        StringCase{"UTF-16 surrogate", "\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
        StringCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        StringCase{"never-valid bytes", "\xF5\xFF\xFE", "\"\uFFFD\uFFFD\uFFFD\""},
        StringCase{"largest valid", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        StringCase{"invalid byte then escape", "\x80<", "\"\uFFFD\\u003c\""}));

TEST(EncodeJSONTest, SortsMembersByBytesAndWritesEachKind) {
  // Listed out of order, so the sorted result below cannot come from this order.
  const JsonObject status{
      {"version", "0.8.0"s}, {"app", "Mirel Helper"s}, {"state", "ready"s},    {"saved", int64_t{1704067200000}},
      {"path", R"(C:\Games)"s}, {"found", true},        {"platform", "windows"s}, {"launcher", false},
      {"game", "stopped"s}};
  EXPECT_EQ(encodeJSON(status),
            R"({"app":"Mirel Helper","found":true,"game":"stopped","launcher":false,"path":"C:\\Games",)"
            R"("platform":"windows","saved":1704067200000,"state":"ready","version":"0.8.0"})");

  // Byte order: upper case before lower case, ASCII before non-ASCII, a prefix before longer names.
  EXPECT_EQ(encodeJSON({{"é", nullptr}, {"b", nullptr}, {"B", nullptr}, {"ba", nullptr}, {"", nullptr}}),
            R"({"":null,"B":null,"b":null,"ba":null,"é":null})");
  // Both limits need all 64 bits: a detour through double would round the maximum up to
  // 9223372036854775808, and negating the minimum would overflow.
  EXPECT_EQ(encodeJSON({{"min", std::numeric_limits<int64_t>::min()},
                        {"max", std::numeric_limits<int64_t>::max()},
                        {"neg", int64_t{-1}},
                        {"zero", int64_t{0}}}),
            R"({"max":9223372036854775807,"min":-9223372036854775808,"neg":-1,"zero":0})");
  EXPECT_EQ(encodeJSON({}), "{}");
  // Names are escaped like any text.
  EXPECT_EQ(encodeJSON({{"<k>", "v"s}}), R"({"\u003ck\u003e":"v"})");
}

TEST(EncodeJSONTest, LaterMemberOfTheSameNameWins) {
  // The b between the two a members shows that duplicates need not be adjacent to be merged.
  EXPECT_EQ(encodeJSON({{"a", int64_t{1}}, {"b", true}, {"a", int64_t{2}}}), R"({"a":2,"b":true})");
}

using testing::parseResponse;
using testing::StringSink;

TEST(WriteJSONTest, SetsTypeAndLengthKeepsEarlierHeadersAndSendsTheBody) {
  StringSink sink;
  Reply reply(sink, false);
  reply.setHeader("Cache-Control", "no-store");
  reply.setHeader("Content-Type", "text/html");  // replaced
  writeJSONError(reply, 403, "wrong host");
  EXPECT_EQ(reply.status(), 403);
  EXPECT_TRUE(sink.out.starts_with("HTTP/1.1 403 Forbidden\r\n"));
  const testing::Response sent = parseResponse(sink.out);
  // header() returns the first match, so a text/html line left in front of the new one would fail
  // here.
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Content-Length"), "22");
  EXPECT_EQ(sent.header("Cache-Control"), "no-store");
  // Including the empty line in the match proves that the body starts right after the head and
  // nothing follows it.
  EXPECT_TRUE(sink.out.ends_with("\r\n\r\n{\"error\":\"wrong host\"}")) << sink.out;
}

TEST(WriteJSONTest, LengthCountsBytesAndHeadGetsNoBody) {
  StringSink sink;
  Reply reply(sink, /*headRequest=*/true);
  writeJSON(reply, 200, {{"path", "Zoë & <you>"s}});
  // {"path":"Zoë \u0026 \u003cyou\u003e"}: 38 bytes, ë counting two.
  EXPECT_EQ(parseResponse(sink.out).header("Content-Length"), "38");
  // The bytes end with the head's empty line, although Content-Length still gives the size a GET
  // would receive.
  EXPECT_TRUE(sink.out.ends_with("\r\n\r\n")) << sink.out;

  StringSink full;
  Reply get(full, false);
  // The same object without the HEAD flag shows the body that the 38 bytes above describe.
  writeJSON(get, 200, {{"path", "Zoë & <you>"s}});
  EXPECT_TRUE(full.out.ends_with(R"({"path":"Zoë \u0026 \u003cyou\u003e"})")) << full.out;
}

}  // namespace
}  // namespace mirel
