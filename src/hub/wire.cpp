#include "hub/wire.hpp"

#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "hub/store.hpp"

namespace varnix::hub {
namespace {

using json = nlohmann::json;

// Shared walk over the SAX events of one object-shaped body. Subclasses
// receive scalars with their nesting depth and the keys that lead to them.
class Walker : public nlohmann::json_sax<json> {
 public:
  std::string err;

  bool null() override { return scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Integer, nullptr); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(v > static_cast<number_unsigned_t>(INT64_MAX) ? Kind::Big : Kind::Integer, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, nullptr); }
  bool string(string_t& s) override { return scalar(Kind::String, &s); }
  bool binary(binary_t&) override { return scalar(Kind::Other, nullptr); }
  bool key(string_t& k) override {
    if (depth_ == 1) key1_ = k;
    if (depth_ == 3) key3_ = k;
    return true;
  }
  // A value that is itself an object or a list is checked where it
  // starts, so that none is passed over where the record wants a scalar.
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return true;
    if (depth_ == 2 && listKey()) return bad(fmt::format("{} must be a list", key1_));
    if (depth_ == 2) return topContainer();
    if (depth_ == 3 && inList_) {
      key3_.clear();
      return objectInList();
    }
    if (depth_ == 4 && inList_) return memberContainer();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return bad("body must be a JSON object");
    if (depth_ == 2 && listKey()) {
      inList_ = true;
      return listStart();
    }
    if (depth_ == 2) return topContainer();
    if (depth_ == 3 && inList_) return listInList();
    if (depth_ == 4 && inList_) return memberContainer();
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    if (err.empty()) err = fmt::format("malformed JSON near byte {}", pos);
    return false;
  }

 protected:
  enum class Kind { Null, String, Integer, Big, Other };  // Big: an integer beyond int64

  // Whether the top-level key being read names the list of interest.
  virtual bool listKey() const = 0;
  virtual bool listStart() { return true; }
  virtual bool objectInList() { return bad(fmt::format("{} must hold strings", key1_)); }
  virtual bool listInList() { return bad(fmt::format("{} must hold strings", key1_)); }
  // An object or list as the value of a top-level member other than the
  // list, or of a member of an object in the list.
  virtual bool topContainer() { return true; }
  virtual bool memberContainer() { return true; }
  // A scalar at depth 1 (top-level member), 2 (list element) or 3 (member
  // of an object in the list).
  virtual bool top(Kind k, std::string* s) = 0;
  virtual bool element(Kind k, std::string* s) = 0;
  virtual bool member(Kind, std::string*) { return true; }

  bool bad(std::string m) {
    if (err.empty()) err = std::move(m);
    return false;
  }
  bool hashInto(std::vector<HashText>& out, const std::string& s, std::string_view what) {
    if (!validHash(s)) return bad(fmt::format("invalid {} hash {}", what, quote(s)));
    HashText h;
    std::memcpy(h.data(), s.data(), h.size());
    out.push_back(h);
    return true;
  }
  bool hashInto(std::vector<chunk::Digest>& out, const std::string& s, std::string_view what) {
    if (chunk::Digest d; chunk::parseDigest(s, d)) {
      out.push_back(d);
      return true;
    }
    return bad(fmt::format("invalid {} hash {}", what, quote(s)));
  }
  bool stringField(Kind k, std::string* s, std::string& out) {
    if (k == Kind::Null) return true;
    if (k != Kind::String) return bad(fmt::format("{} must be a string", key1_));
    out = std::move(*s);
    return true;
  }

  std::string key1_, key3_;

 private:
  bool scalar(Kind k, std::string* s) {
    if (depth_ == 0) return bad("body must be a JSON object");
    if (depth_ == 1) {
      if (listKey() && k != Kind::Null) return bad(fmt::format("{} must be a list", key1_));
      return top(k, s);
    }
    if (depth_ == 2 && inList_) return element(k, s);
    if (depth_ == 3 && inList_) return member(k, s);
    return true;
  }

  int depth_ = 0;
  bool inList_ = false;
};

class HaveWalker : public Walker {
 public:
  HaveBody out;

 protected:
  bool listKey() const override { return key1_ == "hashes"; }
  bool listStart() override {
    out.hashes.clear();
    return true;
  }
  bool top(Kind, std::string*) override { return true; }
  bool element(Kind k, std::string* s) override {
    if (k != Kind::String) return bad("hashes must hold strings");
    return hashInto(out.hashes, *s, "blob");
  }
};

class PushWalker : public Walker {
 public:
  PushBody out;

 protected:
  bool listKey() const override { return key1_ == "chunks"; }
  bool listStart() override {
    out.chunks.clear();
    return true;
  }
  bool objectInList() override { return true; }
  bool listInList() override { return bad("chunks must hold objects"); }
  bool topContainer() override {
    if (key1_ == "share" || key1_ == "parent" || key1_ == "manifest_hash")
      return bad(fmt::format("{} must be a string", key1_));
    return true;
  }
  bool memberContainer() override {
    if (key3_ == "hash") return bad("chunk hash must be a string");
    if (key3_ == "size") return bad("chunk size must be an integer");
    return true;
  }
  bool top(Kind k, std::string* s) override {
    if (key1_ == "share") return stringField(k, s, out.share);
    if (key1_ == "parent") return stringField(k, s, out.parent);
    if (key1_ == "manifest_hash") return stringField(k, s, out.manifestHash);
    return true;
  }
  bool element(Kind k, std::string*) override {
    if (k == Kind::Null) return true;
    return bad("chunks must hold objects");
  }
  bool member(Kind k, std::string* s) override {
    if (key3_ == "hash") {
      if (k == Kind::Null) return true;
      if (k != Kind::String) return bad("chunk hash must be a string");
      return hashInto(out.chunks, *s, "chunk");
    }
    if (key3_ == "size" && k == Kind::Big) return bad("chunk size out of range");
    if (key3_ == "size" && k != Kind::Integer && k != Kind::Null) return bad("chunk size must be an integer");
    return true;
  }
};

template <class W>
Result<void> run(W& w, std::string_view text) {
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &w);
  } catch (const std::exception& e) {
    return failf("malformed JSON: {}", e.what());
  }
  if (!ok) return fail(Error(w.err.empty() ? std::string("malformed JSON") : w.err));
  return {};
}

}  // namespace

Result<HaveBody> decodeHave(std::string_view text) {
  HaveWalker w;
  if (auto r = run(w, text); !r) return fail(r.error());
  return std::move(w.out);
}

namespace {

// The body exactly as varnix clients write it, read without a JSON parser:
// a push names every chunk of a tree, so the general decoder is most of
// the cost of a push to a large share. Anything else, errors included,
// goes to the general decoder.
bool readWrittenPush(std::string_view d, PushBody& out) {
  ExactText t(d);
  // Printable ASCII without escapes, which is what names and hashes are.
  auto plain = [](std::string_view s, size_t i) -> size_t {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    return c < 0x20 || c >= 0x7F || c == '\\' ? 0 : 1;
  };
  if (!t.lit(R"({"share":)") || !t.str(out.share, plain) || !t.lit(R"(,"parent":)") || !t.str(out.parent, plain) ||
      !t.lit(R"(,"manifest_hash":)") || !t.str(out.manifestHash, plain) || !t.lit(R"(,"chunks":)"))
    return false;
  if (t.lit("null}")) return t.done();
  if (!t.lit("[")) return false;
  // No reference is shorter than {"hash":"<64 digits>","size":0}, so this
  // is room for all of them.
  out.chunks.reserve(t.left() / (chunk::HashHexLen + 18));
  do {
    std::string_view hash;
    uint64_t size = 0;
    if (!t.lit(R"({"hash":")") || !t.take(chunk::HashHexLen, hash) ||
        !chunk::parseDigest(hash, out.chunks.emplace_back()) || !t.lit(R"(","size":)") ||
        !t.number(size, INT64_MAX) || !t.lit("}"))
      return false;
  } while (t.lit(","));
  return t.lit("]}") && t.done();
}

}  // namespace

Result<PushBody> decodePush(std::string_view text) {
  if (PushBody fast; readWrittenPush(text, fast)) return fast;
  PushWalker w;
  if (auto r = run(w, text); !r) return fail(r.error());
  return std::move(w.out);
}

}  // namespace varnix::hub

namespace varnix::hub {

Result<DeltaPushBody> decodeDeltaPush(std::string_view text) {
  // Small beside a full push (what changed, and the chunks that are new),
  // so it is read as a document.
  json v;
  try {
    v = json::parse(text);
  } catch (const std::exception& e) {
    return failf("malformed JSON: {}", e.what());
  }
  if (!v.is_object()) return failf("body must be a JSON object");
  DeltaPushBody out;
  auto text_ = [&](const char* key, std::string& to) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return failf("{} must be a string", key);
    to = it->get<std::string>();
    return {};
  };
  if (auto r = text_("share", out.push.share); !r) return fail(r.error());
  if (auto r = text_("parent", out.push.parent); !r) return fail(r.error());
  if (auto r = text_("manifest_hash", out.push.manifestHash); !r) return fail(r.error());
  if (auto c = v.find("chunks"); c != v.end() && !c->is_null()) {
    if (!c->is_array()) return failf("chunks must be a list");
    for (const auto& ref : *c) {
      auto h = ref.is_object() ? ref.find("hash") : ref.end();
      chunk::Digest d{};
      if (h == ref.end() || !h->is_string() || !chunk::parseDigest(h->get_ref<const std::string&>(), d))
        return failf("chunks must hold references with a hash of 64 lower-case hex digits");
      out.push.chunks.push_back(d);
    }
  }
  auto d = v.find("delta");
  if (d == v.end() || !d->is_object()) return failf("delta must be an object");
  out.delta = d->dump();
  return out;
}

}  // namespace varnix::hub
