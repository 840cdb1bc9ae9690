// Replays the fuzz corpora (fuzz/corpus/<target>/) through the same invariant checks that the
// libFuzzer targets run, so every seed and every input that once found a fault is checked in the
// ordinary test run, natively, under the sanitizers and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/strict_json.h"

namespace mirel::fuzzing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpusFiles(const char* target) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(MIREL_FUZZ_CORPUS_DIR) / target, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replay(const char* target, std::string (*check)(std::string_view)) {
  const std::vector<fs::path> files = corpusFiles(target);
  // An empty list would mean a wrong folder, not a clean corpus.
  ASSERT_GE(files.size(), 5u) << "corpus not found under " << MIREL_FUZZ_CORPUS_DIR << "/" << target;
  for (const fs::path& file : files) {
    EXPECT_EQ(check(contents(file)), "") << target << " corpus file " << file.filename().string();
  }
}

TEST(FuzzCorpusReplay, RequestHead) { replay("request_head", checkRequestHead); }
TEST(FuzzCorpusReplay, JsonWriter) { replay("json_writer", checkJsonWriter); }

// The JSON checker is what makes the writer's fuzz target meaningful: it must refuse what is not
// strict JSON, or the target would pass a broken writer.
TEST(StrictJsonChecker, RefusesWhatIsNotStrictJson) {
  struct Row {
    const char* doc;
    bool ok;
  };
  const Row rows[] = {
      {R"({"a":"b","c":[1,-0.5e+3,true,false,null]})", true},
      {R"("\ud83d\ude00 \u00e9 \/")", true},
      {"{\"a\":1,}", false},          // trailing comma
      {"{\"a\":01}", false},          // leading zero
      {"{\"a\":1} x", false},         // bytes after the value
      {"\"a\nb\"", false},            // raw control byte
      {"\"\\ud83d\"", false},         // lone high surrogate
      {"\"\\ude00\"", false},         // lone low surrogate
      {"\"\\x41\"", false},           // unknown escape
      {"\"\xC0\xAF\"", false},        // overlong UTF-8
      {"\"\xED\xA0\x80\"", false},    // UTF-8 encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // beyond U+10FFFF
      {"\"\xE2\x82\"", false},        // cut short
      {"{'a':1}", false},
      {"", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parseStrictJson(r.doc).ok, r.ok) << r.doc;
  }
  EXPECT_FALSE(parseStrictJson("{\"a\": 1}").compact);
  EXPECT_EQ(parseStrictJson(R"("\ud83d\ude00")").value.text, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace mirel::fuzzing
