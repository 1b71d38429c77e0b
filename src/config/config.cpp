/*
 * Finds the per-user configuration directory and reads and writes its files: daemon.toml through
 * toml++, state.json and the per-mount skipped lists through nlohmann::json. Readers treat a
 * missing file as empty and turn type and syntax errors into ErrorKind::Invalid errors naming
 * file, line, column and key. Writers create the directory 0700 and replace files atomically at
 * 0600. UpdateState and LockMount take file locks under dir/locks; mountFile hashes a mountKey
 * into the file name that LockMount, LoadSkipped and SaveSkipped use.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace varnix::config {
namespace {

// The article-prefixed name of a TOML node type for "expected X, found Y" messages; any other
// type, such as an empty node, reads "nothing".
const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Points at where the offending value begins in the file, e.g. "/c/daemon.toml:4:7: mount[0].hub:
// expected a string, found an integer".
Error typeError(const std::string& path, std::string_view key, const toml::node& n, const char* want) {
  const auto& src = n.source();
  return Error(fmt::format("{}:{}:{}: {}: expected {}, found {}", path, src.begin.line, src.begin.column, key, want,
                           typeName(n.type())),
               ErrorKind::Invalid);
}

// Reads path as TOML. A missing file gives std::nullopt and no error.
Result<std::optional<toml::table>> parseTOML(const std::string& path) {
  // Only NotExist is forgiven; a permission or read error still fails, so an unreadable file is
  // never mistaken for an absent one.
  auto text = readFile(path);
  if (!text) {
    if (text.error().isKind(ErrorKind::NotExist)) return std::optional<toml::table>{};
    return fail(text.error());
  }
  try {
    // The path passed to the parser makes its source positions, and so the parse error below, name
    // the file.
    return std::optional<toml::table>(toml::parse(*text, path));
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return fail(Error(fmt::format("{}:{}:{}: {}", path, src.begin.line, src.begin.column, e.description()),
                      ErrorKind::Invalid));
  }
}

// Reads an optional scalar t[key] of TOML type T into out.
template <class T>
Result<void> getValue(const std::string& path, const toml::table& t, std::string_view key, std::string_view label,
                      T& out, const char* want) {
  // An absent key leaves out untouched, so the caller's default stays. A present key of another
  // TOML type fails rather than converting, so max_kbps = 1.5 is an error, not 1.
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (auto v = n->as<T>()) {
    out = v->get();
    return {};
  }
  return fail(typeError(path, label, *n, want));
}

Result<void> getString(const std::string& path, const toml::table& t, std::string_view key, std::string_view label,
                       std::string& out) {
  return getValue(path, t, key, label, out, "a string");
}

Result<void> getBool(const std::string& path, const toml::table& t, std::string_view key, std::string_view label,
                     bool& out) {
  return getValue(path, t, key, label, out, "a boolean");
}

Result<void> getInt(const std::string& path, const toml::table& t, std::string_view key, std::string_view label,
                    int64_t& out) {
  return getValue(path, t, key, label, out, "an integer");
}

// Every element must be a string; out is replaced only once all are checked, so a failure halfway
// leaves the caller's vector as it was. The element error carries the array's label but the
// element's own position.
Result<void> getStrings(const std::string& path, const toml::table& t, std::string_view key, std::string_view label,
                        std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::array* arr = n->as_array();
  if (arr == nullptr) return fail(typeError(path, label, *n, "an array of strings"));
  std::vector<std::string> vals;
  for (const toml::node& el : *arr) {
    auto s = el.as_string();
    if (s == nullptr) return fail(typeError(path, label, el, "a string"));
    vals.push_back(s->get());
  }
  out = std::move(vals);
  return {};
}

// A TOML basic string.
void appendTOMLString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace

Result<std::string> Dir() {
  // An empty XDG_CONFIG_HOME counts as unset. With XDG_CONFIG_HOME=/x the result is /x/varnix;
  // otherwise on Linux HOME=/home/a gives /home/a/.config/varnix.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return joinPath(xdg, "varnix");
#if defined(_WIN32)
  const char* appdata = std::getenv("AppData");
  if (appdata == nullptr || *appdata == '\0') return fail(Error("%AppData% is not defined"));
  return std::string(appdata) + "\\varnix";
#else
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home == nullptr || *home == '\0') return fail(Error("$HOME is not defined"));
  return joinPath(joinPath(home, "Library/Application Support"), "varnix");
#else
  if (home == nullptr || *home == '\0') return fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return joinPath(joinPath(home, ".config"), "varnix");
#endif
#endif
}

std::string daemonPath(const std::string& dir) { return joinPath(dir, "daemon.toml"); }
std::string settingsPath(const std::string& dir) { return joinPath(dir, "config.toml"); }
std::string statePath(const std::string& dir) { return joinPath(dir, "state.json"); }

Result<Daemon> LoadDaemon(const std::string& dir) {
  std::string path = daemonPath(dir);
  auto parsed = parseTOML(path);
  if (!parsed) return fail(parsed.error());
  Daemon d;
  // An absent file yields a default Daemon with no hub, bearer or mounts, which requireJoined then
  // rejects.
  if (!*parsed) return d;
  const toml::table& t = **parsed;
  if (auto r = getString(path, t, "hub", "hub", d.Hub); !r) return fail(r.error());
  if (auto r = getString(path, t, "device_id", "device_id", d.DeviceID); !r) return fail(r.error());
  if (auto r = getString(path, t, "bearer", "bearer", d.Bearer); !r) return fail(r.error());
  if (const toml::node* n = t.get("mount")) {
    const toml::array* arr = n->as_array();
    if (arr == nullptr) return fail(typeError(path, "mount", *n, "an array of tables"));
    // Indices label each mount in errors, so the third table's bad share reads "mount[2].share".
    for (size_t i = 0; i < arr->size(); ++i) {
      const toml::node& el = *arr->get(i);
      const toml::table* mt = el.as_table();
      std::string label = fmt::format("mount[{}]", i);
      if (mt == nullptr) return fail(typeError(path, label, el, "a table"));
      Mount m;
      // All seven readers run before any result is checked, since the initializer list is built
      // first; the first failure in list order is returned and the half-filled mount is dropped.
      for (auto r : {getString(path, *mt, "share", label + ".share", m.Share),
                     getString(path, *mt, "subpath", label + ".subpath", m.Subpath),
                     getString(path, *mt, "local", label + ".local", m.Local),
                     getString(path, *mt, "hub", label + ".hub", m.Hub),
                     getBool(path, *mt, "readonly", label + ".readonly", m.ReadOnly),
                     getBool(path, *mt, "pinned", label + ".pinned", m.Pinned),
                     getStrings(path, *mt, "exclude", label + ".exclude", m.Exclude)})
        if (!r) return fail(r.error());
      d.Mounts.push_back(std::move(m));
    }
  }
  return d;
}

std::string encodeDaemon(const Daemon& d) {
  std::string out;
  // Every string value goes through appendTOMLString, so any text LoadDaemon accepted reads back
  // as the same string.
  auto line = [&](std::string_view indent, std::string_view key, std::string_view value) {
    out += indent;
    out += key;
    out += " = ";
    appendTOMLString(out, value);
    out += '\n';
  };
  // Empty top-level strings and false booleans are left out; LoadDaemon restores them as the same
  // empty or false defaults.
  if (!d.Hub.empty()) line("", "hub", d.Hub);
  if (!d.DeviceID.empty()) line("", "device_id", d.DeviceID);
  if (!d.Bearer.empty()) line("", "bearer", d.Bearer);
  for (const Mount& m : d.Mounts) {
    // A blank line separates each [[mount]] table from what precedes it, but none is written when
    // the file starts with a mount.
    if (!out.empty()) out += '\n';
    out += "[[mount]]\n";
    // share, local and hub are always written, even empty, unlike the optional subpath.
    line("  ", "share", m.Share);
    if (!m.Subpath.empty()) line("  ", "subpath", m.Subpath);
    line("  ", "local", m.Local);
    line("  ", "hub", m.Hub);
    if (m.ReadOnly) out += "  readonly = true\n";
    if (m.Pinned) out += "  pinned = true\n";
    if (!m.Exclude.empty()) {
      out += "  exclude = [";
      for (size_t i = 0; i < m.Exclude.size(); ++i) {
        if (i) out += ", ";
        appendTOMLString(out, m.Exclude[i]);
      }
      out += "]\n";
    }
  }
  return out;
}

Result<void> SaveDaemon(const std::string& dir, const Daemon& d) {
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  return writeFileAtomic(daemonPath(dir), encodeDaemon(d), 0600, ".daemon-*.tmp");
}

Result<Settings> LoadSettings(const std::string& dir, Settings* partial) {
  std::string path = settingsPath(dir);
  Settings s;
  // Copies s into *partial before checking the error, so the caller sees every section decoded
  // before the failure (transfer, then secrets, then sync).
  auto done = [&](Result<void> r) -> Result<Settings> {
    if (partial) *partial = s;
    if (!r) return fail(r.error());
    return s;
  };
  auto parsed = parseTOML(path);
  if (!parsed) return done(fail(parsed.error()));
  if (!*parsed) return done({});
  const toml::table& t = **parsed;
  // A missing section leaves out null and is not an error; a key present as a non-table fails.
  auto section = [&](std::string_view name, const toml::table*& out) -> Result<void> {
    out = nullptr;
    const toml::node* n = t.get(name);
    if (n == nullptr) return {};
    out = n->as_table();
    if (out == nullptr) return fail(typeError(path, name, *n, "a table"));
    return {};
  };
  const toml::table* sec = nullptr;
  if (auto r = section("transfer", sec); !r) return done(r);
  if (sec) {
    if (auto r = getInt(path, *sec, "max_kbps", "transfer.max_kbps", s.Transfer.MaxKbps); !r) return done(r);
    if (auto r = getBool(path, *sec, "compress", "transfer.compress", s.Transfer.Compress); !r) return done(r);
  }
  if (auto r = section("secrets", sec); !r) return done(r);
  if (sec) {
    if (auto r = getStrings(path, *sec, "extra_patterns", "secrets.extra_patterns", s.Secrets.ExtraPatterns); !r)
      return done(r);
  }
  if (auto r = section("sync", sec); !r) return done(r);
  if (sec) {
    if (auto r = getInt(path, *sec, "rescan_seconds", "sync.rescan_seconds", s.Sync.RescanSeconds); !r) return done(r);
    if (auto r = getBool(path, *sec, "ignore_defaults", "sync.ignore_defaults", s.Sync.IgnoreDefaults); !r)
      return done(r);
  }
  return done({});
}

Result<StateMap> LoadState(const std::string& dir) {
  std::string path = statePath(dir);
  auto text = readFile(path);
  if (!text) {
    // A missing state.json is the normal first-run case and gives an empty map.
    if (text.error().isKind(ErrorKind::NotExist)) return StateMap{};
    return fail(text.error());
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return fail(Error(fmt::format("{}: {}", path, what), ErrorKind::Invalid));
  }
  StateMap m;
  // A file holding just null is accepted as an empty map.
  if (j.is_null()) return m;
  if (!j.is_object()) return fail(Error(fmt::format("{}: expected a JSON object", path), ErrorKind::Invalid));
  for (auto& [k, v] : j.items()) {
    // A null value becomes an empty snapshot id rather than an error.
    if (v.is_null()) {
      m[k] = "";
      continue;
    }
    if (!v.is_string())
      return fail(Error(fmt::format("{}: value of {} is not a string", path, quote(k)), ErrorKind::Invalid));
    m[k] = v.get<std::string>();
  }
  return m;
}

// Iterates the std::map in key order, so the same map always encodes to the same text.
std::string encodeState(const StateMap& state) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : state) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
    appendJSONString(out, v);
  }
  out += '}';
  return out;
}

Result<void> SaveState(const std::string& dir, const StateMap& state) {
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  return writeFileAtomic(statePath(dir), encodeState(state), 0600, ".state-*.tmp");
}

Result<void> UpdateState(const std::string& dir, const std::function<void(StateMap&)>& change) {
  // The lock file is dir/locks/state and is held until return, across both the read and the save,
  // so no other writer can read and save in between.
  auto lock = lockFile(joinPath(joinPath(dir, "locks"), "state"));
  if (!lock) return fail(lock.error());
  auto state = LoadState(dir);
  if (!state) return fail(state.error());
  const StateMap before = *state;
  change(*state);
  // A run that moves nothing writes nothing (and syncs no disk).
  if (*state == before) return {};
  return SaveState(dir, *state);
}

Result<FileLock> LockMount(const std::string& dir, std::string_view mountKey, std::stop_token stop,
                           const std::function<void()>& waiting) {
  return lockFile(mountFile(dir, "locks", mountKey), std::move(stop), waiting);
}

// The result is dir/kind/ followed by the hash as exactly 16 lowercase hex digits, zero-padded;
// the NUL separators of mountKey are hashed like any other byte.
std::string mountFile(const std::string& dir, std::string_view kind, std::string_view mountKey) {
  // FNV-1a: stable across builds and platforms, and a handful of mounts
  // never meet a collision in 64 bits.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : mountKey) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return joinPath(joinPath(dir, kind), fmt::format("{:016x}", h));
}

Result<std::vector<std::string>> LoadSkipped(const std::string& dir, std::string_view mountKey) {
  std::string path = mountFile(dir, "skipped", mountKey);
  auto text = readFile(path);
  if (!text) {
    if (text.error().isKind(ErrorKind::NotExist)) return std::vector<std::string>{};
    return fail(text.error());
  }
  // Parsing with exceptions off yields a discarded value on bad JSON, which is not an array, so a
  // corrupt file gives the "not a list of paths" error.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return failf("{}: not a list of paths", path);
  std::vector<std::string> out;
  // Non-string entries are skipped silently rather than failing the whole list.
  for (const auto& p : j)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

Result<void> SaveSkipped(const std::string& dir, std::string_view mountKey, const std::vector<std::string>& paths) {
  std::string path = mountFile(dir, "skipped", mountKey);
  if (paths.empty()) {
    // Removing a file that is already gone is not an error, so clearing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
    return {};
  }
  if (auto r = mkdirAll(dirName(path), 0700); !r) return r;
  return writeFileAtomic(path, nlohmann::json(paths).dump(), 0600, ".skipped-*.tmp");
}

// NUL separators keep the parts apart: share "docs", empty subpath and local "/home/a" give
// "docs\0\0/home/a", 14 bytes, exactly what the reserve allows.
std::string mountKey(std::string_view share, std::string_view subpath, std::string_view local) {
  std::string k;
  k.reserve(share.size() + subpath.size() + local.size() + 2);
  k.append(share);
  k.push_back('\0');
  k.append(subpath);
  k.push_back('\0');
  k.append(local);
  return k;
}

std::optional<Mount> findMount(const Daemon& d, std::string_view share) {
  for (const Mount& m : d.Mounts)
    if (m.Share == share) return m;
  return std::nullopt;
}

std::vector<Mount> upsertMount(std::vector<Mount> mounts, const Mount& m) {
  for (Mount& have : mounts) {
    // Matches on share and local only, so a record with another subpath for the same pair is
    // replaced, not added beside it.
    if (have.Share == m.Share && have.Local == m.Local) {
      have = m;
      return mounts;
    }
  }
  mounts.push_back(m);
  return mounts;
}

Result<void> requireJoined(const Daemon& d) {
  // The device id is not checked; a hub and a bearer are enough.
  if (d.Hub.empty() || d.Bearer.empty()) return fail(ErrNotJoined);
  return {};
}

}  // namespace varnix::config
