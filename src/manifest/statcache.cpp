#include "manifest/statcache.hpp"

#include <cstring>
#include <ctime>

#include "common/files.hpp"

namespace varnix::manifest {
namespace {

// Changing the layout below means a new magic: an old file is then
// discarded as unknown instead of misread.
constexpr char kMagic[8] = {'V', 'X', 'S', 'T', 'A', 'T', '1', '\n'};

// A file written to this close to (or after) the moment its read began may
// have been changed again within the same timestamp tick; coarse file
// systems tick in whole seconds, some in two.
constexpr int64_t kRacyWindowNs = 2'000'000'000;

// A bound that keeps a damaged length field from asking for absurd memory.
constexpr uint32_t kMaxPath = 1 << 16;

int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

class In {
 public:
  explicit In(std::string_view d) : d_(d) {}
  template <class T>
  bool get(T& v) {
    if (d_.size() < sizeof v) return false;
    std::memcpy(&v, d_.data(), sizeof v);
    d_.remove_prefix(sizeof v);
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }
  bool done() const { return d_.empty(); }
  size_t left() const { return d_.size(); }

 private:
  std::string_view d_;
};

chunk::Digest checksum(std::string_view data) {
  chunk::Digest d;
  chunk::parseDigest(chunk::Hash(data), d);
  return d;
}

}  // namespace

StatCache::Key StatCache::Key::of(const struct stat& st) {
  return Key{int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim), uint64_t(st.st_ino), uint64_t(st.st_dev),
             uint32_t(st.st_mode)};
}

StatCache::StatCache(std::string file, const fsys::Ops& fs) : file_(std::move(file)), fs_(&fs) {}

StatCache::StatCache(StatCache&& o) noexcept
    : file_(std::move(o.file_)),
      fs_(o.fs_),
      files_(std::move(o.files_)), fresh_(std::move(o.fresh_)), dirty_(o.dirty_), scan_(o.scan_) {}

StatCache& StatCache::operator=(StatCache&& o) noexcept {
  file_ = std::move(o.file_);
  fs_ = o.fs_;
  files_ = std::move(o.files_);
  fresh_ = std::move(o.fresh_);
  dirty_ = o.dirty_;
  scan_ = o.scan_;
  return *this;
}

StatCache StatCache::Load(std::string file, const std::function<void(std::string_view)>& log, const fsys::Ops& fs) {
  StatCache c(file, fs);
  auto data = readFile(file, fs);
  if (!data) {
    if (!data.error().isKind(ErrorKind::NotExist) && log)
      log(fmt::format("stat cache {}: {}; rebuilding it", file, data.error().message()));
    return c;
  }
  auto discard = [&](std::string_view why) {
    if (log) log(fmt::format("stat cache {}: {}; rebuilding it", file, why));
    c.files_.clear();
    c.dirty_ = true;
    return std::move(c);
  };
  std::string_view all = *data;
  if (all.size() < sizeof kMagic + 32 || std::memcmp(all.data(), kMagic, sizeof kMagic) != 0)
    return discard("unknown format");
  std::string_view body = all.substr(0, all.size() - 32);
  chunk::Digest want;
  std::memcpy(want.data(), all.data() + body.size(), 32);
  if (checksum(body) != want) return discard("damaged");

  In in(body.substr(sizeof kMagic));
  uint64_t count = 0;
  if (!in.get(count)) return discard("damaged");
  c.files_.reserve(static_cast<size_t>(std::min<uint64_t>(count, body.size() / 64)));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t len = 0, n = 0;
    std::string_view path;
    File f;
    if (!in.get(len) || len > kMaxPath || !in.bytes(len, path) || !in.get(f.key.size) || !in.get(f.key.mtimeNs) ||
        !in.get(f.key.ctimeNs) || !in.get(f.key.ino) || !in.get(f.key.dev) || !in.get(f.key.mode) ||
        !in.get(f.hashedAtNs) || !in.get(n))
      return discard("damaged");
    // Each piece takes 36 bytes: a count the data cannot hold is damage.
    if (in.left() / (sizeof(chunk::Digest) + sizeof(uint32_t)) < n) return discard("damaged");
    f.pieces.resize(n);
    for (auto& p : f.pieces)
      if (!in.get(p.hash) || !in.get(p.size)) return discard("damaged");
    c.files_.emplace(std::string(path), Slot{std::move(f), 0});
  }
  if (!in.done()) return discard("damaged");
  return c;
}

const StatCache::File* StatCache::find(std::string_view path) const {
  const Item* it = item(path);
  return it == nullptr ? nullptr : &it->second.file;
}

const StatCache::Item* StatCache::item(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &*it;
}

const StatCache::Item* StatCache::reuse(std::string_view path, const Key& k) {
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  const File& f = it->second.file;
  if (f.key != k || f.key.mtimeNs + kRacyWindowNs >= f.hashedAtNs) return nullptr;
  it->second.seen = scan_;
  return &*it;
}

void StatCache::put(std::string path, File f) {
  std::lock_guard lk(mu_);
  fresh_.emplace_back(std::move(path), std::move(f));
}

void StatCache::endScan(bool wholeTree) {
  if (wholeTree)
    std::erase_if(files_, [&](const auto& kv) {
      if (kv.second.seen == scan_) return false;
      dirty_ = true;
      return true;
    });
  ++scan_;
  for (auto& [path, f] : fresh_) files_.insert_or_assign(std::move(path), Slot{std::move(f), 0});
  if (!fresh_.empty()) dirty_ = true;
  // Freed, not just emptied: after a first scan it holds a slot per file
  // of the tree, which an idle daemon would otherwise keep.
  decltype(fresh_)().swap(fresh_);
}

Result<void> StatCache::Save() {
  if (!dirty_ || file_.empty()) return {};
  // Sized up front: a large mount's cache is megabytes, and growing the
  // buffer would copy it over and over.
  std::size_t size = sizeof kMagic + 2 * sizeof(uint64_t);
  for (const auto& [path, slot] : files_)
    size += path.size() + 64 + slot.file.pieces.size() * (sizeof(Piece::hash) + sizeof(Piece::size));
  std::string out;
  out.reserve(size);
  out.append(kMagic, sizeof kMagic);
  append(out, uint64_t(files_.size()));
  for (const auto& [path, slot] : files_) {
    const File& f = slot.file;
    append(out, uint32_t(path.size()));
    out += path;
    append(out, f.key.size);
    append(out, f.key.mtimeNs);
    append(out, f.key.ctimeNs);
    append(out, f.key.ino);
    append(out, f.key.dev);
    append(out, f.key.mode);
    append(out, f.hashedAtNs);
    append(out, uint32_t(f.pieces.size()));
    for (const auto& p : f.pieces) {
      append(out, p.hash);
      append(out, p.size);
    }
  }
  append(out, checksum(out));

  // Renamed into place without a flush to stable storage: after a crash the
  // checksum tells a torn file, and a lost cache costs only a full scan.
  if (auto r = mkdirAll(dirName(file_), 0700, *fs_); !r) return fail(wrapf(r.error(), "stat cache"));
  if (auto r = writeFileAtomic(file_, out, 0600, ".tmp-*", false, *fs_); !r)
    return fail(wrapf(r.error(), "stat cache"));
  dirty_ = false;
  return {};
}

}  // namespace varnix::manifest
