/*
 * Reads one JSON document by recursive descent into a tree of nodes and stops at the first
 * departure from the grammar, giving the reason and the byte offset. One byte decides which kind
 * of value follows; the method for that kind moves a shared position forward and comes back to
 * value() for nested items. Strings are unescaped into UTF-8, while numbers keep their spelling.
 * Blanks passed between tokens are noted on the way and decide whether the document counts as
 * compact.
 */
#include "fuzz/strict_json.h"

#include <cstdint>

namespace mirel::fuzzing {
namespace {

// Bounds the recursion, so a long run of "[" cannot exhaust the stack. The outermost value has
// depth 0, so 65 nested arrays pass and a 66th fails.
constexpr int kMaxDepth = 64;

// Serves one document, since position and error are never reset. A parsing method starts with pos_
// on the first byte of its piece and leaves it just after the last; false means the caller must
// return at once.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  JsonParse run() {
    JsonParse result;
    skipBlanks();
    if (!value(result.value, 0)) {
      // On failure result.value may already hold part of the tree.
      result.error = error_ + " at byte " + std::to_string(pos_);
      return result;
    }
    skipBlanks();
    if (pos_ != in_.size()) {
      result.error = "bytes after the value at byte " + std::to_string(pos_);
      return result;
    }
    result.ok = true;
    result.compact = compact_;
    return result;
  }

 private:
  bool fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  // Does not check the end, so atEnd() must be tested first. Unsigned, so that the comparisons
  // with 0x20 and 0x80 work for every byte.
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

  void skipBlanks() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      // Never set back to true. Blanks inside strings do not come through here and so do not
      // count, while those before and after the whole value do.
      compact_ = false;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // Near the end substr() gives fewer bytes, so "tru" fails here. For "truex" the word matches,
    // and the caller then refuses the "x".
    if (in_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool value(JsonNode& out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    if (atEnd()) return fail("value expected");
    switch (peek()) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': out.kind = JsonNode::Kind::String; return string(out.text);
      case 't': out.kind = JsonNode::Kind::True; return literal("true");
      case 'f': out.kind = JsonNode::Kind::False; return literal("false");
      case 'n': out.kind = JsonNode::Kind::Null; return literal("null");
      // Any other byte lands here too and is refused by number() as a missing digit.
      default: out.kind = JsonNode::Kind::Number; return number(out.text);
    }
  }

  bool object(JsonNode& out, int depth) {
    out.kind = JsonNode::Kind::Object;
    ++pos_;
    skipBlanks();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    // The empty object is dealt with above, so each round must find a name; this is what refuses
    // the trailing comma in {"a":1,}.
    for (;;) {
      skipBlanks();
      if (atEnd() || peek() != '"') return fail("member name expected");
      std::string name;
      JsonNode member;
      if (!string(name)) return false;
      skipBlanks();
      if (atEnd() || peek() != ':') return fail("colon expected");
      ++pos_;
      skipBlanks();
      if (!value(member, depth + 1)) return false;
      // Pushed as a pair, so names[k] belongs to items[k]. Duplicates are kept, which lets a
      // caller notice a name written twice.
      out.names.push_back(std::move(name));
      out.items.push_back(std::move(member));
      skipBlanks();
      if (atEnd()) return fail("unterminated object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("comma or closing brace expected");
      ++pos_;
    }
  }

  bool array(JsonNode& out, int depth) {
    out.kind = JsonNode::Kind::Array;
    ++pos_;
    skipBlanks();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipBlanks();
      JsonNode item;
      // After a comma a value must follow: in "[1,]" the bracket goes to number() and fails.
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skipBlanks();
      if (atEnd()) return fail("unterminated array");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("comma or closing bracket expected");
      ++pos_;
    }
  }

  // Tells whether at least one digit was read. It sets no error text; the caller supplies one.
  bool digits() {
    const size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(std::string& out) {
    const size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return fail("digit expected");
    // Nothing more is read after a leading zero, so "012" ends after the 0 and the caller refuses
    // the "1".
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return fail("digit expected");
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return fail("digit expected after the decimal point");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return fail("digit expected in the exponent");
    }
    // The spelling is copied unconverted, so large integers lose no precision and "1.50" stays
    // distinct from "1.5".
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& v) {
    if (in_.size() - pos_ < 4) return fail("four hex digits expected");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex(peek());
      if (d < 0) return fail("hex digit expected");
      // "20ac" builds up as 2, 32, 522 and 8364, which is U+20AC.
      v = v * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  // Expects a code point that is no surrogate and at most U+10FFFF, which string() ensures. U+20AC
  // takes the three-byte branch and gives E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One raw UTF-8 character, decoded by its code point's ranges (not by byte tables), so that
  // this check and the writer's own validation are independent.
  bool rawCharacter(std::string& out) {
    const unsigned char b0 = peek();
    size_t n;
    uint32_t cp;
    if (b0 < 0x80) {
      n = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      cp = b0 & 0x07;
    } else {
      return fail("invalid UTF-8 lead byte");
    }
    if (in_.size() - pos_ < n) return fail("UTF-8 sequence cut short");
    // pos_ stays on the lead byte until the sequence has passed, so an error is reported at its
    // start.
    for (size_t k = 1; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(in_[pos_ + k]);
      if ((b & 0xC0) != 0x80) return fail("UTF-8 continuation byte expected");
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C1 81 decode to 0x41, below the 0x80 that two bytes must at least encode, so this
    // longer spelling of "A" is refused.
    if (cp < kSmallest[n]) return fail("overlong UTF-8");
    if (cp > 0x10FFFF) return fail("UTF-8 beyond U+10FFFF");
    if (cp >= 0xD800 && cp <= 0xDFFF) return fail("UTF-8 encoded surrogate");
    out.append(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }

  // Appends to `out`, so callers pass an empty string. Member names and text values both come
  // through here.
  bool string(std::string& out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("raw control byte in a string");
      if (c != '\\') {
        if (!rawCharacter(out)) return false;
        continue;
      }
      ++pos_;
      if (atEnd()) return fail("unterminated escape");
      const char e = static_cast<char>(peek());
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and that half is read
          // below, never here.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (in_.substr(pos_, 2) != "\\u") return fail("high surrogate without its pair");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its pair");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("unknown escape");
      }
    }
  }

  // Only a view: the document must outlive the Reader.
  std::string_view in_;
  size_t pos_ = 0;
  bool compact_ = true;
  std::string error_;
};

}  // namespace

// The texts in the result are copies, so it stays usable after the document is gone.
JsonParse parseStrictJson(std::string_view document) { return Reader(document).run(); }

}  // namespace mirel::fuzzing
