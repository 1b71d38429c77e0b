// The administration commands of varnix-hub, run as the real executable
// beside a serving hub: help, version, tokens, listings and revocation.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "cmdline/command.hpp"
#include "common/process.hpp"
#include "helpers.hpp"
#include "hub/commands.hpp"
#include "identity/identity.hpp"

namespace varnix::hubtest {
namespace {

// Splits on newlines; a trailing piece with no newline after it is dropped, so output ending in a
// newline yields exactly its lines and an empty string yields none.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // start moves past each newline found; the loop ends once none is left.
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

// Every command of the tree, as the words that select it.
std::vector<std::vector<std::string>> commandWords() {
  // Walks the tree that hub::buildTree returns, depth first.
  auto root = hub::buildTree();
  std::vector<std::vector<std::string>> out;
  // A std::function lets the lambda call itself; words is taken by value so each branch extends
  // its own copy.
  std::function<void(const cmdline::Command&, std::vector<std::string>)> walk = [&](const cmdline::Command& c,
                                                                               std::vector<std::string> words) {
    // Only visible children are listed, and hidden ones are not walked into.
    for (const cmdline::Command* ch : c.visibleChildren()) {
      auto w = words;
      w.push_back(ch->name());
      // A parent is added before its children, as in device before device revoke.
      out.push_back(w);
      walk(*ch, w);
    }
  };
  walk(*root, {});
  return out;
}

// Runs admin commands against the fixture's serving hub.
class Admin : public HubFixture {
 protected:
  Outcome admin(std::vector<std::string> args) {
    // The data directory goes last, after any positional arguments.
    args.push_back("--data=" + hub->dataDir().string());
    return hubCmd(std::move(args));
  }
};

// For each command, --help and -h print exactly helpText with exit 0 and nothing on standard
// error, and help followed by the words prints the same.
TEST(AdminCommands, HelpOnEveryCommandAndVersion) {
  auto all = commandWords();
  // At least 12 commands are expected, so a walk that finds too few fails here instead of checking
  // next to nothing.
  ASSERT_GE(all.size(), 12u);
  auto root = hub::buildTree();
  for (const auto& words : all) {
    std::string path = "varnix-hub";
    for (const auto& w : words) path += " " + w;
    // Resolves the same words to the command whose help text is expected.
    auto* c = cmdline::selectCommand(*root, words).cmd;
    for (const char* form : {"--help", "-h"}) {
      auto args = words;
      args.push_back(form);
      Outcome r = hubCmd(args);
      EXPECT_EQ(r.code, 0) << path << " " << form << ": " << r.err;
      EXPECT_EQ(r.err, "") << path;
      EXPECT_EQ(r.out, cmdline::helpText(*c)) << path;
      // The usage line names the full path, as in "Usage:" then "  varnix-hub device revoke".
      EXPECT_NE(r.out.find("Usage:\n  " + path), std::string::npos) << path << "\n" << r.out;
    }
    auto args = words;
    // For the help command the words follow help.
    args.insert(args.begin(), "help");
    EXPECT_EQ(hubCmd(args).out, cmdline::helpText(*c)) << "help " << path;
  }
  Outcome v = hubCmd({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "varnix-hub v2.2.0\n");
}

// Each command line that cannot be taken exits 2, with nothing on standard output and an error
// plus a pointer to the right --help on standard error.
TEST(AdminCommands, CommandLinesThatCannotBeTakenExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve", "--nope"}, "error: unknown flag: --nope\nRun \"varnix-hub serve --help\" for usage.\n"},
      {{"frobnicate"}, "error: unknown command \"frobnicate\" for \"varnix-hub\"\nRun \"varnix-hub --help\" for usage.\n"},
      {{"device", "revoke"}, "error: accepts 1 arg(s), received 0\nRun \"varnix-hub device revoke --help\" for usage.\n"},
      {{"token", "--ttl", "5"},
       "error: invalid argument \"5\" for \"--ttl\" flag: duration \"5\" has no unit: want a number with a unit "
       "(h, m, s, ms, us, ns), such as 30s, 5m or 1h30m\n"
       "Run \"varnix-hub token --help\" for usage.\n"},
      {{"share", "create", "docs"},
       "error: share create needs --legacy (shares with members are created by publishing them)\n"
       "Run \"varnix-hub share create --help\" for usage.\n"},
  };
  for (const auto& c : cases) {
    Outcome r = hubCmd(c.args);
    // Failures are labelled by the first word only.
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// A forgotten or mistyped --data must not make an empty hub whose tokens
// no device can redeem.
TEST_F(Admin, CommandsRefuseADirectoryWithoutAHub) {
  // missing is never created; empty exists but holds no hub.db.
  testsupport::TempDir t;
  std::string missing = (t / "missing").string();
  std::filesystem::create_directories(t / "empty");
  std::string empty = (t / "empty").string();
  // Every command here is refused, the ones that would write, such as creating a share, included.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"token"}, {"share", "list"}, {"share", "create", "x", "--legacy"}, {"device", "list"},
           {"device", "revoke", "abc"}, {"member", "remove", "s", "p"}}) {
    for (const std::string& dir : {missing, empty}) {
      auto a = args;
      a.push_back("--data=" + dir);
      Outcome r = hubCmd(a);
      EXPECT_EQ(r.code, 1) << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: no hub in " + dir + " (it holds no hub.db) — is it the directory that varnix-hub serve "
                       "--data uses?\n")
          << args[0];
    }
    // Without --data: the default directory, named with what to do.
    Outcome r = hubCmd(args, {"XDG_DATA_HOME=" + missing});
    // With XDG_DATA_HOME set to missing, the default directory is missing/varnix-hub, and the
    // message asks for --data instead of asking whether the directory is right.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no hub in " + missing + "/varnix-hub (it holds no hub.db) — pass --data with the "
                     "directory that varnix-hub serve uses\n");
  }
  // A refusal leaves no trace: the missing directory was not created and the empty one stays
  // empty.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(std::filesystem::is_empty(empty));

  // The hub's own directory: the token alone on standard output, the
  // directory on standard error, and the token works.
  Outcome r = admin({"token", "--principal", "alice", "--ttl", "2h"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Standard output holds just the token, one line.
  ASSERT_EQ(splitLines(r.out).size(), 1u);
  EXPECT_EQ(r.err, "join token for the hub in " + hub->dataDir().string() +
                       " (principal alice, single use, valid 2h0m0s)\n");
  // Redeeming the token shows it was made for this hub.
  Device d = redeem(splitLines(r.out)[0]);
  EXPECT_FALSE(d.bearer.empty());
}

TEST_F(Admin, ListsSharesAndDevices) {
  Device a1 = enrol("alice");
  Device a2 = enrol("alice");
  Device b = enrol("bob");
  publish(a1, "docs");
  std::string m = putManifest(a1, {}, "one");
  ASSERT_FALSE(push(a1, "docs", "", m).conflict);
  ASSERT_TRUE(hub->createLegacyShare("team"));

  Outcome r = admin({"share", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = splitLines(r.out);
  // A header and one row per share: docs, published and pushed once, and the legacy share team.
  ASSERT_EQ(rows.size(), 3u) << r.out;
  // A four-digit year, month and day, then hours, minutes and seconds.
  std::regex when("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("SHARE +MEMBERS +SNAPSHOTS +HEAD +CREATED"))) << rows[0];
  // HEAD shows the first 12 characters of the head hash, with two spaces before the creation time.
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("docs +1 +1 +" + m.substr(0, 12) + "  \\d{4}-.*"))) << rows[1];
  // A legacy share shows legacy under MEMBERS and - for its empty head.
  EXPECT_TRUE(std::regex_match(rows[2], std::regex("team +legacy +0 +- +\\d{4}-.*"))) << rows[2];
  EXPECT_TRUE(std::regex_search(rows[1], when));

  r = admin({"device", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  rows = splitLines(r.out);
  // A header plus three devices; alice's two devices are separate rows.
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("DEVICE +FINGERPRINT +PRINCIPAL +NAME +ENROLLED")));
  // Each id beside the fingerprint its device shows as itself.
  std::vector<std::string> seen;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::smatch mm;
    // Each row: a 32-hex-digit device id, a 16-hex-digit fingerprint, the principal, the name
    // host, then the enrolment time.
    ASSERT_TRUE(std::regex_match(rows[i], mm, std::regex("([0-9a-f]{32}) +([0-9a-f]{16}) +(\\w+) +host +\\d{4}-.*")))
        << rows[i];
    // Rebuilt as principal, id and fingerprint to compare with the devices' own values.
    seen.push_back(mm[3].str() + " " + mm[1].str() + " " + mm[2].str());
  }
  auto entry = [](const std::string& principal, const Device& d) {
    return principal + " " + d.id + " " + identity::FingerprintOf(d.pub);
  };
  std::vector<std::string> want{entry("alice", a1), entry("alice", a2), entry("bob", b)};
  // Both sides are sorted, since the listing order is not checked.
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);

  // Revoking prints a line naming the id, and the device then drops from the list.
  ASSERT_EQ(admin({"device", "revoke", a2.id}).out, "revoked device " + a2.id + "\n");
  r = admin({"device", "list"});
  EXPECT_EQ(r.out.find(a2.id), std::string::npos);
  EXPECT_EQ(splitLines(r.out).size(), 3u);
  // A second revoke of the same id fails with exit 1 and points at device list.
  r = admin({"device", "revoke", a2.id});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no device " + a2.id + " — see: varnix-hub device list\n");
}

// A lost laptop is cut off at once: its bearer is refused from the next
// request on and the event streams it opened before close; other devices,
// of the same principal too, keep theirs.
TEST_F(Admin, RevokingClosesTheDevicesEventStreams) {
  // Two devices of one principal: lost will be revoked, kept must keep working.
  Device lost = enrol("lena");
  Device kept = enrol("lena");
  publish(kept, "s");
  auto inv = call("POST", "/v1/invite", proto::encode(proto::InviteRequest{"s", "vera", "viewer", false}), kept.bearer);
  ASSERT_EQ(inv.status, 200) << inv.body;
  Device vera = redeem(proto::decodeAs<proto::InviteResponse>(inv.body)->token);

  EventReader lostAll(hub->url() + "/v1/events", lost.bearer);
  EventReader lostOne(hub->url() + "/v1/events?share=s", lost.bearer);
  EventReader keptAll(hub->url() + "/v1/events", kept.bearer);
  EventReader veraOne(hub->url() + "/v1/events?share=s", vera.bearer);
  EventReader veraAll(hub->url() + "/v1/events", vera.bearer);
  // Every stream is open before the revocation, so their ends below follow from it.
  for (auto* r : {&lostAll, &lostOne, &keptAll, &veraOne, &veraAll}) ASSERT_EQ(r->waitOpen(), 200);

  ASSERT_EQ(admin({"device", "revoke", lost.id}).code, 0);
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", lost.bearer).status, 401);
  // Waits up to 20 seconds for lines that never come; only the stream's end is checked.
  lostAll.waitLines(1000, std::chrono::seconds(20));
  lostOne.waitLines(1000, std::chrono::seconds(20));
  EXPECT_TRUE(lostAll.ended());
  EXPECT_TRUE(lostOne.ended());

  // Losing a share closes the streams that follow only that share.
  ASSERT_EQ(admin({"member", "remove", "s", "vera"}).code, 0);
  // vera's stream filtered to s ends once she is no member of s.
  veraOne.waitLines(1000, std::chrono::seconds(20));
  EXPECT_TRUE(veraOne.ended());

  // A push after both changes shows that kept's stream still delivers.
  std::string m = putManifest(kept, {}, "after");
  ASSERT_FALSE(push(kept, "s", "", m).conflict);
  std::string e = R"({"share":"s","snapshot":")" + m + "\"}";
  EXPECT_EQ(keptAll.waitLines(1), (std::vector<std::string>{e}));
  EXPECT_FALSE(keptAll.ended());
  // vera's unfiltered stream stays open after she lost s, and the s event never reaches it.
  EXPECT_FALSE(veraAll.ended());
  EXPECT_TRUE(veraAll.lines().empty());
}

}  // namespace
}  // namespace varnix::hubtest
