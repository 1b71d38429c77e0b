/*
 * Backs the shared fuzz helpers: a scratch directory made once per process and removed at exit, a
 * check that JSON is valid and names no member twice in one object, and a file writer that stops
 * the run when it cannot write.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"

namespace varnix::fuzz {

const std::string& scratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* dir = [] {
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl then holds the name of the directory
    // it created.
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnix-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* d = new std::string(tmpl);
    // Registered once, inside the initialiser; by exit the static is set, so scratchDir returns it
    // without making another.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

bool uniqueKeys(std::string_view json) {
  std::vector<std::set<std::string>> open;  // the member names of each open object
  bool unique = true;
  // A key is checked only against the innermost open object, so one name used in sibling or nested
  // objects still counts as unique.
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) open.emplace_back();
    if (ev == E::object_end) open.pop_back();
    if (ev == E::key && !open.back().insert(v.get<std::string>()).second) unique = false;
    return true;
  };
  // With exceptions off, invalid JSON comes back discarded and gives false.
  auto doc = nlohmann::json::parse(json.begin(), json.end(), cb, false);
  return !doc.is_discarded() && unique;
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace varnix::fuzz
