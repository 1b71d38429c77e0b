// start: runs the sync daemon in the foreground until Ctrl-C or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include "cli/handlers.hpp"
#include "cli/pidfile.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"

namespace varnix::cli {

namespace {

// Turns the first SIGINT or SIGTERM into a stop request and swallows the
// ones that follow while the daemon shuts down. The signals are blocked in
// this thread before any daemon thread exists, so every thread inherits
// the mask and only the watcher below receives them. The watcher sleeps
// until a signal comes (an idle daemon wakes for nothing); to end it, it
// is sent one of them.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this] {
      for (;;) {
        int s = ::sigwaitinfo(&set_, nullptr);
        if (ending_.load()) return;
        if (s == SIGINT || s == SIGTERM) src_.request_stop();
      }
    });
  }
  ~SignalStop() {
    ending_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    // Absorb what arrived during the shutdown before unblocking.
    timespec zero{0, 0};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  std::stop_token token() const { return src_.get_token(); }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::stop_source src_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

Result<void> runStart(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto cfg = config::LoadDaemon(*dir);
  if (!cfg) return fail(cfg.error());
  if (auto r = config::requireJoined(*cfg); !r) return r;
  if (cfg->Mounts.empty()) return failf("no mounts — run: varnix mount <share> <dir>");

  if (auto r = writePid(*dir); !r) return r;
  struct PidGuard {
    std::string dir;
    ~PidGuard() { removePid(dir); }
  } pidGuard{*dir};

  SignalStop signals;
  size_t count = cfg->Mounts.size();
  auto d = daemon::Daemon::New(*dir, hostName(), nullptr, std::move(*cfg));
  if (!d) return fail(d.error());
  inv.out << "▶️  varnixd watching " << count << " mount(s); Ctrl-C to stop\n";
  inv.out.flush();
  (*d)->Run(signals.token());
  return {};
}

}  // namespace varnix::cli
