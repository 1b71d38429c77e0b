/*
 * Encodes a manifest to its canonical JSON and decodes it back. Marshal writes the entries in
 * stored order in one fixed layout, and ID hashes those bytes. Decoding first tries
 * VisitCanonical, a strict reader of exactly that layout. On any deviation it falls back to
 * UnmarshalAnyForm, whose SAX Decoder streams any JSON form into entries. That decoder matches
 * member names without regard to case, skips unknown members and range-checks integers. Unmarshal
 * adds the CheckPaths check that UnmarshalUnchecked leaves out.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "chunk/chunk.hpp"
#include "common/json.hpp"
#include "manifest/manifest.hpp"

namespace varnix::manifest {
namespace {

// 24 characters hold any 64-bit integer in decimal with its sign.
template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The reservation is only a guess and does not bound the output. It allows 14 bytes for the frame,
// 64 per entry for member names and numbers, and per hash its hex plus two quotes and a comma. An
// empty chunk list is written as null, the form VisitCanonical requires.
Result<std::string> Manifest::Marshal() const {
  size_t estimate = 14;
  for (const auto& e : Entries) estimate += e.Path.size() + 64 + e.Chunks.size() * (chunk::HashHexLen + 3);
  std::string out;
  out.reserve(estimate);
  out += "{\"Entries\":[";
  bool first = true;
  for (const auto& e : Entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"Path\":";
    appendJSONString(out, e.Path);
    out += ",\"Mode\":";
    appendInt(out, e.Mode);
    out += ",\"Size\":";
    appendInt(out, e.Size);
    out += ",\"Chunks\":";
    if (e.Chunks.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t i = 0; i < e.Chunks.size(); ++i) {
        if (i > 0) out += ',';
        char hex[chunk::HashHexLen + 2];
        hex[0] = hex[chunk::HashHexLen + 1] = '"';
        chunk::hexDigest(e.Chunks[i].data(), hex + 1);
        out.append(hex, sizeof hex);
      }
      out += ']';
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// The id is the hash of the Marshal bytes, so entry order and every field value affect it.
Result<std::string> Manifest::ID() const {
  auto b = Marshal();
  if (!b) return fail(std::move(b.error()));
  return chunk::Hash(*b);
}

namespace {

// Member names match without regard to case, the way the encoder's peers
// decode: ASCII letters fold, and so do the Kelvin sign (to k) and the long
// s (to s).
bool keyIs(std::string_view key, std::string_view lowerName) {
  // Walks key and lowerName in step, folding ASCII capitals by adding 32. Only the two multibyte
  // sequences shown are accepted for a non-ASCII byte; any other fails. Both strings must be used
  // up. Example: "PATH" matches "path", while "Paths" fails because its last character is left
  // over.
  size_t i = 0, j = 0;
  while (i < key.size() && j < lowerName.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = lowerName[j];
    if (c < 0x80) {
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == lowerName.size();
}

// Streams the document straight into the records: no intermediate tree, so a
// manifest of hundreds of thousands of entries costs little beyond itself.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // st_ tracks where in the document the parser is, field_ names the entry member whose value
  // comes next, and skip_ counts the nesting of a value being passed over. Any callback that
  // returns false stops the parse with error set.
  explicit Decoder(Manifest& m) : m_(m) {}

  std::string error;

  // A top-level null ends the document with no entries. Inside the entries array, null appends an
  // empty entry. As a member value, null resets that field to its default.
  bool null() override {
    if (skip_ > 0) return skipped();
    switch (st_) {
      case St::Top: st_ = St::Done; return true;
      case St::TopValue:  // "Entries": null
        m_.Entries.clear();
        st_ = St::InTop;
        return true;
      case St::InEntries: m_.Entries.emplace_back(); return true;
      case St::EntryValue: setEntryNull(); st_ = St::InEntry; return true;
      case St::InChunks: return badChunk("null");
      default: return typeError("null");
    }
  }
  bool boolean(bool) override { return skip_ > 0 ? skipped() : typeError("bool"); }
  // Splits the sign so that integer() receives either the negative value or the non-negative one
  // as unsigned.
  bool number_integer(number_integer_t v) override {
    return v < 0 ? integer(v, 0, true) : integer(0, static_cast<uint64_t>(v), false);
  }
  bool number_unsigned(number_unsigned_t v) override { return integer(0, v, false); }
  // A fractional Mode or Size reports its text as a range error, for example "cannot decode number
  // 1.5 as uint32"; anywhere else a number is a type error.
  bool number_float(number_float_t, const string_t& s) override {
    if (skip_ > 0) return skipped();
    if (st_ == St::EntryValue && (field_ == Field::Mode || field_ == Field::Size))
      return rangeError(s, field_ == Field::Mode ? "uint32" : "int64");
    return typeError("number");
  }
  bool string(string_t& s) override {
    if (skip_ > 0) return skipped();
    if (st_ == St::EntryValue && field_ == Field::Path) {
      cur().Path = std::move(s);
      st_ = St::InEntry;
      return true;
    }
    if (st_ == St::InChunks) {
      // Each hash is parsed into a newly appended slot; a bad one fails with the entry's path.
      if (!chunk::parseDigest(s, cur().Chunks.emplace_back())) return badChunk(quote(s));
      return true;
    }
    return typeError("string");
  }
  bool binary(binary_t&) override { return skip_ > 0 ? skipped() : typeError("binary"); }

  // A repeated member replaces the earlier value: Path and numbers are reassigned, and start_array
  // clears the old Entries or Chunks list.
  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (st_) {
      case St::Top: st_ = St::InTop; return true;
      case St::InEntries:
        m_.Entries.emplace_back();
        st_ = St::InEntry;
        return true;
      default: return typeError("object");
    }
  }
  // Unknown members, at the top or in an entry, start a skip of their value.
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (st_ == St::InTop) {
      if (keyIs(k, "entries")) {
        st_ = St::TopValue;
      } else {
        beginSkip();
      }
      return true;
    }
    if (st_ == St::InEntry) {
      if (keyIs(k, "path")) field_ = Field::Path;
      else if (keyIs(k, "mode")) field_ = Field::Mode;
      else if (keyIs(k, "size")) field_ = Field::Size;
      else if (keyIs(k, "chunks")) field_ = Field::Chunks;
      else {
        beginSkip();
        return true;
      }
      st_ = St::EntryValue;
      return true;
    }
    return typeError("key");
  }
  bool end_object() override {
    if (skip_ > 0) return endSkipped();
    if (st_ == St::InEntry) {
      st_ = St::InEntries;
      return true;
    }
    if (st_ == St::InTop) {
      st_ = St::Done;
      return true;
    }
    return typeError("object");
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (st_ == St::TopValue) {
      m_.Entries.clear();
      st_ = St::InEntries;
      return true;
    }
    if (st_ == St::EntryValue && field_ == Field::Chunks) {
      cur().Chunks.clear();
      st_ = St::InChunks;
      return true;
    }
    return typeError("array");
  }
  bool end_array() override {
    if (skip_ > 0) return endSkipped();
    if (st_ == St::InEntries) {
      st_ = St::InTop;
      return true;
    }
    if (st_ == St::InChunks) {
      st_ = St::InEntry;
      return true;
    }
    return typeError("array");
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = std::string("manifest: ") + ex.what();
    return false;
  }

 private:
  // Top: nothing read. InTop: in the top object awaiting a key. TopValue: after "Entries".
  // InEntries: in the entries array. InEntry: in an entry awaiting a key. EntryValue: after an
  // entry key. InChunks: in a chunk list. Done: after the top value, where any further event is a
  // type error.
  enum class St { Top, InTop, TopValue, InEntries, InEntry, EntryValue, InChunks, Done };
  enum class Field { Path, Mode, Size, Chunks };

  // Only reached in states entered after an entry was appended, so back() exists.
  Entry& cur() { return m_.Entries.back(); }

  // A whole number for Mode (unsigned 32-bit) or Size (signed 64-bit): neg
  // tells which of the two values holds it.
  bool integer(int64_t negative, uint64_t positive, bool neg) {
    if (skip_ > 0) return skipped();
    if (st_ != St::EntryValue || (field_ != Field::Mode && field_ != Field::Size)) return typeError("number");
    auto text = [&] { return neg ? std::to_string(negative) : std::to_string(positive); };
    if (field_ == Field::Mode) {
      if (neg || positive > 0xFFFFFFFFULL) return rangeError(text(), "uint32");
      cur().Mode = static_cast<uint32_t>(positive);
    } else {
      if (!neg && positive > static_cast<uint64_t>(INT64_MAX)) return rangeError(text(), "int64");
      cur().Size = neg ? negative : static_cast<int64_t>(positive);
    }
    st_ = St::InEntry;
    return true;
  }

  void setEntryNull() {
    switch (field_) {
      case Field::Path: cur().Path.clear(); break;
      case Field::Mode: cur().Mode = 0; break;
      case Field::Size: cur().Size = 0; break;
      case Field::Chunks: cur().Chunks.clear(); break;
    }
  }

  // Unknown members: their value, however nested, is passed over.
  void beginSkip() {
    back_ = st_;
    skip_ = 1;
  }
  bool skipped() {
    if (skip_ == 1) {
      skip_ = 0;
      st_ = back_;
    }
    return true;
  }
  bool endSkipped() {
    --skip_;
    if (skip_ == 1) {
      skip_ = 0;
      st_ = back_;
    }
    return true;
  }

  bool badChunk(const std::string& what) {
    error = fmt::format("manifest: {} names the invalid chunk hash {}", quote(cur().Path), what);
    return false;
  }
  bool typeError(const char* what) {
    error = std::string("manifest: unexpected ") + what;
    return false;
  }
  bool rangeError(const std::string& num, const char* type) {
    error = "manifest: cannot decode number " + num + " as " + type;
    return false;
  }

  Manifest& m_;
  St st_ = St::Top;
  St back_ = St::Top;
  Field field_ = Field::Path;
  int skip_ = 0;
};

}  // namespace

// Any CheckPaths error fails the whole call, whichever decoder read the data.
Result<Manifest> Unmarshal(std::string_view data) {
  auto m = UnmarshalUnchecked(data);
  if (!m) return m;
  if (auto r = CheckPaths(m->Entries); !r) return fail(r.error());
  return m;
}

// Reads the exact bytes Marshal writes, and nothing else: each step either
// consumes what Marshal would have written or gives up, so that whatever it
// accepts re-encodes to the same bytes. Several times faster than the
// general decoder, which every other form goes to.
bool VisitCanonical(std::string_view d, const std::function<void(const EntryView&)>& visit) {
  ExactText t(d);
  // What Marshal writes unescaped: printable ASCII other than the
  // characters it escapes, and valid UTF-8 other than U+2028 and U+2029.
  auto plain = [](std::string_view s, size_t i) -> size_t {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return c < 0x20 || c == '\\' || c == '<' || c == '>' || c == '&' ? 0 : 1;
    uint32_t cp = 0;
    const size_t n = utf8Len(s, i, &cp);
    return cp == 0x2028 || cp == 0x2029 ? 0 : n;
  };
  if (!t.lit("{\"Entries\":[")) return false;
  if (t.lit("]}")) return t.done();
  std::vector<chunk::Digest> chunks;  // the entry's, reused
  for (;;) {
    EntryView e;
    uint64_t mode = 0, size = 0;
    if (!t.lit("{\"Path\":") || !t.str(e.Path, plain) || !t.lit(",\"Mode\":") || !t.number(mode, 0xFFFFFFFFULL) ||
        !t.lit(",\"Size\":"))
      return false;
    e.Mode = static_cast<uint32_t>(mode);
    // Marshal never writes a negative size of its own, but keeps one it read.
    const bool negative = t.lit("-");
    // The bound is one larger for negatives so that INT64_MIN is accepted. "-0" is refused because
    // Marshal would write 0.
    if (!t.number(size, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)) || (negative && size == 0))
      return false;
    // The negation is done in unsigned arithmetic, so 2^63 becomes INT64_MIN without signed
    // overflow.
    e.Size = negative ? static_cast<int64_t>(0 - size) : static_cast<int64_t>(size);
    if (!t.lit(",\"Chunks\":")) return false;
    chunks.clear();
    if (!t.lit("null")) {
      // An empty list is written as null, so "[]" is not this form.
      if (!t.lit("[")) return false;
      // do-while because a non-null list holds at least one hash; each must be exactly HashHexLen
      // characters inside quotes.
      do {
        std::string_view hex;
        if (!t.lit("\"") || !t.take(chunk::HashHexLen, hex) || !t.lit("\"") ||
            !chunk::parseDigest(hex, chunks.emplace_back()))
          return false;
      } while (t.lit(","));
      if (!t.lit("]")) return false;
    }
    if (!t.lit("}")) return false;
    e.Chunks = chunks;
    visit(e);
    // A comma means another entry follows; otherwise the document must close with "]}" and nothing
    // after.
    if (t.lit(",")) continue;
    return t.lit("]}") && t.done();
  }
}

// Returns nullopt on any deviation from the canonical form; entries already copied are dropped
// with m. Example: 1,200,000 bytes reserve 10,000 entries.
std::optional<Manifest> UnmarshalCanonical(std::string_view data) {
  Manifest m;
  // Entries are at least this long; a guess that saves most regrowth.
  m.Entries.reserve(data.size() / 120);
  bool written = VisitCanonical(data, [&](const EntryView& e) {
    m.Entries.push_back(Entry{std::string(e.Path), e.Mode, e.Size, {e.Chunks.begin(), e.Chunks.end()}});
  });
  if (!written) return std::nullopt;
  return m;
}

Result<Manifest> UnmarshalUnchecked(std::string_view data) {
  // A miss reparses the whole document with the general decoder; paths are not checked here.
  if (auto m = UnmarshalCanonical(data)) return std::move(*m);
  return UnmarshalAnyForm(data);
}

Result<Manifest> UnmarshalAnyForm(std::string_view data) {
  Manifest m;
  Decoder d(m);
  bool ok = false;
  try {
    // The strict flag requires all of data to be one JSON value, so trailing text fails the parse.
    ok = nlohmann::json::sax_parse(data.begin(), data.end(), &d, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return failf("manifest: {}", ex.what());
  }
  // A failure from the decoder carries its own message; otherwise a generic one is used, in both
  // cases marked Invalid.
  if (!ok) return fail(Error(d.error.empty() ? "manifest: invalid document" : d.error, ErrorKind::Invalid));
  return m;
}

}  // namespace varnix::manifest
