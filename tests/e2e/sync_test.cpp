// Share commands against a real varnix-hub: publish, mount, log, restore and
// deploy, with several devices that each have their own configuration.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <regex>

#include "harness.hpp"

namespace e2e {
namespace {

using varnix::testsupport::Hub;

// Fixture for every test in this file. One hub is started for the whole suite and shared by all
// tests, which is why each test uses share names no other test uses. Devices are made per test,
// each with its own configuration directory.
class SyncTest : public ::testing::Test {
 protected:
  // Runs once before the first test. ASSERT_TRUE returns from this function on failure, before
  // hub_ is assigned, and the failure carries the hub's start error.
  static void SetUpTestSuite() {
    auto h = Hub::start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  // Destroys the shared Hub after the suite's last test.
  static void TearDownTestSuite() { hub_.reset(); }

  // A device enrolled as principal (several devices may share one).
  static std::unique_ptr<Device> joined(const std::string& principal) {
    // Asks the shared hub for a token for this principal. Calling it again with the same name
    // gives a second device the same principal, as the tests with devices a and b do.
    auto t = hub_->token(principal);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. A missing
    // token is recorded, and the join below runs with an empty one, so its exit code fails too.
    EXPECT_TRUE(t);
    auto d = std::make_unique<Device>();
    // "--" ends option parsing, so the URL and token are taken as positional arguments even if one
    // began with a dash.
    Outcome r = d->run({"join", "--", hub_->url(), t ? *t : ""});
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
  }

  // Static, so SetUpTestSuite, the static helpers and every test see the same hub. It is defined
  // just below the class.
  static std::unique_ptr<Hub> hub_;
};

std::unique_ptr<Hub> SyncTest::hub_;

// The share's history, newest first, as log --json gives it.
nlohmann::json history(const Device& d, const std::string& share) {
  Outcome r = d.run({"log", share, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // parse throws on text that is not JSON. A failed log with empty output therefore ends the test
  // with an exception, besides the failed EXPECT above.
  return nlohmann::json::parse(r.out);
}

std::string headOf(const Device& d, const std::string& share) {
  auto h = history(d, share);
  // Element 0 is the newest snapshot, that is, the head. A share with no snapshots yields an empty
  // string, which never equals a 64-character id.
  return h.empty() ? std::string() : h[0]["id"].get<std::string>();
}

// Returned as raw text, because tests look for a key/value substring in it instead of parsing it.
std::string stateJSON(const Device& d) { return readFile(d.configDir() / "state.json"); }

std::string stateKey(const std::string& share, const std::string& subpath, const std::string& local) {
  return "\"" + share + "\\u0000" + subpath + "\\u0000" + local + "\"";
}

// Publish prints one line per fact, in a fixed order: files pushed, blobs uploaded, secrets
// blocked (only when there are any), then the snapshot's short id.
TEST_F(SyncTest, PublishReportsSecretsAndNeverOverwritesAShare) {
  auto a = joined("ann");
  TempDir t;
  writeFile(t / "site" / "main.c", "int main() { return 0; }\n");
  writeFile(t / "site" / "docs" / "readme.md", "# readme\n");
  writeFile(t / "site" / ".env", "TOKEN=hunter2\n");

  // The .env file is held back, so of the three files written only main.c and docs/readme.md count
  // as pushed.
  Outcome r = a->run({"publish", (t / "site").string(), "site"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "📤 pushed 2 files to \"site\"");
  // Only the shape of the blob line is pinned; its count matches any number.
  EXPECT_TRUE(std::regex_match(out[1], std::regex("🧊 uploaded \\d+ blobs \\(rest deduped\\)"))) << out[1];
  EXPECT_EQ(out[2], "🔐 1 secret(s) blocked from upload: [.env]");
  std::string head = headOf(*a, "site");
  // Snapshot ids are 64 characters long; the publish line and the error messages show the first
  // 12.
  ASSERT_EQ(head.size(), 64u);
  EXPECT_EQ(out[3], "📸 snapshot " + head.substr(0, 12));
  // Nothing is mounted by publishing.
  EXPECT_EQ(readFile(a->configDir() / "daemon.toml").find("[[mount]]"), std::string::npos);

  writeFile(t / "plain" / "a.txt", "a\n");
  r = a->run({"publish", (t / "plain").string(), "plain"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Three lines here: with no secret in the folder, the secret line is left out.
  EXPECT_EQ(lines(r.out).size(), 3u) << r.out;

  // Another folder onto a share with content: refused, nothing pushed.
  writeFile(t / "other" / "main.c", "different\n");
  r = a->run({"publish", (t / "other").string(), "site"});
  // Exit 1 with empty stdout. History below still holds one snapshot with the same head, so the
  // refusal came before any push.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: share \"site\" already has content on the hub (head " + head.substr(0, 12) +
                       ") — mount it for two-way sync: varnix mount site <dir>\n");
  EXPECT_EQ(history(*a, "site").size(), 1u);
  EXPECT_EQ(headOf(*a, "site"), head);

  // The identical tree again changes nothing.
  r = a->run({"publish", (t / "site").string(), "site"});
  // Unlike the differing tree above, the identical one is accepted with exit 0 and adds no
  // snapshot.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(headOf(*a, "site"), head);

  // A folder that is not there: the share is created first, then the build fails.
  r = a->run({"publish", (t / "missing").string(), "ghost"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Only the "error: " prefix is checked; rfind(..., 0) works as a starts-with test.
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
  // Exit 0 with empty output shows that the share exists but holds no snapshot.
  r = a->run({"log", "ghost"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // config.toml may ask for the default ignore list (and compression); one
  // that does not parse is passed over without either.
  writeFile(t / "deps" / "a.txt", "a\n");
  writeFile(t / "deps" / "node_modules" / "dep.js", "x\n");
  // Each case gives the text written verbatim to config.toml, a fresh share name (so the refusal
  // for shares with content does not apply) and the expected first output line. With a parsed
  // [sync] ignore_defaults, node_modules/dep.js is skipped, so 1 file is pushed. The second
  // config's unclosed "[sync" header does not parse, so both files go and the count is 2.
  struct Case {
    std::string config, share, pushed;
  } cases[] = {
      {"[transfer]\ncompress = true\n[sync]\nignore_defaults = true\n", "deps1", "📤 pushed 1 files to \"deps1\""},
      {"[sync\nignore_defaults = true\n", "deps2", "📤 pushed 2 files to \"deps2\""},
  };
  // Each case rewrites config.toml before publishing, so the earlier case's settings do not carry
  // over.
  for (const auto& c : cases) {
    writeFile(a->configDir() / "config.toml", c.config);
    r = a->run({"publish", (t / "deps").string(), c.share});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0], c.pushed);
  }
}

// Covers a publish followed by mounts on devices sharing principal "bea". A mount downloads what
// the hub has, pushes what changed locally, and records the head it synced to in state.json.
TEST_F(SyncTest, MountCarriesEditsBetweenDevices) {
  auto a = joined("bea");
  auto b = joined("bea");
  TempDir t;
  writeFile(t / "src" / "a.txt", "one\n");
  writeFile(t / "src" / "sub" / "b.txt", "bee\n");
  ASSERT_EQ(a->run({"publish", (t / "src").string(), "notes"}).code, 0);

  std::string dirA = (t / "a").string(), dirB = (t / "b").string();
  // The mount directory does not exist yet; both published files are downloaded into it.
  Outcome r = a->run({"mount", "notes", dirA});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🔗 mounted \"notes\" -> " + dirA +
                       " [rw]\n📥 2 files, 0 conflicts\n▶️  run 'varnix start' to keep it live-synced\n");
  // A relative directory is made absolute against the working directory.
  r = b->run({"mount", "notes", "b/"}, {.cwd = t.path().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the first line is checked. The expected path is the absolute t/b, without the trailing
  // slash that was given.
  EXPECT_EQ(lines(r.out)[0], "🔗 mounted \"notes\" -> " + dirB + " [rw]");
  EXPECT_EQ(readFile(t / "b" / "sub" / "b.txt"), "bee\n");

  writeFile(t / "a" / "a.txt", "two\n");
  // Re-running mount on an existing mount is how these tests sync once. Here it downloads nothing
  // (0 files) and pushes the local edit of a.txt as a new snapshot.
  r = a->run({"mount", "notes", dirA});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out)[1], "📥 0 files, 0 conflicts");
  std::string head = headOf(*a, "notes");
  // The entry for share notes, empty subpath and dirA must hold the new head, the snapshot the
  // edit was pushed as.
  EXPECT_NE(stateJSON(*a).find(stateKey("notes", "", dirA) + ":\"" + head + "\""), std::string::npos)
      << stateJSON(*a);

  r = b->run({"mount", "notes", dirB});
  ASSERT_EQ(r.code, 0) << r.err;
  // b's re-mount pulls the one file that a changed and pushed.
  EXPECT_EQ(lines(r.out)[1], "📥 1 files, 0 conflicts");
  EXPECT_EQ(readFile(t / "b" / "a.txt"), "two\n");
  // Mounting the same directory again leaves one record.
  std::string toml = readFile(b->configDir() / "daemon.toml");
  // find equals rfind only when the text occurs at most once, so a duplicated [[mount]] record
  // fails here.
  EXPECT_EQ(toml.find("[[mount]]"), toml.rfind("[[mount]]")) << toml;

  // A read-only mount of a sub-path holds only that part and never pushes.
  auto c = joined("bea");
  std::string dirC = (t / "c").string();
  // A share/subpath argument mounts only that subtree. --exclude may repeat, and a value
  // containing a comma stays one pattern, as the TOML below shows.
  r = c->run({"mount", "notes/sub", dirC, "--ro", "--exclude", "x,y", "--exclude", "*.tmp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🔗 mounted \"notes/sub\" -> " + dirC +
                       " [ro]\n📥 1 files, 0 conflicts\n▶️  run 'varnix start' to keep it live-synced\n");
  // Only sub/b.txt arrives, and it is placed at the mount root.
  EXPECT_EQ(readFile(t / "c" / "b.txt"), "bee\n");
  EXPECT_FALSE(std::filesystem::exists(t / "c" / "a.txt"));
  toml = readFile(c->configDir() / "daemon.toml");
  // This is the record's exact TOML layout: two-space indentation, the subpath without the share
  // name, then readonly and the exclude list in the order given.
  EXPECT_NE(toml.find("[[mount]]\n  share = \"notes\"\n  subpath = \"sub\"\n  local = \"" + dirC + "\"\n  hub = \"" +
                      hub_->url() + "\"\n  readonly = true\n  exclude = [\"x,y\", \"*.tmp\"]\n"),
            std::string::npos)
      << toml;
  writeFile(t / "c" / "local.txt", "only here\n");
  // Re-mounting the read-only mount while it holds a local-only file must leave the share's head
  // where it was.
  ASSERT_EQ(c->run({"mount", "notes/sub", dirC, "--ro"}).code, 0);
  EXPECT_EQ(headOf(*a, "notes"), head);
}

// The README's sequence (publish a folder, mount the share into that same
// folder, mount it on a second device): with ignore_defaults on, no command
// of either device moves what the default list covers, and deploy leaves
// such local files alone; with it off, they travel like any file.
TEST_F(SyncTest, IgnoreDefaultsHoldForEveryCommand) {
  // Each pass uses new devices, a new temp tree and its own share name, so the two settings do not
  // see each other's state.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "ignore_defaults on" : "ignore_defaults off");
    std::string share = on ? "proj-on" : "proj-off";
    auto a = joined("dee");
    auto b = joined("dee");
    // Both devices get the setting; when it is off, config.toml is written empty.
    for (const Device* d : {a.get(), b.get()})
      writeFile(d->configDir() / "config.toml", on ? "[sync]\nignore_defaults = true\n" : "");
    TempDir t;
    writeFile(t / "proj" / "src" / "main.c", "int main;\n");
    writeFile(t / "proj" / ".git" / "HEAD", "ref: refs/heads/main\n");
    // .git and node_modules stand for what the default ignore list covers; src/main.c is an
    // ordinary file.
    writeFile(t / "proj" / "node_modules" / "dep" / "index.js", "x\n");
    std::string proj = (t / "proj").string(), other = (t / "other").string();
    Outcome r = a->run({"publish", proj, share});
    ASSERT_EQ(r.code, 0) << r.err;
    // Mounts the share back onto the very folder it was published from, the README's second step.
    r = a->run({"mount", share, proj});
    ASSERT_EQ(r.code, 0) << r.err;
    r = b->run({"mount", share, other});
    ASSERT_EQ(r.code, 0) << r.err;
    // The second output line is the download count: with the list on only src/main.c travels (1),
    // with it off all three files do (3).
    EXPECT_EQ(lines(r.out)[1], on ? "📥 1 files, 0 conflicts" : "📥 3 files, 0 conflicts");
    EXPECT_EQ(std::filesystem::exists(t / "other" / ".git" / "HEAD"), !on);
    EXPECT_EQ(std::filesystem::exists(t / "other" / "node_modules" / "dep" / "index.js"), !on);
    if (!on) continue;
    // What the list covers on the second device is its own: a deploy
    // neither deletes nor replaces it, and the next mount does not push it.
    writeFile(t / "other" / "node_modules" / "own.js", "mine\n");
    // Deploys the current head. As DeployPinsTheMountUntilItIsMountedAgain shows, this pins the
    // mount, and the mount that follows unpins it again.
    r = b->run({"deploy", share, headOf(*a, share)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(readFile(t / "other" / "node_modules" / "own.js"), "mine\n");
    ASSERT_EQ(b->run({"mount", share, other}).code, 0);
    // A local edit, then a restore to the head, which rewrites main.c in b's tree while own.js
    // must stay.
    writeFile(t / "other" / "src" / "main.c", "int main(void);\n");
    ASSERT_EQ(b->run({"restore", share, headOf(*a, share)}).code, 0);
    EXPECT_EQ(readFile(t / "other" / "node_modules" / "own.js"), "mine\n");
    // a's re-mount pulls whatever b pushed. own.js not arriving shows that neither b's mount nor
    // its restore uploaded it.
    r = a->run({"mount", share, proj});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(t / "proj" / "node_modules" / "own.js"));
  }
}

// Long transfers draw one updating line on standard error, but only on a
// terminal: through a pipe the output is exactly the command's own lines.
TEST_F(SyncTest, ProgressLineOnlyOnATerminal) {
  // Both devices share principal ann, the same principal as the publish test.
  auto a = joined("ann");
  auto b = joined("ann");
  TempDir t;
  std::string big(300000, 'x');
  // Fills the 300000 bytes with letters from an index formula, so the content is not one repeated
  // byte. For example, i=0 gives 'a', and i=1 gives 7919 % 26 = 15, which is 'p'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  writeFile(t / "src" / "big.bin", big);
  writeFile(t / "src" / "one.txt", "one\n");
  writeFile(t / "src" / "two.txt", "two\n");

  // Without errPty, both streams go through pipes, so stderr must stay empty: no progress line.
  Outcome piped = a->run({"publish", (t / "src").string(), "progress"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // Adding three.txt and re-mounting pushes it, leaving four files on the share for b to download.
  writeFile(t / "src" / "three.txt", "three\n");
  Outcome mount = a->run({"mount", "progress", (t / "src").string()});
  ASSERT_EQ(mount.code, 0) << mount.err;
  EXPECT_EQ(mount.err, "");

  // errPty gives b a terminal on stderr only; stdout is still read through a pipe for the result
  // lines.
  Outcome onTerm = b->run({"mount", "progress", (t / "b").string()}, {.errPty = true});
  ASSERT_EQ(onTerm.code, 0) << onTerm.err;
  EXPECT_EQ(lines(onTerm.out)[1], "📥 4 files, 0 conflicts");
  // The size covers all four files: 300000 + 4 + 4 + 6 = 300014 bytes, and 300014 / 1024 = 292.98,
  // printed as 293.0 KiB. \r returns to column 0 and ESC[K clears to the end of the line, so each
  // update overwrites the last.
  EXPECT_NE(onTerm.err.find("\rdownloading: 4/4 files, 293.0 KiB of 293.0 KiB\x1b[K"), std::string::npos)
      << onTerm.err;
  EXPECT_TRUE(onTerm.err.ends_with("\r\x1b[K")) << onTerm.err;  // erased before the result lines

  TempDir u;
  // 300004 bytes, also shown as 293.0 KiB. It goes to a new share, so b may publish it.
  writeFile(u / "new" / "big.bin", big + "more");
  Outcome published = b->run({"publish", (u / "new").string(), "progress2"}, {.errPty = true});
  ASSERT_EQ(published.code, 0) << published.err;
  // The scan line reports the single file and its size.
  EXPECT_NE(published.err.find("\rscanning: 1 files, 293.0 KiB\x1b[K"), std::string::npos) << published.err;
  // Only the prefix of the upload line is checked; its counts are not pinned.
  EXPECT_NE(published.err.find("\ruploading: "), std::string::npos) << published.err;
  EXPECT_TRUE(published.err.ends_with("\r\x1b[K")) << published.err;
  EXPECT_EQ(lines(published.out)[0], "📤 pushed 1 files to \"progress2\"");
}

// Makes three snapshots: the publish, then two rounds of editing f.txt and re-mounting.
TEST_F(SyncTest, LogAsTextAndJSON) {
  auto a = joined("cat");
  TempDir t;
  writeFile(t / "m" / "f.txt", "0\n");
  ASSERT_EQ(a->run({"publish", (t / "m").string(), "hist"}).code, 0);
  std::string dir = (t / "m").string();
  ASSERT_EQ(a->run({"mount", "hist", dir}).code, 0);
  for (int i = 1; i <= 2; ++i) {
    writeFile(t / "m" / "f.txt", std::to_string(i) + "\n");
    ASSERT_EQ(a->run({"mount", "hist", dir}).code, 0);
  }
  auto all = history(*a, "hist");
  ASSERT_EQ(all.size(), 3u);

  // --limit 2 keeps the two newest entries.
  Outcome r = a->run({"log", "hist", "--json", "--limit", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Checks the raw text: pretty output with two-space indentation, the newest snapshot's id first,
  // and parent as the second key.
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"id\": \"" + all[0]["id"].get<std::string>() + "\",\n    \"parent\": \"", 0), 0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // ordered_json keeps keys in the order they appear in the text, so items() below lists them as
  // printed.
  auto two = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(two.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> keys;
    for (auto& [k, v] : two[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "parent", "device", "created_at"}));
    EXPECT_EQ(two[i]["id"], all[i]["id"]);
    EXPECT_TRUE(two[i]["created_at"].is_number());
  }
  // The newest snapshot's parent is the one listed after it, so the history forms a chain.
  EXPECT_EQ(all[0]["parent"], all[1]["id"]);

  // Text: full id, local time, device; a zone five and a half hours east.
  r = a->run({"log", "hist", "--limit", "2"}, {.env = {"TZ=XYZ-05:30"}});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The expected local time is worked out independently: add 5h30m (19800 s) and format as UTC.
    // For example, created_at 0 gives 1970-01-01 05:30:00.
    std::time_t at = all[i]["created_at"].get<std::int64_t>() + 5 * 3600 + 30 * 60;
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // Each text line is the full 64-character id, two spaces, the local time, two spaces, then the
    // device name.
    EXPECT_EQ(out[i], all[i]["id"].get<std::string>() + "  " + when + "  " + all[i]["device"].get<std::string>());
  }
}

// Restore rewrites the mount's files from an older snapshot and pushes the result as a new
// snapshot on top of the current head.
TEST_F(SyncTest, RestoreTheMountOrOnePath) {
  auto a = joined("dan");
  TempDir t;
  writeFile(t / "m" / "a.txt", "a1\n");
  writeFile(t / "m" / "b.txt", "b1\n");
  ASSERT_EQ(a->run({"publish", (t / "m").string(), "rest"}).code, 0);
  std::string first = headOf(*a, "rest");
  std::string dir = (t / "m").string();
  ASSERT_EQ(a->run({"mount", "rest", dir}).code, 0);
  writeFile(t / "m" / "a.txt", "a2\n");
  writeFile(t / "m" / "b.txt", "b2\n");
  ASSERT_EQ(a->run({"mount", "rest", dir}).code, 0);
  std::string second = headOf(*a, "rest");

  // Restores only b.txt from the first snapshot, so a.txt keeps its later content.
  Outcome r = a->run({"restore", "rest", first, "b.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The restore made a new snapshot, third, whose parent is second; the message shows third's
  // short id.
  std::string third = headOf(*a, "rest");
  EXPECT_EQ(r.out, "↩️  restored rest/b.txt -> snapshot " + third.substr(0, 12) + "\n");
  EXPECT_EQ(readFile(t / "m" / "b.txt"), "b1\n");
  EXPECT_EQ(readFile(t / "m" / "a.txt"), "a2\n");
  EXPECT_EQ(history(*a, "rest")[0]["parent"], second);
  // state.json moves the mount's entry to the new head.
  EXPECT_NE(stateJSON(*a).find(stateKey("rest", "", dir) + ":\"" + third + "\""), std::string::npos);

  // Without a path, the whole mount goes back to first.
  r = a->run({"restore", "rest", first});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "↩️  restored rest -> snapshot " + headOf(*a, "rest").substr(0, 12) + "\n");
  EXPECT_EQ(readFile(t / "m" / "a.txt"), "a1\n");

  r = a->run({"restore", "rest", first, "nope.txt"});
  EXPECT_EQ(r.code, 1);
  // This error names the snapshot id as it was given, here the full 64 characters.
  EXPECT_EQ(r.err, "error: path \"nope.txt\" not in snapshot " + first + "\n");
  r = a->run({"restore", "elsewhere", first});
  EXPECT_EQ(r.code, 1);
  // restore needs a local mount of the share, and "elsewhere" was never mounted.
  EXPECT_EQ(r.err, "error: no mount for share \"elsewhere\" — mount it first\n");
}

// A helper process that prints one line (its port) when ready.
class Proxy {
 public:
  // Forks a child with its stdout on the pipe and execs argv. The parent blocks reading until the
  // first newline or end of file, collecting the port text. If pipe fails, the constructor returns
  // with no child and an empty port.
  explicit Proxy(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // execvp takes non-const char pointers and a nullptr-terminated array. The strings in argv
      // outlive the call.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads one byte at a time so nothing past the newline is consumed. A child that exits without
    // printing ends the loop at end of file.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') port_ += c;
    ::close(fds[0]);
  }
  // Only a started child (pid above 0) is sent SIGTERM and then reaped with waitpid.
  ~Proxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // port_ is the bare text the helper printed, used as-is in the URL.
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

// Covers a restore over a head that another device moves mid-way. The local files change, but
// state.json keeps the old base, and the command fails asking to be run again.
TEST_F(SyncTest, RestoreOverAMovedHeadKeepsTheBase) {
  auto a = joined("eve");
  auto b = joined("eve");
  TempDir t;
  writeFile(t / "m" / "a.txt", "a1\n");
  ASSERT_EQ(a->run({"publish", (t / "m").string(), "race"}).code, 0);
  std::string first = headOf(*a, "race");
  std::string dirA = (t / "m").string(), dirB = (t / "b").string();
  ASSERT_EQ(a->run({"mount", "race", dirA}).code, 0);
  writeFile(t / "m" / "a.txt", "a2\n");
  ASSERT_EQ(a->run({"mount", "race", dirA}).code, 0);
  // base is the head after a's second push, the head that restore starts from.
  std::string base = headOf(*a, "race");
  std::string stateBefore = stateJSON(*a);
  // b mounts now, so it has a mount in place that its later command line drives.
  ASSERT_EQ(b->run({"mount", "race", dirB}).code, 0);
  writeFile(t / "b" / "other.txt", "from b\n");

  // Between restore's read of the head and its push, device b pushes.
  Proxy proxy({"python3", std::string(E2E_SOURCE_DIR) + "/race_proxy.py", hub_->url(), "env",
               "XDG_CONFIG_HOME=" + b->root().string(), varnix::testsupport::varnixBinary(), "mount", "race", dirB});
  // The proxy gets the real hub URL and a command that runs b's mount with XDG_CONFIG_HOME at b's
  // root. The hub line at the top of a's daemon.toml is then swapped for the proxy's URL, so a's
  // restore goes through the proxy while the rest of the file is kept.
  std::string toml = readFile(a->configDir() / "daemon.toml");
  std::string top = "hub = \"" + hub_->url() + "\"\n";
  // rfind(top, 0) is a starts-with check: the hub line must come first for the swap below to work.
  ASSERT_EQ(toml.rfind(top, 0), 0u);
  writeFile(a->configDir() / "daemon.toml", "hub = \"" + proxy.url() + "\"\n" + toml.substr(top.size()));

  Outcome r = a->run({"restore", "race", first});
  // b reads the head straight from the hub, not through the proxy.
  std::string moved = headOf(*b, "race");
  EXPECT_NE(moved, base);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: restore of race was applied locally but the share's head moved on the hub (now " +
                       moved.substr(0, 12) + ") — run it again\n");
  // The restore was applied on disk: a.txt holds the first snapshot's content.
  EXPECT_EQ(readFile(t / "m" / "a.txt"), "a1\n");
  // state.json is byte-for-byte as before, so a's recorded base stays the old head.
  EXPECT_EQ(stateJSON(*a), stateBefore);
}

// deploy sets a mount's files to a snapshot without pushing, and marks the mount pinned in
// daemon.toml; a later mount clears the mark.
TEST_F(SyncTest, DeployPinsTheMountUntilItIsMountedAgain) {
  auto a = joined("fay");
  TempDir t;
  writeFile(t / "src" / "index.html", "v1\n");
  ASSERT_EQ(a->run({"publish", (t / "src").string(), "web"}).code, 0);
  std::string v1 = headOf(*a, "web");
  std::string rw = (t / "rw").string(), ro = (t / "ro").string();
  ASSERT_EQ(a->run({"mount", "web", rw}).code, 0);
  writeFile(t / "rw" / "index.html", "v2\n");
  ASSERT_EQ(a->run({"mount", "web", rw}).code, 0);
  // Mounts the same share a second time, read-only, in another directory; it starts at v2.
  ASSERT_EQ(a->run({"mount", "web", ro, "--ro"}).code, 0);
  EXPECT_EQ(readFile(t / "ro" / "index.html"), "v2\n");

  // The read-only mount is chosen, and no warning is printed.
  Outcome r = a->run({"deploy", "web", v1});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🚀 deployed web -> snapshot " + v1.substr(0, 12) + " (1 files) at " + ro + " [pinned]\n");
  EXPECT_EQ(readFile(t / "ro" / "index.html"), "v1\n");
  EXPECT_EQ(readFile(t / "rw" / "index.html"), "v2\n");
  std::string toml = readFile(a->configDir() / "daemon.toml");
  // pinned = true follows readonly in the record for the ro directory.
  EXPECT_NE(toml.find("  local = \"" + ro + "\"\n  hub = \"" + hub_->url() + "\"\n  readonly = true\n  pinned = true\n"),
            std::string::npos)
      << toml;
  EXPECT_NE(stateJSON(*a).find(stateKey("web", "", ro) + ":\"" + v1 + "\""), std::string::npos);
  EXPECT_EQ(history(*a, "web").size(), 2u);  // nothing pushed

  // A read-write mount is pinned with a warning; mounting it again unpins it.
  auto b = joined("fay");
  std::string dirB = (t / "b").string();
  // b has only a read-write mount, so deploy uses it and adds the warning line.
  ASSERT_EQ(b->run({"mount", "web", dirB}).code, 0);
  r = b->run({"deploy", "web", v1});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🚀 deployed web -> snapshot " + v1.substr(0, 12) + " (1 files) at " + dirB +
                       " [pinned]\n⚠️  this is a read-write mount; local edits here are now isolated until you "
                       "re-mount\n");
  EXPECT_NE(readFile(b->configDir() / "daemon.toml").find("pinned = true"), std::string::npos);
  ASSERT_EQ(b->run({"mount", "web", dirB}).code, 0);
  // Re-mounting removes the pinned line altogether rather than setting it to false.
  EXPECT_EQ(readFile(b->configDir() / "daemon.toml").find("pinned"), std::string::npos);

  r = b->run({"deploy", "nope", v1});
  EXPECT_EQ(r.code, 1);
  // Unlike restore's error, deploy's error suggests a read-only mount.
  EXPECT_EQ(r.err, "error: no mount for share \"nope\" — mount it first: varnix mount nope <dir> --ro\n");
}

// The short id that publish, status and log show is enough for restore and
// deploy; what names no snapshot is said so, with the share.
TEST_F(SyncTest, RestoreAndDeployTakeShortIDs) {
  auto a = joined("hal");
  TempDir t;
  writeFile(t / "m" / "a.txt", "a1\n");
  Outcome r = a->run({"publish", (t / "m").string(), "short"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch shown;
  // Captures the 12 hex digits that publish prints after "snapshot".
  ASSERT_TRUE(std::regex_search(r.out, shown, std::regex("snapshot ([0-9a-f]{12})\n"))) << r.out;
  std::string first = headOf(*a, "short");
  ASSERT_EQ(first.substr(0, 12), shown[1].str());
  std::string dir = (t / "m").string(), ro = (t / "ro").string();
  ASSERT_EQ(a->run({"mount", "short", dir}).code, 0);
  writeFile(t / "m" / "a.txt", "a2\n");
  ASSERT_EQ(a->run({"mount", "short", dir}).code, 0);

  // restore accepts the 12-digit prefix.
  r = a->run({"restore", "short", shown[1].str(), "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "↩️  restored short/a.txt -> snapshot " + headOf(*a, "short").substr(0, 12) + "\n");
  EXPECT_EQ(readFile(t / "m" / "a.txt"), "a1\n");

  ASSERT_EQ(a->run({"mount", "short", ro, "--ro"}).code, 0);
  // An 8-digit prefix is accepted too; the output still shows 12 digits.
  r = a->run({"deploy", "short", first.substr(0, 8)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🚀 deployed short -> snapshot " + first.substr(0, 12) + " (1 files) at " + ro + " [pinned]\n");
  EXPECT_NE(stateJSON(*a).find(stateKey("short", "", ro) + ":\"" + first + "\""), std::string::npos);

  std::string stateBefore = stateJSON(*a);
  // A prefix whose first digit differs from first's, so it cannot be a prefix of first. For
  // example, first starting with '0' gives "10000000".
  std::string unknown = first[0] == '0' ? "10000000" : "00000000";
  // Three failures: an 8-digit prefix that matches nothing; "abc", shorter than 8 digits and
  // refused with the minimum-length message; and a full 64-digit id, which comes back from the hub
  // as a 404.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"restore", "short", unknown},
       "error: no snapshot of share \"short\" starts with " + unknown + " — see: varnix log short\n"},
      {{"deploy", "short", "abc"},
       "error: \"abc\" is not a snapshot of share \"short\": give a snapshot id from varnix log short, or its first 8 "
       "or more hex digits\n"},
      {{"restore", "short", std::string(64, 'f')},
       "error: varnix: unknown blob " + std::string(64, 'f') + " (status 404)\n"},
  };
  // Each case must exit 1, with nothing on stdout and the exact error text.
  for (const auto& c : cases) {
    r = a->run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // None of the failures touched state.json or the deployed files.
  EXPECT_EQ(stateJSON(*a), stateBefore);
  EXPECT_EQ(readFile(t / "ro" / "a.txt"), "a1\n");
}

// A principal invited as viewer can read a share, but the hub refuses its pushes with status 403.
TEST_F(SyncTest, AViewerCannotPush) {
  auto owner = joined("gus");
  TempDir t;
  writeFile(t / "src" / "a.txt", "a\n");
  ASSERT_EQ(owner->run({"publish", (t / "src").string(), "guarded"}).code, 0);
  // invite prints the join token on its second line after a two-character prefix, which substr(2)
  // drops.
  Outcome r = owner->run({"invite", "guarded", "vic", "viewer"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto viewer = std::make_unique<Device>();
  ASSERT_EQ(viewer->run({"join", "--", hub_->url(), lines(r.out)[1].substr(2)}).code, 0);

  // Reading works; the two-way mount's push is refused with the hub's message.
  std::string dir = (t / "v").string();
  r = viewer->run({"mount", "guarded", dir, "--ro"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(t / "v" / "a.txt"), "a\n");
  std::string dir2 = (t / "v2").string();
  // Without --ro the mount fails with exit 1. Only status 403 is pinned; the message text is the
  // hub's.
  r = viewer->run({"mount", "guarded", dir2});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: varnix: .+ \\(status 403\\)\n"))) << r.err;
  // The owner's history still has only the published snapshot.
  EXPECT_EQ(history(*owner, "guarded").size(), 1u);
}

}  // namespace
}  // namespace e2e
