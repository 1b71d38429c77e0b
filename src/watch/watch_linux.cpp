// The Linux notifier: inotify watches single directories, so the tree is
// added directory by directory and new sub-trees are added as they appear.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "watch/watch.hpp"

namespace varnix::watch {

namespace {

// IN_ONLYDIR makes adding a watch fail for anything that is not a directory, and IN_DONT_FOLLOW
// keeps a symbolic link from being followed. IN_DELETE_SELF and IN_MOVE_SELF report the watched
// directory itself going away.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Trusts readdir's d_type when it is set. Only DT_UNKNOWN falls back to lstat, which does not
// follow links, so a link to a directory never counts as one.
bool isDir(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// If the file is missing or unreadable, the extraction fails and 0 is returned.
uint64_t watchLimit() {
  std::ifstream f("/proc/sys/fs/inotify/max_user_watches");
  uint64_t v = 0;
  f >> v;
  return v;
}

// The order matters: the inotify descriptor, then the wake pipe, then the initial walk, and only
// then the reader thread. The thread gets a raw pointer, which stays valid because the
// destructor's Close joins it before any member is destroyed.
Result<std::unique_ptr<Watcher>> Watcher::New(const std::string& root, Duration debounce) {
  std::unique_ptr<Watcher> w(new Watcher());
  w->debounce_ = debounce;
  w->root_ = root;
  w->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd_ < 0) return fail(sysError("inotify_init1", "", errno));
  if (::pipe2(w->wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(w->fd_);
    w->fd_ = -1;
    return fail(sysError("pipe", "", e));
  }
  w->addTree(root);
  w->thread_ = std::jthread([p = w.get()](std::stop_token st) { p->loop(st); });
  return w;
}

// Close runs its work only once, through closed_, so an explicit Close followed by destruction is
// harmless; the result is dropped.
Watcher::~Watcher() { (void)Close(); }

// ENOSPC means the per-user watch limit is reached. Other failures, such as a directory removed
// since it was listed, are ignored and leave no entry.
void Watcher::addDir(const std::string& path) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) {
    if (errno == ENOSPC) limitReached_.store(true);
    return;
  }
  std::lock_guard lk(wdMu_);
  dirs_[wd] = path;
}

// Walks depth-first with an explicit stack rather than recursion. Each directory is watched before
// it is listed, so a sub-directory made after the listing still raises an event.
void Watcher::addTree(const std::string& dir) {
  // The root is followed when it is a symbolic link; nothing below it is.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    if (limitReached_.load()) return;  // every further add would fail the same way
    std::string cur = std::move(stack.back());
    stack.pop_back();
    addDir(cur);
    DIR* d = ::opendir(cur.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string p = cur;
      // With a root of "/", this gives "/x" rather than "//x".
      if (p.empty() || p.back() != '/') p += '/';
      p += e->d_name;
      if (isDir(p, e->d_type)) subs.push_back(std::move(p));
    }
    ::closedir(d);
    // Reverse so the stack visits sub-directories in reading order.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack.push_back(std::move(*it));
  }
}

size_t Watcher::watched() const {
  std::lock_guard lk(wdMu_);
  return dirs_.size();
}

// Stores the path relative to root_, with leading slashes stripped. For root "/home/u/docs",
// "/home/u/docs/a/b" becomes "a/b" and the root itself becomes "". tree marks a whole new sub-tree
// rather than a single directory.
void Watcher::noteChanged(const std::string& dir, bool tree) {
  std::string_view rel = dir;
  if (rel.starts_with(root_)) rel.remove_prefix(root_.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  std::lock_guard lk(mu_);
  (tree ? trees_ : changed_).emplace(rel);
}

Changes Watcher::takeChanges() {
  std::lock_guard lk(mu_);
  Changes c;
  // all asks the caller for a full rescan. lost_ is reset below, but stopped_ and limitReached_
  // stay set, so every later call also reports all.
  c.all = lost_ || stopped_ || limitReached_.load();
  c.dirs.assign(changed_.begin(), changed_.end());
  c.trees.assign(trees_.begin(), trees_.end());
  changed_.clear();
  trees_.clear();
  lost_ = false;
  return c;
}

void Watcher::signal() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;  // a second signal while one waits is dropped
  }
  cv_.notify_all();
}

void Watcher::finish() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// A debounce loop: each batch of events moves the deadline to now plus debounce_, and signal fires
// once the quiet period passes. With 200 ms, events at t=0 and t=150 ms give one signal at about
// 350 ms.
void Watcher::loop(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline{};
  bool armed = false;
  alignas(inotify_event) char buf[64 * 1024];
  while (!st.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    timespec ts{};
    timespec* tsp = nullptr;
    if (armed) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      // An already-passed deadline becomes a zero timeout, so ppoll returns at once.
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      tsp = &ts;
    }
    int n = ::ppoll(fds, 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Close writes a byte to the pipe; any activity on it ends the loop.
    if (fds[1].revents != 0) break;
    // Checked on every wake-up, not only on timeout. Events arriving in the same pass re-arm the
    // deadline below.
    if (armed && Clock::now() >= deadline) {
      armed = false;
      signal();
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // The descriptor is non-blocking, so reading stops at EAGAIN once it is drained.
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (got == 0) break;
      bool news = false;
      // Each record is a header followed by ev->len name bytes, which include the kernel's
      // padding.
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // The engine's temporary files come and go as it writes and are
        // never content; a write the disk refuses would otherwise wake
        // another sync that fails the same way, over and over.
        if (ev->len > 0 && !(ev->mask & IN_ISDIR) && std::string_view(ev->name).starts_with(TempPrefix)) continue;
        news = true;
        // An overflow carries wd -1 and no directory, so only a full rescan through lost_ can
        // recover.
        if (ev->mask & IN_Q_OVERFLOW) {
          std::lock_guard lk(mu_);
          lost_ = true;
        } else if (ev->wd >= 0) {
          std::string dir;
          {
            std::lock_guard lk(wdMu_);
            auto it = dirs_.find(ev->wd);
            if (it != dirs_.end()) dir = it->second;
          }
          // The path is copied out first, so wdMu_ is not held while noteChanged takes mu_.
          if (!dir.empty()) noteChanged(dir);
        }
        // The change is noted before the kernel-removed watch is erased, so this last event still
        // maps to its directory.
        if (ev->mask & IN_IGNORED) {
          std::lock_guard lk(wdMu_);
          dirs_.erase(ev->wd);
        }
        // A directory created or moved in gets its whole sub-tree watched and is reported as a
        // tree, so the consumer scans all of it.
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR) && ev->len > 0) {
          std::string path;
          {
            std::lock_guard lk(wdMu_);
            auto it = dirs_.find(ev->wd);
            if (it != dirs_.end()) path = it->second + "/" + ev->name;
          }
          // Directories made inside it before this add are caught by the walk.
          if (!path.empty()) {
            addTree(path);
            noteChanged(path, true);
          }
        }
      }
      // Any other event, an overflow included, restarts the quiet period.
      if (news) {
        deadline = Clock::now() + debounce_;
        armed = true;
      }
    }
  }
  // Runs however the loop ends, so next() waiters wake instead of blocking forever.
  finish();
}

// A pending signal is still delivered after a stop. The result is false only when stopped with
// nothing pending, or when the stop token fires.
bool Watcher::next(std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, st, [&] { return pending_ || stopped_; });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Watcher::tryNext() {
  std::lock_guard lk(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

Result<void> Watcher::Close() {
  // The join comes before the descriptors are closed, so the thread never polls a closed
  // descriptor.
  if (closed_.exchange(true)) return {};
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  finish();
  int rc = 0, err = 0;
  if (fd_ >= 0) {
    rc = ::close(fd_);
    err = errno;
    fd_ = -1;
  }
  for (int& f : wake_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
  // Only a failure to close the inotify descriptor is reported; pipe close errors are ignored.
  if (rc != 0) return fail(sysError("close", "inotify", err));
  return {};
}

}  // namespace varnix::watch
