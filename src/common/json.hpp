// JSON text the way the rest of the system expects it: HTML-safe string
// escaping, invalid UTF-8 replaced by U+FFFD, and a pretty writer with a
// two-space indent.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// Length of the valid UTF-8 sequence at s[i] (its code point in *cp), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp);

// Appends s as a quoted JSON string: "<", ">", "&", U+2028 and U+2029 escaped,
// control characters escaped, bytes that are not valid UTF-8 replaced by
// U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

// Compact encoding (no blanks) with HTML-safe strings. Object members are
// written in the order the value holds them.
std::string encodeJSON(const nlohmann::ordered_json& v);
std::string encodeJSON(const nlohmann::json& v);

// One value indented by two spaces per level, then a newline. A null value
// is written as null (use it for lists that were never filled) and an empty
// array as [].
void writeJSON(std::ostream& out, const nlohmann::ordered_json& v);
void writeJSON(std::ostream& out, const nlohmann::json& v);

// A cursor over JSON text that must be in the one exact form this system
// writes: each step consumes what it expects or says the text differs.
// Fast readers of records built on it give up at the first difference and
// leave the text to a general decoder.
class ExactText {
 public:
  explicit ExactText(std::string_view text) : d_(text) {}

  // The literal text s.
  bool lit(std::string_view s) {
    // Byte by byte: the literals are short, and a call of memcmp for each
    // costs more than comparing them.
    if (d_.size() - at_ < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (d_[at_ + i] != s[i]) return false;
    at_ += s.size();
    return true;
  }
  // The next n bytes, when there are so many.
  bool take(size_t n, std::string_view& out) {
    if (d_.size() - at_ < n) return false;
    out = d_.substr(at_, n);
    at_ += n;
    return true;
  }
  // A whole number written as decimal digits without sign or leading zero,
  // at most max.
  bool number(uint64_t& v, uint64_t max) {
    const size_t start = at_;
    v = 0;
    while (at_ < d_.size() && d_[at_] >= '0' && d_[at_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(d_[at_] - '0');
      if (v > (max - digit) / 10) return false;
      v = v * 10 + digit;
      ++at_;
    }
    return at_ > start && (at_ - start == 1 || d_[start] != '0');
  }
  // A string written without escapes: plain(text, i) gives the length of
  // the character at text[i] when it may stand as it is, else 0. The bytes
  // between the quotes go to out (as a view into the text, or a copy).
  template <class Plain>
  bool str(std::string_view& out, Plain plain) {
    if (!lit("\"")) return false;
    const size_t start = at_;
    while (at_ < d_.size() && d_[at_] != '"') {
      const size_t n = plain(d_, at_);
      if (n == 0) return false;
      at_ += n;
    }
    if (at_ == d_.size()) return false;
    out = d_.substr(start, at_ - start);
    ++at_;
    return true;
  }
  template <class Plain>
  bool str(std::string& out, Plain plain) {
    std::string_view v;
    if (!str(v, plain)) return false;
    out.assign(v);
    return true;
  }
  bool done() const { return at_ == d_.size(); }
  size_t left() const { return d_.size() - at_; }

 private:
  std::string_view d_;
  size_t at_ = 0;
};

// s in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (the %q form of messages).
std::string quote(std::string_view s);

}  // namespace varnix
