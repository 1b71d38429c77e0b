/*
 * Formats syncer progress as one line and draws it on the error stream with a carriage return and
 * erase-to-end-of-line, so each draw overwrites the last. fn hands the engine a callback bound to
 * this object, or an empty one when disabled; draw throttles repeats of the same stage; clear
 * erases a drawn line and also runs from the destructor. The callback captures this, so the
 * ProgressLine must outlive every use of it by the engine.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

namespace varnix::cli {
namespace {

std::string bytesText(int64_t n) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  // Example: 1536 gives 1536 / 1024 = 1.5, shown "1.5 KiB"; values beyond the last unit stay in
  // TiB, so 2^52 bytes is "4096.0 TiB".
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n) / 1024;
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Redraws at most this often; a new stage is drawn at once.
constexpr auto redrawEvery = std::chrono::milliseconds(100);

}  // namespace

std::string progressText(const syncer::Progress& p) {
  std::string s = fmt::format("{}: ", p.Stage);
  if (p.TotalFiles > 0) s += fmt::format("{}/{} files, ", p.Files, p.TotalFiles);
  else if (p.Files > 0) s += fmt::format("{} files, ", p.Files);
  s += bytesText(p.Bytes);
  if (p.TotalBytes > 0) s += " of " + bytesText(p.TotalBytes);
  return s;
}

syncer::ProgressFn ProgressLine::fn() {
  if (!enabled_) return {};
  return [this](const syncer::Progress& p) { draw(p); };
}

void ProgressLine::draw(const syncer::Progress& p) {
  auto now = std::chrono::steady_clock::now();
  const bool done = p.TotalBytes > 0 && p.Bytes >= p.TotalBytes;
  // A repeat of the current stage within 100 ms is skipped, but a new stage and the update that
  // reaches the byte total are always drawn.
  if (p.Stage == stage_ && now - last_ < redrawEvery && !done) return;
  stage_ = p.Stage;
  last_ = now;
  // Carriage return, the text, then erase the rest of the previous text.
  err_ << '\r' << progressText(p) << "\x1b[K" << std::flush;
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  err_ << "\r\x1b[K" << std::flush;
  shown_ = false;
}

}  // namespace varnix::cli
