// One updating progress line on standard error for commands that move a
// whole tree (publish, mount), so a large transfer is never silent. It is
// drawn only on a terminal: piped output stays exactly as it was.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "syncer/syncer.hpp"

namespace varnix::cli {

// "scanning: 120 files, 310.0 MiB", "uploading: 30.0 MiB of 1.0 GiB",
// "downloading: 12/444 files, 30.0 MiB of 1.0 GiB".
std::string progressText(const syncer::Progress& p);

class ProgressLine {
 public:
  ProgressLine(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The callback for the engine; empty when the line is not drawn.
  syncer::ProgressFn fn();
  // Erases the line, before the command prints its result.
  void clear();

 private:
  void draw(const syncer::Progress& p);

  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
  std::string stage_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace varnix::cli
