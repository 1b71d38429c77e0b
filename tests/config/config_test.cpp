/*
 * Tests the configuration layer: how the directory is found from the environment, how daemon.toml,
 * config.toml and state.json are loaded and saved, and the helpers that work on single mounts.
 * Each file test works in its own TempDir. It saves through the Save functions and compares the
 * exact bytes against fixed text, then loads the file back and compares the result with the value
 * it saved. ScopedEnv puts environment variables back at the end of a scope, so a single Dir case
 * can nest two of them. One test hands the saved TOML to Python's tomllib, so a second, separate
 * parser checks the encoding.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fstream>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "common/files.hpp"
#include "config/config.hpp"

namespace varnix::config {
namespace {

using testsupport::modeOf;
using testsupport::TempDir;

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  // Keeps the earlier value before changing anything. A null value unsets the variable rather than
  // setting it to empty, so a test can cover both an empty variable and an absent one.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Puts back the saved value, or unsets the variable if it had none. Two ScopedEnv on the same
    // name must be destroyed in reverse order so the value saved first is the one left behind.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Keeps the caller's pointer rather than a copy, so the name passed in must live longer than the
  // object; the string literals used here do.
  const char* name_;
  // Empty when the variable was not set at construction.
  std::optional<std::string> old_;
};

// Builds a Daemon that covers each TOML encoding case: a quote in Bearer, backslashes in a Windows
// path, an empty hub string, a comma and a tab inside exclude entries, and the two flags set on
// different mounts.
Daemon sample() {
  Daemon d;
  d.Hub = "http://hub.lan:8088/";
  d.DeviceID = "dev-1";
  d.Bearer = "tok\"en";
  Mount ro;
  ro.Share = "docs";
  ro.Local = "/home/u/docs";
  ro.Hub = "http://hub.lan:8088/";
  ro.ReadOnly = true;
  Mount full;
  full.Share = "site";
  full.Subpath = "www/public";
  full.Local = "C:\\Users\\u\\site";
  full.Hub = "";
  full.Pinned = true;
  // The comma stays inside a single entry, and the tab must come out as the two-character escape,
  // as the expected TOML shows.
  full.Exclude = {"*.log,*.tmp", "node_modules/", "tab\there"};
  d.Mounts = {ro, full};
  return d;
}

// The exact bytes encodeDaemon must give for sample(). Top-level keys come first, then a blank
// line before each [[mount]] table and two-space indentation. Keys that are false or empty are
// left out, except hub, which is written even when empty.
const char* kSampleTOML =
    "hub = \"http://hub.lan:8088/\"\n"
    "device_id = \"dev-1\"\n"
    "bearer = \"tok\\\"en\"\n"
    "\n"
    "[[mount]]\n"
    "  share = \"docs\"\n"
    "  local = \"/home/u/docs\"\n"
    "  hub = \"http://hub.lan:8088/\"\n"
    "  readonly = true\n"
    "\n"
    "[[mount]]\n"
    "  share = \"site\"\n"
    "  subpath = \"www/public\"\n"
    "  local = \"C:\\\\Users\\\\u\\\\site\"\n"
    "  hub = \"\"\n"
    "  pinned = true\n"
    "  exclude = [\"*.log,*.tmp\", \"node_modules/\", \"tab\\there\"]\n";

// Runs a Python snippet with one argument through the shell and returns stdout and stderr
// together, so a Python traceback shows up in the compared text. The script and the argument sit
// inside single quotes, so neither may contain one.
std::string runPython(const std::string& script, const std::string& arg) {
  std::string cmd = "python3 -c '" + script + "' '" + arg + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Config, DirFollowsXDGAndHome) {
  {
    // Dir cleans the path as text: the doubled slash and the trailing slash are dropped before
    // varnix is appended.
    ScopedEnv x("XDG_CONFIG_HOME", "/tmp/x//cfg/");
    EXPECT_EQ(*Dir(), "/tmp/x/cfg/varnix");
  }
  {
    // A relative value stays relative, but rel/.. collapses, leaving cfg/varnix.
    ScopedEnv x("XDG_CONFIG_HOME", "rel/../cfg");
    EXPECT_EQ(*Dir(), "cfg/varnix");
  }
  {
    // An empty XDG_CONFIG_HOME counts as unset, so HOME/.config is used instead.
    ScopedEnv x("XDG_CONFIG_HOME", "");
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(*Dir(), "/home/u/.config/varnix");
  }
  {
    // With XDG unset and HOME empty there is no base directory, and Dir returns an error instead
    // of a path.
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    ScopedEnv h("HOME", "");
    auto d = Dir();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

// Loading from a directory that does not exist gives default values rather than errors. The first
// save then creates each missing level, here both a and a/varnix, with mode 0700, and writes an
// empty map as exactly {} with mode 0600.
TEST(Config, FreshDirectoryLoadsEmptyAndFirstSaveCreatesIt) {
  TempDir t;
  std::string dir = t / "a/varnix";
  auto d = LoadDaemon(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Daemon{});
  auto s = LoadSettings(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Transfer.MaxKbps, 0);
  EXPECT_TRUE(s->Secrets.ExtraPatterns.empty());
  auto st = LoadState(dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->empty());

  ASSERT_TRUE(SaveState(dir, {}));
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(t / "a"), 0700);
  EXPECT_EQ(*readFile(statePath(dir)), "{}");
  EXPECT_EQ(modeOf(statePath(dir)), 0600);
}

// Checks the exact encoding, that SaveDaemon writes those same bytes with mode 0600, and that
// loading gives back an equal Daemon.
TEST(Config, DaemonTOMLExactBytesAndRoundTrip) {
  TempDir t;
  EXPECT_EQ(encodeDaemon(sample()), kSampleTOML);
  ASSERT_TRUE(SaveDaemon(t.path(), sample()));
  EXPECT_EQ(*readFile(daemonPath(t.path())), kSampleTOML);
  EXPECT_EQ(modeOf(daemonPath(t.path())), 0600);
  auto back = LoadDaemon(t.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  // Only daemon.toml is left: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);

  // An empty Daemon encodes to nothing. A lone mount starts straight with [[mount]], with no blank
  // line before it, and keeps hub even though it is empty.
  EXPECT_EQ(encodeDaemon(Daemon{}), "");
  Daemon onlyMount;
  // Aggregate order used throughout: share, subpath, local, hub, readonly, pinned, exclude.
  onlyMount.Mounts.push_back(Mount{"s", "", "/l", "", false, false, {}});
  EXPECT_EQ(encodeDaemon(onlyMount), "[[mount]]\n  share = \"s\"\n  local = \"/l\"\n  hub = \"\"\n");
}

// tomllib reads the file on its own. sort_keys fixes the order, and keys missing from the TOML,
// such as subpath on the first mount, are missing from the JSON as well.
TEST(Config, DaemonTOMLReadByPythonTomllib) {
  TempDir t;
  ASSERT_TRUE(SaveDaemon(t.path(), sample()));
  std::string got = runPython(
      "import json,sys,tomllib\n"
      "d=tomllib.load(open(sys.argv[1],\"rb\"))\n"
      "print(json.dumps(d,sort_keys=True))",
      daemonPath(t.path()));
  EXPECT_EQ(got,
            "{\"bearer\": \"tok\\\"en\", \"device_id\": \"dev-1\", \"hub\": \"http://hub.lan:8088/\", \"mount\": ["
            "{\"hub\": \"http://hub.lan:8088/\", \"local\": \"/home/u/docs\", \"readonly\": true, \"share\": \"docs\"}, "
            "{\"exclude\": [\"*.log,*.tmp\", \"node_modules/\", \"tab\\there\"], \"hub\": \"\", "
            "\"local\": \"C:\\\\Users\\\\u\\\\site\", \"pinned\": true, \"share\": \"site\", \"subpath\": \"www/public\"}]}\n");
}

// Each bad file must fail to load, with the decoder's position or field path in the message, and
// loading must leave the file unchanged. The file is removed after each case, so the next case
// sees only its own file.
TEST(Config, BadFilesGiveTheDecoderErrorAndStayUntouched) {
  TempDir t;
  struct Case {
    const char* file;
    const char* content;
    const char* wantInMessage;
  } cases[] = {
      {"daemon.toml", "hub = \"unterminated\n", "daemon.toml:1:"},
      {"daemon.toml", "hub = 5\n", "daemon.toml:1:7: hub: expected a string, found an integer"},
      {"daemon.toml", "[[mount]]\nreadonly = \"yes\"\n", "mount[0].readonly: expected a boolean, found a string"},
      {"config.toml", "[transfer\n", "config.toml:1:"},
      {"config.toml", "[sync]\nrescan_seconds = \"60\"\n", "sync.rescan_seconds: expected an integer, found a string"},
      {"state.json", "{\"a\":", "state.json: parse error at line 1, column 6"},
      {"state.json", "[1]", "state.json: expected a JSON object"},
      {"state.json", "{\"k\":1}", "state.json: value of \"k\" is not a string"},
  };
  for (const auto& c : cases) {
    std::string path = t / c.file;
    ASSERT_TRUE(writeFileAtomic(path, c.content, 0600));
    // Starts out successful and is only overwritten by a failed load, so a load that wrongly
    // succeeds trips the ASSERT_FALSE below.
    Result<void> r;
    if (std::string_view(c.file) == "daemon.toml") {
      auto d = LoadDaemon(t.path());
      if (!d) r = fail(d.error());
    } else if (std::string_view(c.file) == "config.toml") {
      auto s = LoadSettings(t.path());
      if (!s) r = fail(s.error());
    } else {
      auto s = LoadState(t.path());
      if (!s) r = fail(s.error());
    }
    ASSERT_FALSE(r) << c.content;
    EXPECT_NE(r.error().message().find(c.wantInMessage), std::string::npos) << r.error().message();
    EXPECT_EQ(*readFile(path), c.content);
    std::filesystem::remove(path);
  }
}

// A directory where a file should be is a read error, passed on as read <path> with the system
// message. It is not turned into defaults the way a missing file is.
TEST(Config, ReadErrorsPassThroughUnchanged) {
  TempDir t;
  // Files that exist but cannot be read (here: directories in their place).
  ASSERT_TRUE(mkdirAll(t / "daemon.toml", 0700));
  ASSERT_TRUE(mkdirAll(t / "state.json", 0700));
  auto d = LoadDaemon(t.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + (t / "daemon.toml").string() + ": is a directory");
  auto s = LoadState(t.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read " + (t / "state.json").string() + ": is a directory");
}

// Negative numbers are kept as written, unknown keys and tables are ignored, and mode 0644 does
// not stop the file from loading.
TEST(Config, SettingsValuesAndPartialDecode) {
  TempDir t;
  ASSERT_TRUE(writeFileAtomic(t / "config.toml",
                              "[transfer]\nmax_kbps = -5\ncompress = true\n"
                              "[secrets]\nextra_patterns = [\"*.pem\", \"id_*\"]\n"
                              "[sync]\nrescan_seconds = -1\nignore_defaults = true\nunknown = 1\n"
                              "[other]\nx = 1\n",
                              0644));
  auto s = LoadSettings(t.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Transfer.MaxKbps, -5);
  EXPECT_TRUE(s->Transfer.Compress);
  EXPECT_EQ(s->Secrets.ExtraPatterns, (std::vector<std::string>{"*.pem", "id_*"}));
  EXPECT_EQ(s->Sync.RescanSeconds, -1);
  EXPECT_TRUE(s->Sync.IgnoreDefaults);

  // What was decoded before a bad value is still handed back.
  ASSERT_TRUE(writeFileAtomic(t / "config.toml",
                              "[secrets]\nextra_patterns = [\"*.pem\"]\n[sync]\nignore_defaults = 1\n", 0644));
  // The optional out-parameter gets what was decoded before the failure: extra_patterns is kept,
  // while the bad ignore_defaults leaves its field false.
  Settings partial;
  auto bad = LoadSettings(t.path(), &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(partial.Secrets.ExtraPatterns, std::vector<std::string>{"*.pem"});
  EXPECT_FALSE(partial.Sync.IgnoreDefaults);
}

TEST(Config, StateJSONExactBytesAndRoundTrip) {
  TempDir t;
  StateMap m;
  m[mountKey("docs", "", "/home/u/docs")] = "aaa";
  m[mountKey("b<&>", "sub", "/x")] = "bbb";
  m[mountKey("\xC3\xA9t\xC3\xA9", "", "/y")] = "ccc";
  m[mountKey("Zeta", "", "/z")] = "ddd";
  const std::string want =
      "{\"Zeta\\u0000\\u0000/z\":\"ddd\","
      "\"b\\u003c\\u0026\\u003e\\u0000sub\\u0000/x\":\"bbb\","
      "\"docs\\u0000\\u0000/home/u/docs\":\"aaa\","
      "\"\xC3\xA9t\xC3\xA9\\u0000\\u0000/y\":\"ccc\"}";
  EXPECT_EQ(encodeState(m), want);
  ASSERT_TRUE(SaveState(t.path(), m));
  EXPECT_EQ(*readFile(statePath(t.path())), want);
  EXPECT_EQ(modeOf(statePath(t.path())), 0600);
  auto back = LoadState(t.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(Config, MountKeyFindAndUpsert) {
  // mountKey joins share, subpath and local with NUL bytes, so an empty subpath gives two NULs in
  // a row. The explicit lengths keep the embedded NULs in the expected strings.
  EXPECT_EQ(mountKey("docs", "", "/home/u/docs"), std::string("docs\0\0/home/u/docs", 18));
  EXPECT_EQ(mountKey("s", "p", "/l"), std::string("s\0p\0/l", 6));

  Daemon d;
  d.Mounts = {Mount{"docs", "a", "/one", "h", false, false, {}}, Mount{"docs", "", "/two", "h", false, false, {}}};
  // findMount returns the first mount whose share matches exactly; neither a prefix nor
  // share/subpath matches.
  auto found = findMount(d, "docs");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Local, "/one");
  EXPECT_FALSE(findMount(d, "doc"));
  EXPECT_FALSE(findMount(d, "docs/a"));

  // Same share, other local directory: appended.
  auto more = upsertMount(d.Mounts, Mount{"docs", "", "/three", "h", false, false, {}});
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[2].Local, "/three");
  // Same share and local directory, other subpath: replaced in place.
  auto replaced = upsertMount(d.Mounts, Mount{"docs", "b", "/one", "h2", true, false, {}});
  // upsertMount matches on share and local together and returns a new list. d.Mounts still has two
  // entries after the first call, and the matched entry 0 is replaced while entry 1 keeps its
  // place.
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].Subpath, "b");
  EXPECT_TRUE(replaced[0].ReadOnly);
  EXPECT_EQ(replaced[1].Local, "/two");
}

// A mount's skipped paths outlive the daemon; a mount's files keep their
// names from one version to the next (a rename would lose them).
TEST(Config, SkippedPathsPerMountRoundTrip) {
  TempDir t;
  std::string dir = t / "varnix";
  const std::string a = mountKey("docs", "", "/home/u/docs"), b = mountKey("docs", "", "/home/u/other");
  // The file sits under <dir>/<kind>/ and its name is derived from the mount key, so two mounts of
  // one share at different local paths get different files.
  EXPECT_EQ(mountFile("/c", "statcache", mountKey("s", "p", "/l")), "/c/statcache/10a0b8345134a045");
  EXPECT_NE(mountFile(dir, "skipped", a), mountFile(dir, "skipped", b));
  // A mount that has no file yet loads as an empty list, not an error.
  EXPECT_EQ(LoadSkipped(dir, a).value(), std::vector<std::string>{});

  ASSERT_TRUE(SaveSkipped(dir, a, {"x.txt", "sub/\"quoted\" name"}));
  EXPECT_EQ(LoadSkipped(dir, a).value(), (std::vector<std::string>{"x.txt", "sub/\"quoted\" name"}));
  EXPECT_EQ(LoadSkipped(dir, b).value(), std::vector<std::string>{});
  // Saving an empty list deletes the file rather than writing an empty one.
  ASSERT_TRUE(SaveSkipped(dir, a, {}));
  EXPECT_FALSE(std::filesystem::exists(mountFile(dir, "skipped", a)));
  EXPECT_EQ(LoadSkipped(dir, a).value(), std::vector<std::string>{});

  // A corrupt file is an error, not an empty list. The directory is created first because ofstream
  // does not create it.
  std::filesystem::create_directories(dir + "/skipped");
  std::ofstream(mountFile(dir, "skipped", a)) << "{not a list";
  EXPECT_FALSE(LoadSkipped(dir, a));
}

// requireJoined needs both Hub and Bearer to be non-empty. Each failure has the same message and
// the ErrNotJoined identity, which callers test with is().
TEST(Config, JoinedCheck) {
  struct Case {
    const char *hub, *bearer;
    bool ok;
  } cases[] = {{"http://h", "t", true}, {"", "t", false}, {"http://h", "", false}, {"", "", false}};
  for (const auto& c : cases) {
    Daemon d;
    d.Hub = c.hub;
    d.Bearer = c.bearer;
    auto r = requireJoined(d);
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), "not joined — run: varnix join <hub> <token>");
      EXPECT_TRUE(r.error().is(ErrNotJoined));
    }
  }
}

}  // namespace
}  // namespace varnix::config
