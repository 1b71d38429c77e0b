/*
 * Turns manifest paths into cleaned relative paths and writes, replaces or removes the files they
 * name below a root, using only the handed fsys::Ops table. Every operation first cleans the path,
 * then opens each parent directory in turn without following symbolic links (Parent), and then
 * works on a single leaf name relative to that directory descriptor. New content is written to an
 * exclusively created temporary file, flushed, and then moved into place with exchange or
 * no-replace renames. Whatever is found at the path that the caller's Expect did not describe is
 * moved to a conflict-copy name and reported. Staging keeps one Parent open across consecutive
 * paths in the same directory, and it separates writing the temporaries from placing them, with
 * syncTree called in between.
 */
#include "syncer/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <random>

#include "chunk/chunk.hpp"
#include "common/files.hpp"
#include "common/fsys.hpp"
#include "common/json.hpp"

namespace varnix::syncer {
namespace {

// Owns one descriptor, where -1 means none. A move hands the descriptor over and leaves -1 behind,
// so only one owner ever closes it.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes and reports the close's own failure.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

// The error kind is Invalid and the offending path is quoted, so callers can tell a refused path
// apart from a system error.
Error unsafe(std::string_view path) { return Error(fmt::format("refusing unsafe manifest path {}", quote(path)), ErrorKind::Invalid); }

std::string randomSuffix() {
  // Each thread has its own generator, seeded from random_device with the process id in the high
  // bits. The 16 hex digits give temporary names a fixed width.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  return fmt::format("{:016x}", rng());
}

// The directory that holds a cleaned manifest path, opened without following
// symbolic links below the root, so that no write can leave the mount
// through a link.
struct Parent {
  UniqueFd dir;
  std::string dirPart;  // manifest form of the directory, "" at the root
  std::string leaf;
  const fsys::Ops* fs = nullptr;  // the one that opened dir
  std::string rel() const { return dirPart.empty() ? leaf : dirPart + "/" + leaf; }
};

// Example: "a/b/c.txt" opens the root, then "a", then "b" (each relative to the previous
// descriptor), which leaves dirPart "a/b" and leaf "c.txt". O_NOFOLLOW makes a linked element fail
// instead of being followed. The root itself is opened normally. Errors carry the errno, which
// removeFile and existsAt test for ENOENT and ENOTDIR.
Result<Parent> openParent(const fsys::Ops& fs, const fs::path& root, const std::string& clean, bool create) {
  Parent p;
  p.fs = &fs;
  p.dir = UniqueFd(fs.openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (p.dir.fd < 0) return fail(sysError("open", root.string(), errno));
  std::string_view rest = clean;
  for (;;) {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    std::string elem(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    // dirPart grows before the open, so that an error names the directory that failed.
    p.dirPart += p.dirPart.empty() ? elem : "/" + elem;
    int fd = fs.openat(p.dir.fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // Only with create are missing directories made. EEXIST from mkdir is tolerated because
    // another writer may have made the directory in between, and the reopen picks it up.
    if (fd < 0 && errno == ENOENT && create) {
      if (fs.mkdir(p.dir.fd, elem.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(sysError("mkdir", (root / p.dirPart).string(), errno));
      fd = fs.openat(p.dir.fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0) return fail(sysError("open", (root / p.dirPart).string(), errno));
    // The move assignment closes the previous level's descriptor.
    p.dir = UniqueFd(fd);
  }
  p.leaf = std::string(rest);
  return p;
}

// A new, exclusively created temporary file in dir.
Result<std::pair<UniqueFd, std::string>> createTemp(const fsys::Ops& fs, int dir, const fs::path& shownDir) {
  // O_EXCL with O_NOFOLLOW never reuses an existing entry, including a link. A collision tries a
  // fresh random name, at most 100 times. Any other error fails at once.
  for (int i = 0; i < 100; ++i) {
    std::string name = std::string(TempPrefix) + randomSuffix();
    int fd = fs.openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), name);
    if (errno != EEXIST) return fail(sysError("open", (shownDir / name).string(), errno));
  }
  return fail(sysError("open", (shownDir / TempPrefix).string(), EEXIST));
}

// write may accept fewer bytes than offered, so the loop advances past what was written. EINTR
// retries without advancing.
Result<void> writeAll(const fsys::Ops& fs, int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", shown, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns 0, or -1 with errno set, like rename. EINVAL means the RENAME_NOREPLACE flag is not
// supported by this file system.
int renameNoReplace(const fsys::Ops& fs, int dir, const char* from, const char* to) {
  int rc = fs.rename(dir, from, dir, to, RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // The file system cannot refuse to replace: a hard link can, for files.
    struct stat st {};
    // link fails with EEXIST when `to` exists, which keeps the no-replace rule. Unlinking `from`
    // afterwards leaves the file under `to` alone.
    if (fs.fstatat(dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      if (fs.link(dir, from, dir, to, 0) != 0) return -1;
      fs.unlink(dir, from, 0);
      return 0;
    }
    // A directory: check, then rename; the gap is as narrow as it gets.
    if (fs.fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return fs.rename(dir, from, dir, to, 0);
  }
  return rc;
}

// "a/b.c" gives "b.c"; a path without a slash is returned whole.
std::string lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Moves the entry `from` of p's directory to the first free conflict name of
// p's path; never replaces anything.
Result<std::string> moveToConflict(const Parent& p, const std::string& from, const fs::path& root,
                                   std::string_view host, int64_t stamp) {
  // Tries n = 0, 1, 2, … in turn with no upper bound. Returns the manifest-form candidate (for
  // example "docs/a.conflict-h-17.txt"), not just its leaf. The first stat follows links, so a
  // name held by a live entry is skipped.
  const fsys::Ops& fs = *p.fs;
  std::string rel = p.rel();
  for (uint64_t n = 0;; ++n) {
    std::string cand = conflictName(rel, host, stamp, n);
    std::string leaf = lastElement(cand);
    struct stat st {};
    if (fs.fstatat(p.dir.fd, leaf.c_str(), &st, 0) == 0) continue;
    if (errno != ENOENT) return fail(sysError("stat", (root / cand).string(), errno));
    // A dangling link answers "does not exist" yet occupies the name.
    if (fs.fstatat(p.dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (renameNoReplace(fs, p.dir.fd, from.c_str(), leaf.c_str()) == 0) return cand;
    // Another writer took the name between the stat and the rename, so the next counter is tried.
    if (errno == EEXIST) continue;
    return fail(sysError("rename", (root / rel).string(), errno));
  }
}

// Moves the file at `leaf` back from `from`, or keeps it as a conflict copy
// when something took the name meanwhile.
Result<void> putBackOrConflict(const Parent& p, const std::string& from, const fs::path& root, std::string_view host,
                               int64_t stamp, std::vector<std::string>& conflicts) {
  // Tries the original leaf first. Only when something now occupies it (EEXIST) does the entry go
  // to a conflict name, which is appended to conflicts.
  if (renameNoReplace(*p.fs, p.dir.fd, from.c_str(), p.leaf.c_str()) == 0) return {};
  if (errno != EEXIST) return fail(sysError("rename", (root / p.rel()).string(), errno));
  auto name = moveToConflict(p, from, root, host, stamp);
  if (!name) return fail(name.error());
  conflicts.push_back(*name);
  return {};
}

// What an entry of a directory holds compared with what a decision saw.
struct Inspection {
  UniqueFd fd;
  struct stat st {};
  bool same = false;
};

// Opens the file `leaf` and compares it with `expected` (mode, size, chunks).
Inspection inspect(const fsys::Ops& fs, int dir, const std::string& leaf, const manifest::Entry& expected) {
  Inspection in;
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // open. Either way the result counts as not the same.
  in.fd = UniqueFd(fs.openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (in.fd.fd < 0 || fs.fstat(in.fd.fd, &in.st) != 0 || !S_ISREG(in.st.st_mode)) return in;
  manifest::Entry got;
  got.Mode = in.st.st_mode & 0777;
  got.Size = in.st.st_size;
  // Mode and size are compared first, so the chunking pass runs only when they already agree.
  if (got.Mode != expected.Mode || got.Size != expected.Size) return in;
  // The file is read through the chunker and each chunk's digest is collected. SameContent then
  // compares the collected list with the expected chunks.
  auto split = chunk::SplitReaderEach(chunk::FileReader(in.fd.fd, leaf, fs),
                                      [&](chunk::Chunk&& c) { chunk::parseDigest(c.Hash, got.Chunks.emplace_back()); });
  in.same = split.has_value() && manifest::SameContent(got, expected);
  return in;
}

// True when the file behind fd was written to after `before` was taken.
bool changedSince(const fsys::Ops& fs, int fd, const struct stat& before) {
  // A failed fstat counts as changed, so the caller saves the bytes instead of losing them. Size
  // and mtime are compared to the nanosecond.
  struct stat now {};
  if (fs.fstat(fd, &now) != 0) return true;
  return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

// Copies what fd holds into a new temporary file of dir (mode bits kept).
Result<std::string> copyToTemp(const fsys::Ops& fs, int dir, int fd, mode_t mode, const fs::path& shownDir) {
  // pread with an explicit offset makes the descriptor's own position irrelevant. On a read or
  // write error the partial temporary is unlinked.
  auto tmp = createTemp(fs, dir, shownDir);
  if (!tmp) return fail(tmp.error());
  auto& [out, name] = *tmp;
  std::array<char, 65536> buf;
  off_t off = 0;
  for (;;) {
    ssize_t n = fs.pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fs.unlink(dir, name.c_str(), 0);
      return fail(sysError("read", (shownDir / name).string(), errno));
    }
    if (n == 0) break;
    if (auto w = writeAll(fs, out.fd, {buf.data(), static_cast<std::size_t>(n)}, name); !w) {
      fs.unlink(dir, name.c_str(), 0);
      return fail(w.error());
    }
    off += n;
  }
  fs.fchmod(out.fd, mode & 0777);
  fs.fsync(out.fd);
  out.reset();
  return name;
}

// Removes the entry `old` (holding what the decision expected) from p's
// directory. When it is written to while this happens, its latest bytes
// are saved into a new temporary file whose name is returned.
Result<std::optional<std::string>> dropChecked(const Parent& p, const std::string& old, Inspection& in,
                                               const fs::path& root) {
  // The name is unlinked first. The check then runs on the still-open descriptor, so writes made
  // through other descriptors up to the unlink show up as a change against the earlier stat.
  const fsys::Ops& fs = *p.fs;
  if (fs.unlink(p.dir.fd, old.c_str(), 0) != 0) return fail(sysError("remove", (root / p.rel()).string(), errno));
  if (!changedSince(fs, in.fd.fd, in.st)) return std::optional<std::string>();
  auto saved = copyToTemp(fs, p.dir.fd, in.fd.fd, in.st.st_mode, root / p.dirPart);
  if (!saved) return fail(saved.error());
  return std::optional<std::string>(*saved);
}

// The outcome of swapping the new file into place.
struct Swap {
  std::string old;     // the name that now holds what was at the path
  bool placed = true;  // the new file is at the path
};

// Swaps `tmp` and the path in one step where the file system can; else
// moves the old file aside and the new one in.
Result<Swap> exchange(const Parent& p, const std::string& tmp, const fs::path& root) {
  const fsys::Ops& fs = *p.fs;
  // RENAME_EXCHANGE swaps both names in one step, so the path is never empty. EINVAL means the
  // file system lacks the exchange, and the two-step fallback follows.
  if (fs.rename(p.dir.fd, tmp.c_str(), p.dir.fd, p.leaf.c_str(), RENAME_EXCHANGE) == 0) return Swap{tmp, true};
  if (errno != EINVAL) return fail(sysError("rename", (root / p.rel()).string(), errno));
  std::string hold = std::string(TempPrefix) + randomSuffix();
  if (renameNoReplace(fs, p.dir.fd, p.leaf.c_str(), hold.c_str()) != 0)
    return fail(sysError("rename", (root / p.rel()).string(), errno));
  // If something took the path between the two renames (EEXIST), the new file stays at tmp and
  // placed is false. The old entry sits under hold.
  if (renameNoReplace(fs, p.dir.fd, tmp.c_str(), p.leaf.c_str()) == 0) return Swap{hold, true};
  if (errno == EEXIST) return Swap{hold, false};
  // errno is saved before the rollback rename, which may overwrite it. The rollback puts the old
  // entry back at the path.
  int e = errno;
  fs.rename(p.dir.fd, hold.c_str(), p.dir.fd, p.leaf.c_str(), 0);
  return fail(sysError("rename", (root / p.rel()).string(), e));
}

using PlaceResult = tl::expected<void, PlaceError>;

// Marks an error as a clash with the local file system, as opposed to errors from fill, which pass
// through unmarked.
PlaceError clash(Error e) { return PlaceError{std::move(e), true}; }

// Puts the finished temporary file `tmp` at p's path. `expected` is what the
// decision saw there (null: nothing). Anything else found there is kept as a
// conflict copy; nothing is ever replaced unseen.
PlaceResult putInPlace(const Parent& p, const std::string& tmp, const manifest::Entry* expected, const fs::path& root,
                       std::string_view host, int64_t stamp, std::vector<std::string>& conflicts) {
  // Each round lstats the path. If nothing is there, tmp goes in without replacing. A directory is
  // refused. Otherwise the entries are swapped and the old entry is either dropped, when it
  // matches `expected`, or kept as a conflict copy. The loop gives up after 8 rounds.
  const fsys::Ops& fs = *p.fs;
  const std::string shown = (root / p.rel()).string();
  // Each round either finishes or finds that the path changed under it; a
  // path that keeps changing is left alone after a few rounds.
  for (int round = 0; round < 8; ++round) {
    struct stat st {};
    if (fs.fstatat(p.dir.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return tl::unexpected(clash(sysError("stat", shown, errno)));
      if (renameNoReplace(fs, p.dir.fd, tmp.c_str(), p.leaf.c_str()) == 0) return {};
      if (errno != EEXIST) return tl::unexpected(clash(sysError("rename", shown, errno)));
      // The entry that appeared was not described by the caller, so from here on it can only
      // become a conflict copy.
      expected = nullptr;  // something appeared: whatever it is, nobody decided on it
      continue;
    }
    if (S_ISDIR(st.st_mode)) return tl::unexpected(clash(sysError("rename", shown, EISDIR)));

    auto sw = exchange(p, tmp, root);
    if (!sw) {
      // The path vanished between the lstat and the swap, so the next round starts over and takes
      // the empty-path branch.
      if (sw.error().isKind(ErrorKind::NotExist)) continue;  // vanished meanwhile
      return tl::unexpected(clash(sw.error()));
    }
    const std::string& old = sw->old;
    struct stat ost {};
    // The swapped-out entry is checked separately because a directory can replace the file after
    // the first lstat.
    if (fs.fstatat(p.dir.fd, old.c_str(), &ost, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(ost.st_mode)) {
      // A directory slipped in: put everything back as it was.
      if (sw->placed) fs.rename(p.dir.fd, old.c_str(), p.dir.fd, p.leaf.c_str(), RENAME_EXCHANGE);
      return tl::unexpected(clash(sysError("rename", shown, EISDIR)));
    }

    bool dropped = false;
    // Only regular files are compared. Links and other kinds are always kept as conflict copies.
    if (expected != nullptr && S_ISREG(ost.st_mode)) {
      Inspection in = inspect(fs, p.dir.fd, old, *expected);
      if (in.same) {
        auto d = dropChecked(p, old, in, root);
        if (!d) return tl::unexpected(clash(d.error()));
        // A value means the bytes written during the drop were saved under a temporary name. That
        // temporary is what gets moved to a conflict name.
        if (*d) {
          // Written to while it was being dropped: those bytes are local work.
          auto name = moveToConflict(p, **d, root, host, stamp);
          if (!name) {
            fs.unlink(p.dir.fd, (**d).c_str(), 0);
            return tl::unexpected(clash(name.error()));
          }
          conflicts.push_back(*name);
        }
        dropped = true;
      }
    }
    if (!dropped) {
      auto name = moveToConflict(p, old, root, host, stamp);
      if (!name) {
        // Keep the local file at its path rather than hidden under a temporary name.
        if (sw->placed) fs.rename(p.dir.fd, old.c_str(), p.dir.fd, p.leaf.c_str(), RENAME_EXCHANGE);
        else fs.rename(p.dir.fd, old.c_str(), p.dir.fd, p.leaf.c_str(), 0);
        return tl::unexpected(clash(name.error()));
      }
      conflicts.push_back(*name);
    }
    if (sw->placed) return {};
    // placed is false only when the fallback lost the path to another entry, and that entry has
    // just become a conflict copy. The next round retries with the new file still at tmp.
    expected = nullptr;  // the new file is still waiting: another file took the path
  }
  return tl::unexpected(clash(Error(fmt::format("write {}: the file keeps changing", shown))));
}

// Puts the finished temporary file `tmp` at p's path as expect allows.
PlaceResult putAs(const Parent& p, const std::string& tmp, const Expect& expect, const fs::path& root,
                  std::string_view host, int64_t stamp, std::vector<std::string>& conflicts) {
  // Any replaces whatever is at the path with a plain rename and makes no conflict copy. Absent
  // and Entry both go through putInPlace and differ only in whether there is an entry to compare
  // against.
  switch (expect.kind) {
    case Expect::Kind::Any:
      if (p.fs->rename(p.dir.fd, tmp.c_str(), p.dir.fd, p.leaf.c_str(), 0) != 0)
        return tl::unexpected(clash(sysError("rename", (root / p.rel()).string(), errno)));
      return {};
    case Expect::Kind::Absent:
      return putInPlace(p, tmp, nullptr, root, host, stamp, conflicts);
    case Expect::Kind::Entry:
      return putInPlace(p, tmp, &expect.entry, root, host, stamp, conflicts);
  }
  return {};
}

}  // namespace

// Example: "a/./b//../c" keeps "a", skips ".", keeps "b", skips the empty element, pops "b" at
// "..", and keeps "c", giving "a/c". "../x" and "a/.." are refused. Only the first element is
// compared with ".varnix", so "x/.varnix" passes.
Result<std::string> cleanManifestPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return fail(unsafe(path));
  std::vector<std::string_view> elems;
  std::string_view rest = path;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view e = rest.substr(0, slash);
    if (e == "..") {
      if (elems.empty()) return fail(unsafe(path));
      elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (elems.empty() || elems.front() == ".varnix") return fail(unsafe(path));
  std::string out;
  for (auto e : elems) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

Result<fs::path> safeJoin(const fs::path& root, std::string_view path) {
  auto clean = cleanManifestPath(path);
  if (!clean) return fail(clean.error());
  return (root / *clean).lexically_normal();
}

Result<void> atomicWrite(const fsys::Ops& fs, const fs::path& target, std::string_view data, uint32_t mode) {
  // Temporaries of the atomic write share TempPrefix, and only the 0777 bits of mode are passed
  // on.
  return writeFileAtomic(target.string(), data, mode & 0777, std::string(TempPrefix) + "*", true, fs);
}

// With subpath "docs", the entry "docs" is kept with its path unchanged, "docs/a/b" becomes "a/b",
// and "docsX/a" is dropped because the character after the prefix must be '/'.
std::vector<manifest::Entry> filterStrip(std::vector<manifest::Entry> entries, std::string_view subpath) {
  if (subpath.empty()) return entries;
  std::vector<manifest::Entry> out;
  for (auto& e : entries) {
    std::string_view p = e.Path;
    if (p == subpath) {
      out.push_back(std::move(e));
    } else if (p.size() > subpath.size() && p.starts_with(subpath) && p[subpath.size()] == '/') {
      e.Path.erase(0, subpath.size() + 1);
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The extension starts at the last dot of the leaf, and a dot in the directory part does not
// count. Example: "dir/report.tar.gz" with host "h" and stamp 17 gives
// "dir/report.tar.conflict-h-17.gz" for n = 0 and "dir/report.tar.conflict-h-17-2.gz" for n = 2.
// For ".env", ext is ".env" and stem is empty.
std::string conflictName(std::string_view path, std::string_view host, int64_t stamp, uint64_t n) {
  std::size_t slash = path.rfind('/');
  std::size_t leafStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::size_t extStart = (dot == std::string_view::npos || dot < leafStart) ? path.size() : dot;
  std::string_view stem = path.substr(0, extStart), ext = path.substr(extStart);
  if (n == 0) return fmt::format("{}.conflict-{}-{}{}", stem, host, stamp, ext);
  return fmt::format("{}.conflict-{}-{}-{}{}", stem, host, stamp, n, ext);
}

namespace {

// An empty string is not all digits, so an absent part never parses as a number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number as conflictName writes one (no sign, no leading zero,
// within range), or none.
template <typename T>
std::optional<T> decimal(std::string_view s) {
  // "0" is accepted but "07" is not, so that only the form fmt writes is read back. from_chars
  // rejects values out of the type's range.
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The readings of "host-stamp" or "host-stamp-n", the likelier first.
std::vector<ConflictCopyName> parseTag(std::string_view tag) {
  std::vector<ConflictCopyName> out;
  std::size_t d1 = tag.rfind('-');
  if (d1 == std::string_view::npos) return out;
  std::string_view last = tag.substr(d1 + 1), head = tag.substr(0, d1);
  std::size_t d2 = head.rfind('-');
  std::string_view prev = d2 == std::string_view::npos ? std::string_view() : head.substr(d2 + 1);
  auto stampOnly = decimal<int64_t>(last);
  auto stampBefore = decimal<int64_t>(prev);
  auto counter = decimal<uint64_t>(last);
  std::optional<ConflictCopyName> plain, counted;
  if (stampOnly) plain = ConflictCopyName{"", std::string(head), *stampOnly, 0};
  if (stampBefore && counter) counted = ConflictCopyName{"", std::string(head.substr(0, d2)), *stampBefore, *counter};
  bool countedFirst = counted && last.size() < prev.size();
  if (countedFirst) out.push_back(*counted);
  if (plain) out.push_back(*plain);
  if (counted && !countedFirst) out.push_back(*counted);
  return out;
}

}  // namespace

// Example: "a.conflict-h-17.txt" gives stem "a" and rest "h-17.txt". The cut at the dot yields tag
// "h-17" (host "h", stamp 17) and original "a.txt". conflictName rebuilds the same path from
// these, so that reading is returned.
std::optional<ConflictCopyName> parseConflictName(std::string_view path) {
  constexpr std::string_view mark = ".conflict-";
  std::size_t slash = path.rfind('/');
  std::size_t leafStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view leaf = path.substr(leafStart);
  std::size_t at = leaf.rfind(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view stem = leaf.substr(0, at), rest = leaf.substr(at + mark.size());
  // The extension is either the rest's last "."-part or nothing; the
  // candidate that conflictName turns back into this very name wins.
  std::vector<std::size_t> cuts{rest.size()};
  // The cut at the last dot is tried before the cut with no extension, so "x.conflict-h-17.txt"
  // reads ".txt" as the extension.
  if (std::size_t dot = rest.rfind('.'); dot != std::string_view::npos) cuts.insert(cuts.begin(), dot);
  for (std::size_t cut : cuts) {
    for (auto& parsed : parseTag(rest.substr(0, cut))) {
      parsed.original = std::string(path.substr(0, leafStart)) + std::string(stem) + std::string(rest.substr(cut));
      // The round-trip comparison rejects readings that conflictName would not produce, such as a
      // counter of 0.
      if (conflictName(parsed.original, parsed.host, parsed.stamp, parsed.n) == path) return parsed;
    }
  }
  return std::nullopt;
}

// Candidates are stat'ed through the full path with links followed. Nothing is created at the
// returned name.
Result<std::string> freeConflictName(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                     std::string_view host, int64_t stamp) {
  for (uint64_t n = 0;; ++n) {
    std::string cand = conflictName(path, host, stamp, n);
    struct stat st {};
    fs::path full = root / cand;
    if (fs.fstatat(AT_FDCWD, full.c_str(), &st, 0) == 0) continue;
    if (errno == ENOENT) return cand;
    return fail(sysError("stat", full.string(), errno));
  }
}

// Parent directories are not created. The entry is renamed from its own leaf to a conflict name in
// the same directory.
Result<std::string> preserveAsConflict(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                       std::string_view host, int64_t stamp) {
  auto clean = cleanManifestPath(path);
  if (!clean) return fail(clean.error());
  auto p = openParent(fs, root, *clean, false);
  if (!p) return fail(p.error());
  return moveToConflict(*p, p->leaf, root, host, stamp);
}

// The data is written, flushed, set to 0644 and closed under a temporary name before the
// no-replace move. undo closes the descriptor and unlinks whatever is still at the temporary name.
Result<std::string> writeConflictCopy(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                      std::string_view data, std::string_view host, int64_t stamp) {
  auto clean = cleanManifestPath(path);
  if (!clean) return fail(clean.error());
  auto p = openParent(fs, root, *clean, true);
  if (!p) return fail(p.error());
  fs::path shownDir = root / p->dirPart;
  auto tmp = createTemp(fs, p->dir.fd, shownDir);
  if (!tmp) return fail(tmp.error());
  auto& [fd, name] = *tmp;
  auto undo = [&](Error e) {
    fd.reset();
    fs.unlink(p->dir.fd, name.c_str(), 0);
    return fail(std::move(e));
  };
  const std::string shown = (shownDir / name).string();
  if (auto w = writeAll(fs, fd.fd, data, shown); !w) return undo(w.error());
  if (fs.fsync(fd.fd) != 0) return undo(sysError("sync", shown, errno));
  if (fs.fchmod(fd.fd, 0644) != 0) return undo(sysError("chmod", shown, errno));
  if (fd.close() != 0) return undo(sysError("close", shown, errno));
  auto moved = moveToConflict(*p, name, root, host, stamp);
  if (!moved) return undo(moved.error());
  fs.fsync(p->dir.fd);
  return moved;
}

// Order: fill, chmod, fsync and close complete before the file gets its real name, so that name
// never shows unflushed bytes. Errors returned by fill pass through as they are. Everything else
// is marked as a clash.
tl::expected<void, PlaceError> placeFile(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                         uint32_t mode, const Fill& fill, const Expect& expect, std::string_view host,
                                         int64_t stamp, std::vector<std::string>& conflicts) {
  auto clean = cleanManifestPath(path);
  if (!clean) return tl::unexpected(clash(clean.error()));
  auto p = openParent(fs, root, *clean, true);
  if (!p) return tl::unexpected(clash(p.error()));
  fs::path shownDir = root / p->dirPart;
  auto tmp = createTemp(fs, p->dir.fd, shownDir);
  if (!tmp) return tl::unexpected(clash(tmp.error()));
  auto& [fd, name] = *tmp;
  const std::string shown = (shownDir / name).string();
  // Whatever happens, the temporary name is gone afterwards.
  struct Cleanup {
    const fsys::Ops& fs;
    int dir;
    const std::string& name;
    ~Cleanup() { fs.unlink(dir, name.c_str(), 0); }
  } cleanup{fs, p->dir.fd, name};

  if (auto f = fill(fd.fd); !f) return tl::unexpected(f.error());
  // A mode with no permission bits (0) becomes 0644.
  uint32_t bits = (mode & 0777) != 0 ? (mode & 0777) : 0644;
  if (fs.fchmod(fd.fd, bits) != 0) return tl::unexpected(clash(sysError("chmod", shown, errno)));
  if (fs.fsync(fd.fd) != 0) return tl::unexpected(clash(sysError("sync", shown, errno)));
  if (fd.close() != 0) return tl::unexpected(clash(sysError("close", shown, errno)));

  PlaceResult placed = putAs(*p, name, expect, root, host, stamp, conflicts);
  // The directory is flushed only after a successful placement, which makes the renames durable.
  if (placed) fs.fsync(p->dir.fd);
  return placed;
}

// Wraps Parent so that the header can declare Dir without exposing Parent.
struct Staging::Dir {
  Parent p;
};

Staging::Staging(const fsys::Ops& fs, fs::path root) : fs_(fs), root_(std::move(root)) {}

// Temporaries that were never placed are unlinked. dirOf reopens their directory without creating
// it, and a directory that cannot be opened is skipped.
Staging::~Staging() {
  for (const auto& it : items_) {
    if (it.placed) continue;
    if (auto d = dirOf(it.clean, false)) fs_.unlink((*d)->p.dir.fd, it.temp.c_str(), 0);
  }
}

// Consecutive paths in one directory share the descriptor: "a/x" then "a/y" reuse it, and "b/z"
// reopens. The returned pointer is valid only until a call for a different directory.
Result<Staging::Dir*> Staging::dirOf(const std::string& clean, bool create) {
  auto slash = clean.rfind('/');
  std::string_view dirPart = slash == std::string::npos ? std::string_view() : std::string_view(clean).substr(0, slash);
  if (dir_ == nullptr || dir_->p.dirPart != dirPart) {
    // The old descriptor is closed before the new open. If the open fails, dir_ stays empty and
    // the next call opens again.
    dir_.reset();
    auto p = openParent(fs_, root_, clean, create);
    if (!p) return fail(p.error());
    dir_ = std::make_unique<Dir>(Dir{std::move(*p)});
  }
  // The leaf is set on every call because a cached Parent still carries the previous file's leaf.
  dir_->p.leaf = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return dir_.get();
}

// Unlike placeFile, the temporary is not flushed here; syncTree flushes all of them at once before
// place. On any failure the temporary is closed and unlinked, and nothing is recorded.
tl::expected<std::size_t, PlaceError> Staging::stage(std::string_view path, uint32_t mode, const Fill& fill) {
  auto clean = cleanManifestPath(path);
  if (!clean) return tl::unexpected(clash(clean.error()));
  auto d = dirOf(*clean, true);
  if (!d) return tl::unexpected(clash(d.error()));
  const Parent& p = (*d)->p;
  fs::path shownDir = root_ / p.dirPart;
  auto tmp = createTemp(fs_, p.dir.fd, shownDir);
  if (!tmp) return tl::unexpected(clash(tmp.error()));
  auto& [fd, name] = *tmp;
  const std::string shown = (shownDir / name).string();
  auto undo = [&](PlaceError e) -> tl::expected<std::size_t, PlaceError> {
    fd.reset();
    fs_.unlink(p.dir.fd, name.c_str(), 0);
    return tl::unexpected(std::move(e));
  };
  if (auto f = fill(fd.fd); !f) return undo(f.error());
  uint32_t bits = (mode & 0777) != 0 ? (mode & 0777) : 0644;
  if (fs_.fchmod(fd.fd, bits) != 0) return undo(clash(sysError("chmod", shown, errno)));
  if (fd.close() != 0) return undo(clash(sysError("close", shown, errno)));
  items_.push_back(Item{std::move(*clean), std::move(name)});
  return items_.size() - 1;
}

// Directories are not created here because stage already made them. The item is marked placed even
// when placement failed, so the destructor does not unlink it a second time.
tl::expected<void, PlaceError> Staging::place(std::size_t i, const Expect& expect, std::string_view host,
                                              int64_t stamp, std::vector<std::string>& conflicts) {
  Item& it = items_[i];
  auto d = dirOf(it.clean, false);
  if (!d) return tl::unexpected(clash(d.error()));
  const Parent& p = (*d)->p;
  PlaceResult placed = putAs(p, it.temp, expect, root_, host, stamp, conflicts);
  // Whatever happened, the temporary name holds nothing of use now.
  fs_.unlink(p.dir.fd, it.temp.c_str(), 0);
  it.placed = true;
  return placed;
}

// syncfs flushes the whole file system that holds root, not just the files under root.
Result<void> syncTree(const fsys::Ops& fs, const fs::path& root) {
  UniqueFd fd(fs.openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.fd < 0) return fail(sysError("open", root.string(), errno));
  if (fs.syncfs(fd.fd) != 0) return fail(sysError("sync", root.string(), errno));
  return {};
}

// A missing parent (ENOENT or ENOTDIR) counts as Deleted. Without an Entry expectation, the leaf
// is unlinked at once. With one, the entry is moved to a hold name, inspected, and then either
// dropped or restored.
Result<Removed> removeFile(const fsys::Ops& fs, const fs::path& root, std::string_view path, const Expect& expect,
                           std::string_view host, int64_t stamp, std::vector<std::string>& conflicts) {
  auto clean = cleanManifestPath(path);
  if (!clean) return fail(clean.error());
  auto p = openParent(fs, root, *clean, false);
  if (!p) {
    int code = p.error().code();
    if (code == ENOENT || code == ENOTDIR) return Removed::Deleted;
    return fail(p.error());
  }
  const std::string shown = (root / *clean).string();
  if (expect.kind != Expect::Kind::Entry) {
    // ENOENT means the file is already gone, which counts as success.
    if (fs.unlink(p->dir.fd, p->leaf.c_str(), 0) != 0 && errno != ENOENT)
      return fail(sysError("remove", shown, errno));
    fs.fsync(p->dir.fd);
    return Removed::Deleted;
  }

  // Move it aside first, so that a write through the path after this point
  // lands in a new file; then decide on what was moved.
  std::string hold = std::string(TempPrefix) + randomSuffix();
  if (renameNoReplace(fs, p->dir.fd, p->leaf.c_str(), hold.c_str()) != 0) {
    // The entry vanished before it could be moved aside, which is treated as already removed.
    if (errno == ENOENT) return Removed::Deleted;
    return fail(sysError("remove", shown, errno));
  }
  Inspection in = inspect(fs, p->dir.fd, hold, expect.entry);
  if (!in.same) {
    // A file that no longer matches goes back to its path, or to a conflict name if the path was
    // taken in the meantime.
    if (auto b = putBackOrConflict(*p, hold, root, host, stamp, conflicts); !b) return fail(b.error());
    return Removed::Kept;
  }
  auto d = dropChecked(*p, hold, in, root);
  if (!d) {
    // The drop failed while the file was still under the hold name, so it is put back first and
    // the drop's error is returned afterwards.
    if (auto b = putBackOrConflict(*p, hold, root, host, stamp, conflicts); !b) return fail(b.error());
    return fail(d.error());
  }
  // Flushes the directory so that the unlink of the hold name is durable.
  fs.fsync(p->dir.fd);
  if (*d) {
    // Written to while it was being removed: the local work stays.
    if (auto b = putBackOrConflict(*p, **d, root, host, stamp, conflicts); !b) {
      // If putting the saved bytes back fails, their temporary is removed before the error is
      // returned.
      fs.unlink(p->dir.fd, (**d).c_str(), 0);
      return fail(b.error());
    }
    return Removed::Kept;
  }
  return Removed::Deleted;
}

// lstat counts any entry, including a dangling symbolic link, as existing. A missing parent
// directory yields false rather than an error.
Result<bool> existsAt(const fsys::Ops& fs, const fs::path& root, std::string_view path) {
  auto clean = cleanManifestPath(path);
  if (!clean) return fail(clean.error());
  auto p = openParent(fs, root, *clean, false);
  if (!p) {
    int code = p.error().code();
    if (code == ENOENT || code == ENOTDIR) return false;
    return fail(p.error());
  }
  struct stat st {};
  if (fs.fstatat(p->dir.fd, p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(sysError("stat", (root / *clean).string(), errno));
}

}  // namespace varnix::syncer
