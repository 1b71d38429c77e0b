// Commands that work on the device alone: hooks, unmount, and the checks
// that come before any hub is contacted.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// Exact stderr for commands that need enrolment on a device with no daemon.toml; compared whole,
// trailing newline included.
const std::string kNotJoined = "error: not joined — run: varnix join <hub> <token>\n";

mode_t modeOf(const std::filesystem::path& p) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so results compare against plain octal modes such as 0755.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A joined device whose daemon.toml names the given mounts (share, local).
void writeMounts(const Device& d, const std::vector<std::pair<std::string, std::string>>& mounts) {
  // The configuration is written directly instead of joining, so no hub is involved and commands
  // that read mounts find these ones.
  std::string toml = "hub = \"http://127.0.0.1:1\"\ndevice_id = \"dev\"\nbearer = \"b\"\n";
  for (const auto& [share, local] : mounts)
    toml += "\n[[mount]]\n  share = \"" + share + "\"\n  local = \"" + local + "\"\n  hub = \"http://127.0.0.1:1\"\n";
  writeFile(d.configDir() / "daemon.toml", toml);
}

// An editor: a script that records its arguments in a log file.
std::string editorScript(const TempDir& t, const std::string& name, int exitCode = 0) {
  // The script appends its own name and its arguments to editor.log beside it and exits with
  // exitCode; all scripts in one TempDir share that log, so callers remove it between runs.
  auto path = t / name;
  writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + (t / "editor.log").string() + "\"\nexit " +
                      std::to_string(exitCode) + "\n");
  // owner_all (0700) makes the script executable for the test's user.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(Hooks, UnknownEventAndMissingMount) {
  Device d;
  // The event name is checked before any configuration is read: the error lists the five events
  // and the config directory is never created.
  Outcome r = d.run({"hook", "edit", "docs", "pre-commit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: unknown event \"pre-commit\" (events: pre-push, post-push, pre-pull, post-pull, on-conflict)\n");
  EXPECT_FALSE(std::filesystem::exists(d.configDir()));

  // Without daemon.toml no share has a mount; list and edit word this refusal differently.
  r = d.run({"hook", "list", "docs"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no mount for share \"docs\"\n");
  r = d.run({"hook", "edit", "docs", "pre-push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no mount for share \"docs\" — mount it first\n");
}

TEST(Hooks, EditCreatesTheScriptOnceAndOpensTheEditor) {
  Device d;
  TempDir t;
  // Two mounts of the same share: the first in configuration order wins.
  writeMounts(d, {{"docs", (t / "first").string()}, {"docs", (t / "second").string()}});
  // The hook lives under the first mount's directory, in .varnix/hooks, named after the event.
  auto hooksDir = t / "first" / ".varnix" / "hooks";
  auto script = hooksDir / "post-pull";

  // A group-writable umask must not leak into the directories made in the mount.
  mode_t umask = ::umask(002);
  // The child inherits the umask 002 set just before; it is restored right after, so the rest of
  // the test is unaffected.
  Outcome r = d.run({"hook", "edit", "docs", "post-pull"});
  ::umask(umask);
  EXPECT_EQ(r.code, 0) << r.err;
  // Both directories made inside the mount come out 0755, where the umask alone would have given
  // 0775.
  EXPECT_EQ(modeOf(hooksDir), 0755u);
  EXPECT_EQ(modeOf(hooksDir.parent_path()), 0755u);
  // The output names the new script and says how to have it opened automatically.
  EXPECT_EQ(r.out, "🆕 created " + script.string() + "\n✏️  edit it: " + script.string() +
                       " (set $EDITOR to open automatically)\n");
  std::string body = readFile(script);
  EXPECT_EQ(body.rfind("#!/usr/bin/env bash\n# varnix post-pull hook — runs on every post-pull.\n", 0), 0u);
  EXPECT_NE(body.find("set -euo pipefail\n\necho \"varnix post-pull: $VARNIX_SHARE @ $VARNIX_SNAPSHOT\"\n"),
            std::string::npos);
  EXPECT_EQ(modeOf(script), 0755u);
  // The second mount of docs is never touched.
  EXPECT_FALSE(std::filesystem::exists(t / "second"));

  // An existing script is left as it is; its mode is set again.
  writeFile(script, "#!/bin/sh\n# mine\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string visual = editorScript(t, "visual");
  std::string editor = editorScript(t, "editor");
  struct Case {
    std::vector<std::string> env;
    std::string logged;
  } cases[] = {
      {{"EDITOR=" + editor}, "editor " + script.string() + "\n"},
      {{"VISUAL=" + visual, "EDITOR=" + editor}, "visual " + script.string() + "\n"},
      {{"VISUAL=", "EDITOR=" + editor}, "editor " + script.string() + "\n"},
  };
  // VISUAL wins over EDITOR when set, and an empty VISUAL falls back to EDITOR; each run opens the
  // existing script, so nothing is printed.
  for (const auto& c : cases) {
    std::filesystem::remove(t / "editor.log");
    r = d.run({"hook", "edit", "docs", "post-pull"}, {.env = c.env});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(t / "editor.log"), c.logged);
  }
  EXPECT_EQ(readFile(script), "#!/bin/sh\n# mine\n");
  EXPECT_EQ(modeOf(script), 0755u);

  // The editor is found on the search path by name.
  r = d.run({"hook", "edit", "docs", "post-pull"},
            {.env = {"EDITOR=editor", "PATH=" + t.path().string() + ":/usr/bin:/bin"}});
  // EDITOR holds only the name "editor"; PATH lists t first, where editorScript placed that
  // script.
  EXPECT_EQ(r.code, 0) << r.err;

  // The whole value names the program: no shell splits it into words.
  r = d.run({"hook", "edit", "docs", "post-pull"}, {.env = {"EDITOR=" + editor + " --wait"}});
  // The value with " --wait" is taken as one program name, which names no file, so the run fails
  // and the message quotes the whole value.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  EXPECT_NE(r.err.find(editor + " --wait"), std::string::npos) << r.err;

  std::string failing = editorScript(t, "failing", 3);
  // The editor's exit status 3 becomes the command's error, with exit code 1; the script stays as
  // it was.
  r = d.run({"hook", "edit", "docs", "post-pull"}, {.env = {"EDITOR=" + failing}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: exit status 3\n");
  EXPECT_EQ(readFile(script), "#!/bin/sh\n# mine\n");
}

TEST(Hooks, ListMarksInstalledEvents) {
  Device d;
  TempDir t;
  writeMounts(d, {{"docs", (t / "m").string()}});
  auto hooksDir = t / "m" / ".varnix" / "hooks";
  // A file with an extension counts as the event's hook, as does a bare file; post-push is a
  // directory and stays unmarked.
  writeFile(hooksDir / "pre-push.ps1", "Write-Output hi\n");
  writeFile(hooksDir / "on-conflict", "#!/bin/sh\n");
  std::filesystem::create_directories(hooksDir / "post-push");  // a directory is no hook
  Outcome r = d.run({"hook", "list", "docs"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Events come in a fixed order, not directory order, with ✅ for installed and · for absent.
  EXPECT_EQ(r.out, "hooks dir: " + hooksDir.string() +
                       "\n"
                       "  ✅ pre-push\n"
                       "  · post-push\n"
                       "  · pre-pull\n"
                       "  · post-pull\n"
                       "  ✅ on-conflict\n");
}

TEST(Unmount, RemovesEveryRecordOfTheShareAndItsState) {
  Device d;
  // Two mounts of docs, one with subpath site, around a mount of other.
  std::string toml =
      "hub = \"http://127.0.0.1:1\"\nbearer = \"b\"\n"
      "\n[[mount]]\n  share = \"docs\"\n  local = \"/srv/a\"\n  hub = \"h\"\n"
      "\n[[mount]]\n  share = \"other\"\n  local = \"/srv/o\"\n  hub = \"h\"\n"
      "\n[[mount]]\n  share = \"docs\"\n  subpath = \"site\"\n  local = \"/srv/b\"\n  hub = \"h\"\n";
  writeFile(d.configDir() / "daemon.toml", toml);
  std::string key = std::string("docs\\u0000\\u0000/srv/a");
  writeFile(d.configDir() / "state.json",
            "{\"docs\\u0000\\u0000/srv/a\":\"s1\",\"docs\\u0000site\\u0000/srv/b\":\"s2\",\"other\\u0000\\u0000/srv/o\":"
            "\"s3\"}");

  // "docs/site" is taken as a share name, not as share plus subpath, and no share has that name.
  Outcome r = d.run({"unmount", "docs/site"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no mount for share \"docs/site\"\n");

  // Removes both docs mounts, the subpath one included, and both their state entries; other's
  // mount and state survive byte-for-byte.
  r = d.run({"unmount", "docs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "⏏️  unmounted \"docs\" (2 mount(s)); files left on disk\n");
  EXPECT_EQ(readFile(d.configDir() / "daemon.toml"),
            "hub = \"http://127.0.0.1:1\"\nbearer = \"b\"\n"
            "\n[[mount]]\n  share = \"other\"\n  local = \"/srv/o\"\n  hub = \"h\"\n");
  EXPECT_EQ(readFile(d.configDir() / "state.json"), "{\"other\\u0000\\u0000/srv/o\":\"s3\"}");
}

TEST(Unjoined, CommandsStopBeforeTheHub) {
  Device d;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"log", "docs", "--limit", "0"}, "error: limit must be between 1 and 100\n"},
      {{"log", "docs", "--limit=101"}, "error: limit must be between 1 and 100\n"},
      {{"log", "docs"}, kNotJoined},
      {{"invite", "revoke", "tok"}, kNotJoined},
      {{"invite", "docs", "bob", "viewer"}, kNotJoined},
      {{"members", "docs"}, kNotJoined},
  };
  // Bad limits in both "--limit 0" and "--limit=101" forms are refused before the enrolment check,
  // so 1 to 100 is validated first; the other cases stop at kNotJoined.
  for (const auto& c : cases) {
    Outcome r = d.run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // None of these runs creates the config directory.
  EXPECT_FALSE(std::filesystem::exists(d.configDir()));
}

TEST(Ignore, NoWarningAtTheRootOfAMount) {
  Device d;
  TempDir t;
  std::filesystem::create_directories(d.configDir());
  // The mount's local path is the temp dir, and the run below starts there, so the cwd is a mount
  // root.
  writeFile(d.configDir() / "daemon.toml", "hub = \"http://127.0.0.1:9\"\n\n[[mount]]\nshare = \"web\"\nlocal = \"" +
                                               t.path().string() + "\"\nhub = \"http://127.0.0.1:9\"\n");
  Outcome r = d.run({"ignore", "*.log"}, RunOptions{.cwd = t.path().string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // No warning at a mount root; outside one the same command warns, as
  // AppendsPatternsWithoutMergingLines checks.
  EXPECT_EQ(r.err, "");
}

TEST(Join, AHubThatIsDownLeavesNoEnrolment) {
  Device d;
  // The hub does not answer at this address, as the hint below states, so no enrolment happens.
  Outcome r = d.run({"join", "http://127.0.0.1:1", "tok"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Without a terminal or VARNIX_HINTS, the failure is a single line starting "error: ".
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  // Asked for, what the error means follows it.
  Outcome hinted = d.run({"join", "http://127.0.0.1:1", "tok"}, {.env = {"VARNIX_HINTS=1"}});
  EXPECT_EQ(hinted.err, r.err + "hint: the hub did not answer: is varnix-hub running at that address, and reachable "
                                "from here?\n");
  EXPECT_FALSE(std::filesystem::exists(d.configDir() / "daemon.toml"));
  // The key pair is made before the hub is asked, and kept.
  EXPECT_EQ(modeOf(d.configDir() / "device.key"), 0600u);
  EXPECT_EQ(modeOf(d.configDir() / "device.key.pub"), 0644u);
}

TEST(Ignore, AppendsPatternsWithoutMergingLines) {
  Device d;
  TempDir t;
  auto file = t / ".varnixignore";
  // Every run below starts in t, which no mount names.
  RunOptions here{.cwd = t.path().string()};

  Outcome r = d.run({"ignore", "*.log"}, here);
  EXPECT_EQ(r.code, 0) << r.err;
  // The echoed path is relative to the cwd, and the new file gets mode 0644.
  EXPECT_EQ(r.out, "🙈 added \"*.log\" to ./.varnixignore (applies on next sync)\n");
  EXPECT_EQ(readFile(file), "*.log\n");
  EXPECT_EQ(modeOf(file), 0644u);
  // Nothing reads an ignore file outside a mount's root: the user is told.
  EXPECT_EQ(r.err, "warning: " + std::filesystem::canonical(t.path()).string() +
                       " is not the root of any mount; syncs read .varnixignore only at a mount's root\n");

  // The same pattern twice is appended twice.
  r = d.run({"ignore", "*.log"}, here);
  // Patterns are not deduplicated.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(file), "*.log\n*.log\n");

  // A last line without its newline stays a line of its own.
  writeFile(file, "build/\n# no newline");
  // The file ends without a newline; the command adds one before the new pattern instead of
  // joining it to "# no newline".
  r = d.run({"ignore", "tmp/ a\"b"}, here);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🙈 added \"tmp/ a\\\"b\" to ./.varnixignore (applies on next sync)\n");
  // The pattern with a space and a quote is written raw; only the message escapes the quote as \".
  EXPECT_EQ(readFile(file), "build/\n# no newline\ntmp/ a\"b\n");

  // A pattern the matcher cannot compile writes nothing.
  r = d.run({"ignore", "bad\xff"}, here);
  // The error shows the byte as \xff and the file keeps its earlier content.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: invalid ignore pattern \"bad\\xff\": ", 0), 0u) << r.err;
  EXPECT_EQ(readFile(file), "build/\n# no newline\ntmp/ a\"b\n");
  // ignore never creates the config directory, through warnings and errors alike.
  EXPECT_FALSE(std::filesystem::exists(d.configDir()));
}

}  // namespace
}  // namespace e2e
