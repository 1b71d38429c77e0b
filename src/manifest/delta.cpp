/*
 * Computes, applies and serializes manifest deltas. MakeDelta merges two path-sorted entry lists:
 * it lists removed paths, and writes each added or changed entry either as a full chunk list or,
 * through editOf, as runs kept from the old entry's list plus hashes of their own. ApplyDelta
 * checks the order of the base and delta lists, then merges them in one pass, rebuilding edited
 * entries from the base entry at the same path. EncodeDelta writes the JSON by hand in a fixed
 * member order. DecodeDelta parses any JSON form and checks each entry through entryOf and intOf.
 */
#include "manifest/delta.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "chunk/digest_table.hpp"
#include "common/json.hpp"

namespace varnix::manifest {
namespace {

using chunk::Digest;

// A position in old paired with its hash, so that a lookup by hash yields where a run can start;
// pos is 32-bit to match ChunkOp::From.
struct At {
  Digest hash;
  uint32_t pos;
};

// The ops that rebuild `now` from `old`: runs of `old` where they match,
// found from the first position of each hash in `old` (or right after the
// previous run, so that repeated chunks extend it), hashes of their own
// elsewhere. Empty when nothing of `old` is kept.
std::vector<ChunkOp> editOf(const std::vector<Digest>& old, const std::vector<Digest>& now) {
  std::vector<ChunkOp> ops;
  // No ops leaves written() to send the full chunk list, so an empty list on either side is never
  // sent as an edit.
  if (old.empty() || now.empty()) return ops;
  chunk::DigestTable<At> first(old.size());
  for (uint32_t p = 0; p < old.size(); ++p) first.insert(At{old[p], p});
  bool kept = false;
  size_t next = old.size();  // just after the last run
  for (size_t i = 0; i < now.size();) {
    size_t p = old.size();
    if (next < old.size() && old[next] == now[i]) p = next;
    else if (const At* a = first.find(now[i])) p = a->pos;
    // old.size() is the "not found" sentinel left by both lookups.
    if (p == old.size()) {
      ops.push_back(ChunkOp{0, 0, now[i]});
      ++i;
      continue;
    }
    size_t k = 0;
    while (i + k < now.size() && p + k < old.size() && now[i + k] == old[p + k]) ++k;
    ops.push_back(ChunkOp{static_cast<uint32_t>(p), static_cast<uint32_t>(k), {}});
    kept = true;
    i += k;
    next = p + k;
  }
  // With no run kept, the ops are just now's hashes one by one, so the plain chunk list is sent
  // instead.
  if (!kept) ops.clear();
  return ops;
}

// was is the entry at the same path in the old list, or null for a new path. Edit is set only when
// editOf kept at least one run.
DeltaEntry written(const Entry& now, const Entry* was) {
  DeltaEntry d{now.Path, now.Mode, now.Size, false, {}, {}};
  if (was != nullptr) d.Ops = editOf(was->Chunks, now.Chunks);
  d.Edit = !d.Ops.empty();
  if (!d.Edit) d.Chunks = now.Chunks;
  return d;
}

// The inverse of written(): a plain entry keeps its chunks, and an edit expands its ops in order.
// Example: base [A,B,C,D] with ops [{0,2},X,{2,2}] gives A,B,X,C,D.
Result<Entry> rebuild(const DeltaEntry& d, const Entry* base) {
  Entry e{d.Path, d.Mode, d.Size, {}};
  if (!d.Edit) {
    e.Chunks = d.Chunks;
    return e;
  }
  if (base == nullptr) return failf("delta edits {}, which its base does not hold", d.Path);
  for (const auto& op : d.Ops) {
    if (op.Count == 0) {
      e.Chunks.push_back(op.Hash);
      continue;
    }
    // The sum is taken in 64 bits so that a From near the 32-bit limit cannot wrap around and pass
    // the bounds check.
    if (static_cast<uint64_t>(op.From) + op.Count > base->Chunks.size())
      return failf("delta keeps chunks {}..{} of {}, which has {}", op.From, uint64_t(op.From) + op.Count, d.Path,
                   base->Chunks.size());
    e.Chunks.insert(e.Chunks.end(), base->Chunks.begin() + op.From, base->Chunks.begin() + op.From + op.Count);
  }
  return e;
}

// Hex digits need no escaping, so the quoted hash is written straight in. The buffer has room for
// the two quotes and is not terminated, since append is given its length.
void appendHash(std::string& out, const Digest& d) {
  char hex[chunk::HashHexLen + 2];
  hex[0] = hex[chunk::HashHexLen + 1] = '"';
  chunk::hexDigest(d.data(), hex + 1);
  out.append(hex, sizeof hex);
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

using json = nlohmann::json;

Result<Digest> hashOf(const json& v, std::string_view where) {
  Digest d{};
  if (!v.is_string() || !chunk::parseDigest(v.get_ref<const std::string&>(), d))
    return failf("delta: {} must hold chunk hashes", where);
  return d;
}

template <class T>
Result<T> intOf(const json& v, std::string_view name) {
  if (!v.is_number_integer()) return failf("delta: {} must be an integer", name);
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return failf("delta: {} out of range", name);
    return static_cast<T>(u);
  }
  auto s = v.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return failf("delta: {} out of range", name);
  return static_cast<T>(s);
}

// Path is required; Mode and Size default to 0 when absent. When "Edit" is present it wins and
// "Chunks" is not read; a missing or null Chunks leaves the list empty.
Result<DeltaEntry> entryOf(const json& v) {
  if (!v.is_object()) return failf("delta: an entry must be an object");
  DeltaEntry e;
  auto path = v.find("Path");
  if (path == v.end() || !path->is_string()) return failf("delta: an entry must have a Path");
  e.Path = path->get<std::string>();
  if (auto m = v.find("Mode"); m != v.end()) {
    auto mode = intOf<uint32_t>(*m, "Mode");
    if (!mode) return fail(mode.error());
    e.Mode = *mode;
  }
  if (auto s = v.find("Size"); s != v.end()) {
    auto size = intOf<int64_t>(*s, "Size");
    if (!size) return fail(size.error());
    e.Size = *size;
  }
  if (auto edit = v.find("Edit"); edit != v.end()) {
    if (!edit->is_array()) return failf("delta: Edit of {} must be a list", e.Path);
    e.Edit = true;
    for (const auto& op : *edit) {
      if (op.is_array()) {
        // A count of 0 would read back as a hash of its own, because ChunkOp uses Count 0 to mean
        // one, so empty runs are refused.
        if (op.size() != 2) return failf("delta: a kept run of {} must be [from, count]", e.Path);
        auto from = intOf<uint32_t>(op[0], "from");
        auto count = intOf<uint32_t>(op[1], "count");
        if (!from) return fail(from.error());
        if (!count) return fail(count.error());
        if (*count == 0) return failf("delta: a kept run of {} is empty", e.Path);
        e.Ops.push_back(ChunkOp{*from, *count, {}});
        continue;
      }
      auto h = hashOf(op, "Edit");
      if (!h) return fail(h.error());
      e.Ops.push_back(ChunkOp{0, 0, *h});
    }
  } else if (auto c = v.find("Chunks"); c != v.end() && !c->is_null()) {
    if (!c->is_array()) return failf("delta: Chunks of {} must be a list", e.Path);
    e.Chunks.reserve(c->size());
    for (const auto& h : *c) {
      auto d = hashOf(h, "Chunks");
      if (!d) return fail(d.error());
      e.Chunks.push_back(*d);
    }
  }
  return e;
}

}  // namespace

// Inputs must be sorted by path; the outputs come out sorted because the merge visits paths in
// order. A path only in from is removed, a path only in to is written whole, and a path in both is
// written against its old entry.
Delta MakeDelta(const std::vector<Entry>& from, const std::vector<Entry>& to) {
  Delta d;
  size_t i = 0, j = 0;
  while (i < from.size() || j < to.size()) {
    // Once one list is used up, the order is forced toward the other list.
    const int order = i == from.size() ? 1 : j == to.size() ? -1 : from[i].Path.compare(to[j].Path);
    if (order < 0) {
      d.Removed.push_back(from[i++].Path);
    } else if (order > 0) {
      d.Entries.push_back(written(to[j++], nullptr));
    } else {
      // Equal entries encode alike: only a difference in bytes is sent.
      if (!(from[i] == to[j])) d.Entries.push_back(written(to[j], &from[i]));
      ++i;
      ++j;
    }
  }
  return d;
}

// The strict < checks also reject duplicate paths in each list.
Result<std::vector<Entry>> ApplyDelta(const std::vector<Entry>& from, const Delta& d) {
  for (size_t i = 1; i < from.size(); ++i)
    if (!(from[i - 1].Path < from[i].Path)) return failf("delta: base is not sorted at {}", from[i].Path);
  for (size_t i = 1; i < d.Entries.size(); ++i)
    if (!(d.Entries[i - 1].Path < d.Entries[i].Path)) return failf("delta: entries not sorted at {}", d.Entries[i].Path);
  for (size_t i = 1; i < d.Removed.size(); ++i)
    if (!(d.Removed[i - 1] < d.Removed[i])) return failf("delta: removed paths not sorted at {}", d.Removed[i]);
  std::vector<Entry> out;
  out.reserve(from.size() + d.Entries.size());
  size_t j = 0, k = 0;
  // Emits delta entries whose paths sort before path (all that are left when path is null) as new
  // entries with no base. A removed path still pending below path names something the base lacks.
  // Example: from [a,c], Entries [b]: at c, b is emitted, giving a,b,c.
  auto addUpTo = [&](const std::string* path) -> Result<void> {
    // Entries before path (or all left) are new paths.
    while (j < d.Entries.size() && (path == nullptr || d.Entries[j].Path < *path)) {
      auto e = rebuild(d.Entries[j++], nullptr);
      if (!e) return fail(e.error());
      out.push_back(std::move(*e));
    }
    if (k < d.Removed.size() && (path == nullptr || d.Removed[k] < *path))
      return failf("delta removes {}, which its base does not hold", d.Removed[k]);
    return {};
  };
  for (const auto& f : from) {
    if (auto r = addUpTo(&f.Path); !r) return fail(r.error());
    const bool writes = j < d.Entries.size() && d.Entries[j].Path == f.Path;
    if (k < d.Removed.size() && d.Removed[k] == f.Path) {
      if (writes) return failf("delta both removes and writes {}", f.Path);
      ++k;
      continue;
    }
    // A base entry the delta does not touch is copied unchanged.
    if (!writes) {
      out.push_back(f);
      continue;
    }
    auto e = rebuild(d.Entries[j++], &f);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  // Flushes entries past the last base path, and fails on any removed path beyond it.
  if (auto r = addUpTo(nullptr); !r) return fail(r.error());
  return out;
}

// Members are always written in the order Removed, then Entries. Each entry is written as Path,
// Mode, Size, then either Edit or Chunks, never both. An empty chunk list is written as null,
// which DecodeDelta reads back as empty.
std::string EncodeDelta(const Delta& d) {
  std::string out = "{\"Removed\":[";
  for (size_t i = 0; i < d.Removed.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, d.Removed[i]);
  }
  out += "],\"Entries\":[";
  for (size_t i = 0; i < d.Entries.size(); ++i) {
    const auto& e = d.Entries[i];
    out += i > 0 ? ",{\"Path\":" : "{\"Path\":";
    appendJSONString(out, e.Path);
    out += ",\"Mode\":";
    appendInt(out, e.Mode);
    out += ",\"Size\":";
    appendInt(out, e.Size);
    if (e.Edit) {
      out += ",\"Edit\":[";
      for (size_t k = 0; k < e.Ops.size(); ++k) {
        if (k > 0) out += ',';
        const auto& op = e.Ops[k];
        // A hash of its own is a bare string and a kept run is a two-item array; entryOf tells
        // them apart by JSON type.
        if (op.Count == 0) {
          appendHash(out, op.Hash);
          continue;
        }
        out += '[';
        appendInt(out, op.From);
        out += ',';
        appendInt(out, op.Count);
        out += ']';
      }
      out += "]}";
      continue;
    }
    out += ",\"Chunks\":";
    if (e.Chunks.empty()) {
      out += "null}";
      continue;
    }
    out += '[';
    for (size_t k = 0; k < e.Chunks.size(); ++k) {
      if (k > 0) out += ',';
      appendHash(out, e.Chunks[k]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Parse exceptions become failures. A missing or null Removed or Entries is left empty. Sort order
// is not checked here; ApplyDelta checks it.
Result<Delta> DecodeDelta(std::string_view text) {
  json v;
  try {
    v = json::parse(text);
  } catch (const std::exception& e) {
    return failf("delta: {}", e.what());
  }
  if (!v.is_object()) return failf("delta: must be an object");
  Delta d;
  if (auto r = v.find("Removed"); r != v.end() && !r->is_null()) {
    if (!r->is_array()) return failf("delta: Removed must be a list");
    for (const auto& p : *r) {
      if (!p.is_string()) return failf("delta: Removed must hold paths");
      d.Removed.push_back(p.get<std::string>());
    }
  }
  if (auto es = v.find("Entries"); es != v.end() && !es->is_null()) {
    if (!es->is_array()) return failf("delta: Entries must be a list");
    d.Entries.reserve(es->size());
    for (const auto& e : *es) {
      auto entry = entryOf(e);
      if (!entry) return fail(entry.error());
      d.Entries.push_back(std::move(*entry));
    }
  }
  return d;
}

}  // namespace varnix::manifest
