// Enrolment and access commands against a real varnix-hub: several devices,
// each with its own configuration directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "harness.hpp"

namespace e2e {
namespace {

using varnix::testsupport::Hub;

// One hub process serves every test in this suite, so each test enrols its own devices, and the
// tests below use distinct share names.
class HubTest : public ::testing::Test {
 protected:
  // Runs once before the first test; if the hub fails to start, the assertion reports the start
  // error and hub_ is left empty.
  static void SetUpTestSuite() {
    // As an operator runs it: /metrics for the operator's token alone.
    varnix::testsupport::HubOptions o;
    // With metrics on, the hub serves /metrics, which DoctorReachesAHubThatRefusesItsMetrics
    // expects to answer 401 when no operator token is sent.
    o.metrics = true;
    auto h = Hub::start(o);
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  // hub_ is static, so it is released here, after the last test of the suite, rather than per
  // test.
  static void TearDownTestSuite() { hub_.reset(); }

  static std::string token(const std::string& principal = "") {
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; on failure the empty string goes on to the join, which then fails with its own
    // message.
    auto t = hub_->token(principal);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::string();
  }

  // A device enrolled as principal; the hub recorded as typed.
  static std::unique_ptr<Device> joined(const std::string& principal, const std::string& hubText = "") {
    // The device is returned even when the join fails, so the caller's later commands still run
    // and report their own failures; an empty hubText means the hub's own URL.
    auto d = std::make_unique<Device>();
    Outcome r = d->run({"join", "--", hubText.empty() ? hub_->url() : hubText, token(principal)});
    EXPECT_EQ(r.code, 0) << r.err;
    return d;
  }

  // Shared by all HubTest tests and set only between SetUpTestSuite and TearDownTestSuite.
  static std::unique_ptr<Hub> hub_;
};

std::unique_ptr<Hub> HubTest::hub_;

// The character column (from 1) at which needle starts in line.
std::size_t charColumn(const std::string& line, const std::string& needle) {
  // Precondition: needle occurs in line. find gives a byte offset, and the loop counts only bytes
  // that are not UTF-8 continuation bytes (top bits 10). Example: in "jörg", 17 spaces and
  // "editor", ö takes two bytes, so find returns 21 for " editor"; those 21 bytes hold one
  // continuation byte, giving column 1 + 20 = 21.
  std::size_t at = line.find(needle);
  std::size_t col = 1;
  for (std::size_t i = 0; i < at; ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  return col;
}

TEST_F(HubTest, JoinRecordsTheHubAsTypedAndKeepsTheKey) {
  Device d;
  // The trailing slash makes the typed text differ from hub_->url(), so the checks below can tell
  // text kept as typed from a rewritten URL.
  std::string typed = hub_->url() + "/";
  Outcome r = d.run({"join", "--", typed, token()});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_TRUE(std::regex_match(out[0], std::regex("device: \\S+"))) << out[0];
  EXPECT_EQ(out[1], "hub:    " + typed);
  EXPECT_EQ(out[2], "✅ joined");
  // substr(8) drops the eight characters of "device: ", leaving the id that \S+ matched.
  std::string deviceID = out[0].substr(8);
  std::string toml = readFile(d.configDir() / "daemon.toml");
  EXPECT_NE(toml.find("hub = \"" + typed + "\"\n"), std::string::npos) << toml;
  EXPECT_NE(toml.find("device_id = \"" + deviceID + "\"\n"), std::string::npos) << toml;

  // Joining again reuses the key pair and keeps the mounts.
  std::string key = readFile(d.configDir() / "device.key");
  // Appends a mount whose hub value differs from the top-level one; after a second join the
  // top-level hub changes while this mount table stays exactly as written.
  writeFile(d.configDir() / "daemon.toml",
            toml + "\n[[mount]]\n  share = \"docs\"\n  local = \"/srv/docs\"\n  hub = \"old\"\n");
  r = d.run({"join", "--", hub_->url(), token()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The key file is byte-for-byte the same after the second join.
  EXPECT_EQ(readFile(d.configDir() / "device.key"), key);
  toml = readFile(d.configDir() / "daemon.toml");
  EXPECT_NE(toml.find("hub = \"" + hub_->url() + "\"\n"), std::string::npos) << toml;
  EXPECT_NE(toml.find("[[mount]]\n  share = \"docs\"\n  local = \"/srv/docs\"\n  hub = \"old\"\n"), std::string::npos)
      << toml;
}

TEST_F(HubTest, ARefusedTokenLeavesNoEnrolment) {
  Device d;
  // Without "--" too, a refused token exits 1, prints nothing on stdout and one error line ending
  // in a 4xx status.
  Outcome r = d.run({"join", hub_->url(), "not-a-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: varnix: .+ \\(status 4\\d\\d\\)\n"))) << r.err;
  // daemon.toml is written only once the hub accepts the token, while device.key already exists,
  // made before the hub was asked.
  EXPECT_FALSE(std::filesystem::exists(d.configDir() / "daemon.toml"));
  EXPECT_TRUE(std::filesystem::exists(d.configDir() / "device.key"));
}

TEST_F(HubTest, WizardJoinsWithEveryAnswerTypedAhead) {
  Device d;
  std::string tok = token();
  // All answers arrive before the first question is asked.
  Outcome r = d.run({}, {.input = "\n" + hub_->url() + "\n" + tok + "\n", .pty = true});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  // The device id is generated, so it is captured here and spliced into the exact expected
  // transcript below.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n✅ Joined as device (\\S+)\\.\n\nNext steps:\n"))) << r.out;
  std::string expected =
      "👋 varnix isn't set up on this machine yet.\n"
      "Would you like a step-by-step setup wizard?\n"
      "  [Y] yes please\n"
      "  [n] no, I'm a varnix expert — don't ask again\n"
      "> "
      "\n🧭 Let's get this machine syncing.\n"
      "\n1) Your hub URL (e.g. http://hub.local:8088):\n> "
      "\n2) A join token — get one on the hub with:  varnix-hub token\n"
      "   Paste it here:\n> "
      "\n✅ Joined as device " +
      m[1].str() +
      ".\n\nNext steps:\n"
      "  • sync a hub folder here:   varnix mount <share> <dir>\n"
      "  • share a local folder:     varnix publish <dir> <share>\n"
      "  • then start syncing:       varnix start\n";
  // Compared whole, so any change to the wording, emoji or order of the prompts fails this test.
  EXPECT_EQ(r.out, expected);
  std::string toml = readFile(d.configDir() / "daemon.toml");
  EXPECT_NE(toml.find("hub = \"" + hub_->url() + "\"\n"), std::string::npos) << toml;

  // Joined: a bare start only shows help.
  Outcome again = d.run({}, {.input = "x\n\n", .pty = true});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, d.run({"help"}).out);

  // A refused token is reported with the join's own error as the cause.
  Device other;
  // "setup" reads its answers from stdin without a pty; its input holds only the URL and token,
  // with no opening yes/no answer.
  r = other.run({"setup"}, {.input = hub_->url() + "\nnot-a-token\n"});
  EXPECT_EQ(r.code, 1);
  // The join's own message follows "join failed: " unchanged.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: join failed: varnix: .+ \\(status 4\\d\\d\\)\n"))) << r.err;
}

TEST_F(HubTest, InviteRevokeAndMembers) {
  // A legacy share has no member list of its own; members reports every enrolled device as an
  // implicit owner.
  ASSERT_TRUE(hub_->createLegacyShare("lobby"));
  // Enrolled with a trailing slash so the invite's printed join command can be checked for the hub
  // text exactly as typed.
  auto owner = joined("olga", hub_->url() + "/");

  Outcome r = owner->run({"members", "lobby"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lobby is a legacy share — every enrolled device is an implicit owner\n");

  // The invite prints the hub exactly as daemon.toml records it.
  r = owner->run({"invite", "lobby", "bob", "viewer"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], "✉️  invite for bob as viewer on lobby:");
  // rfind at position 0 tests that the line starts with two spaces; the rest of the line is the
  // token.
  ASSERT_EQ(out[1].rfind("  ", 0), 0u);
  std::string tok = out[1].substr(2);
  EXPECT_FALSE(tok.empty());
  EXPECT_EQ(out[2], "they run: varnix join " + hub_->url() + "/ " + tok);

  // Withdrawn before anyone redeems it: the token no longer enrols.
  r = owner->run({"invite", "revoke", "--", tok});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "🗑️  invite revoked — it can no longer be redeemed\n");
  // A new device tries the revoked token; the hub refuses it with a 4xx status and the command
  // exits 1.
  Device late;
  r = late.run({"join", "--", hub_->url(), tok});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: varnix: .+ \\(status 4\\d\\d\\)\n"))) << r.err;
  // Revoking a token the hub never issued is refused the same way.
  r = owner->run({"invite", "revoke", "no-such-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: varnix: .+ \\(status 4\\d\\d\\)\n"))) << r.err;

  // A role word outside the hub's four goes to the hub unchanged and is refused there.
  r = owner->run({"invite", "lobby", "bob", "superuser"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Exactly 400 here, where the checks above accept any 4xx.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("error: varnix: .+ \\(status 400\\)\n"))) << r.err;
}

// The bearer that join recorded in a device's daemon.toml.
std::string bearerOf(const Device& d) {
  // A missing bearer line records a non-fatal failure; EXPECT is used because the function returns
  // a value. The first bearer = "..." in the file is taken.
  std::smatch m;
  std::string toml = readFile(d.configDir() / "daemon.toml");
  EXPECT_TRUE(std::regex_search(toml, m, std::regex("bearer = \"([^\"]+)\"")));
  return m[1].str();
}

TEST_F(HubTest, MembersLineUpRolesInCharacters) {
  auto owner = joined("olga");
  // The share is created directly on the hub, as publish does first.
  auto created = varnix::testsupport::httpRequest("POST", hub_->url() + "/v1/publish", R"({"share":"crew"})",
                                                  {"Authorization: Bearer " + bearerOf(*owner),
                                                   "Content-Type: application/json"});
  // Any 2xx counts as created: status / 100 is 2 for 200 through 299.
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status / 100, 2) << created->body;

  // bob is invited plainly and jörg with --reshare; the non-ASCII name checks that padding counts
  // characters, not bytes.
  struct Invitee {
    std::string principal, role;
    bool reshare;
  } invitees[] = {{"bob", "viewer", false}, {"jörg", "editor", true}};
  std::vector<std::unique_ptr<Device>> devices;
  for (const auto& in : invitees) {
    std::vector<std::string> args = {"invite", "crew", in.principal, in.role};
    if (in.reshare) args.push_back("--reshare");
    Outcome r = owner->run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "✉️  invite for " + in.principal + " as " + in.role + " on crew:");
    auto d = std::make_unique<Device>();
    // Each invitee redeems its token on a fresh device of its own; out[1] without its two leading
    // spaces is the token.
    r = d->run({"join", "--", hub_->url(), out[1].substr(2)});
    ASSERT_EQ(r.code, 0) << r.err;
    devices.push_back(std::move(d));
  }

  // Every member may read the list.
  Outcome r = devices[0]->run({"members", "crew"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = lines(r.out);
  // Sorted because the listing's order is not checked; byte order gives bob, jörg, olga, which the
  // index pairs below rely on.
  std::sort(got.begin(), got.end());
  // "+s" marks the owner and the member invited with --reshare.
  std::vector<std::string> want = {
      "bob                  viewer",
      "jörg                 editor +s",
      "olga                 owner +s",
  };
  EXPECT_EQ(got, want) << r.out;
  // The space before each role sits at character column 21; counted in bytes, jörg's line would
  // put it at 22.
  for (const auto& [line, role] : std::vector<std::pair<std::string, std::string>>{
           {got[0], " viewer"}, {got[1], " editor"}, {got[2], " owner"}})
    EXPECT_EQ(charColumn(line, role), 21u) << line;
}

// A refusal is one line for a script; what it means follows only where a
// person reads it: on a terminal, or when VARNIX_HINTS=1 asks.
TEST_F(HubTest, HintsFollowRefusalsOnlyWhereAPersonReads) {
  // Setup for the cases: a published share, a device with no role on it, a token already redeemed
  // by another device, and an invite token revoked before use.
  TempDir t;
  auto owner = joined("hilda");
  ASSERT_EQ(owner->run({"publish", t.path().string(), "hinted"}).code, 0);
  auto outsider = joined("oscar");
  std::string used = token();
  // A throwaway device redeems the token, so every later join with it is refused as already used.
  ASSERT_EQ(Device().run({"join", "--", hub_->url(), used}).code, 0);
  Outcome inv = owner->run({"invite", "hinted", "rita", "viewer"});
  ASSERT_EQ(inv.code, 0) << inv.err;
  std::string revoked = lines(inv.out)[1].substr(2);
  ASSERT_EQ(owner->run({"invite", "revoke", "--", revoked}).code, 0);

  // fresh is never enrolled: each of its cases fails, so it stays unjoined across all runs.
  Device fresh;
  struct Case {
    const Device* device;
    std::vector<std::string> args;
    std::string input;
    std::string hint;  // how the hint line starts
  } cases[] = {
      {&fresh, {"join", "--", hub_->url(), "not-a-token"}, "", "hint: this hub never minted that token"},
      {&fresh, {"join", "--", hub_->url(), used}, "", "hint: a join token enrols one device only"},
      {&fresh, {"join", "--", hub_->url(), revoked}, "", "hint: the token was revoked"},
      {&fresh, {"setup"}, hub_->url() + "\nnot-a-token\n", "hint: this hub never minted that token"},
      {outsider.get(), {"invite", "hinted", "sam", "viewer"}, "", "hint: your role on this share does not allow"},
      {outsider.get(), {"members", "no-such-share"}, "", "hint: the hub has no share of that name"},
  };
  // Each case runs four times against the same hub state, so every refusal must come out the same
  // on each run.
  for (const auto& c : cases) {
    // Label for failure messages, such as "join not-a-token" or "setup setup".
    std::string what = c.args[0] + " " + c.args.back();
    // Stdin piped and stderr not a terminal: exactly one line, starting "error: ".
    Outcome piped = c.device->run(c.args, {.input = c.input});
    EXPECT_EQ(piped.code, 1) << what;
    EXPECT_TRUE(piped.err.starts_with("error: ")) << piped.err;
    EXPECT_EQ(lines(piped.err).size(), 1u) << piped.err;
    // Run again with VARNIX_HINTS=1 and, separately, with stderr on a terminal; both must print
    // the piped error unchanged followed by exactly one hint line.
    Outcome asked = c.device->run(c.args, {.env = {"VARNIX_HINTS=1"}, .input = c.input});
    Outcome terminal = c.device->run(c.args, {.input = c.input, .errPty = true});
    for (const Outcome* o : {&asked, &terminal}) {
      EXPECT_EQ(o->code, 1) << what;
      ASSERT_TRUE(o->err.starts_with(piped.err)) << what << "\n" << o->err;
      // What follows the piped error is the hint alone.
      std::string hint = o->err.substr(piped.err.size());
      EXPECT_TRUE(hint.starts_with(c.hint)) << what << "\n" << hint;
      EXPECT_EQ(lines(hint).size(), 1u) << what << "\n" << hint;
    }
    // VARNIX_HINTS=0 overrides the terminal: stderr equals the piped run's, with no hint.
    Outcome declined = c.device->run(c.args, {.env = {"VARNIX_HINTS=0"}, .input = c.input, .errPty = true});
    EXPECT_EQ(declined.err, piped.err) << what;
  }
}

// The hub answers /metrics to its operator alone; to the doctor any answer
// shows the hub is there.
TEST_F(HubTest, DoctorReachesAHubThatRefusesItsMetrics) {
  auto d = joined("dora");
  // Sent without any bearer token; the suite's hub refuses it with 401.
  auto probe = varnix::testsupport::httpRequest("GET", hub_->url() + "/metrics");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->status, 401);
  // doctor takes even a refused /metrics as proof the hub is reachable, then checks the device's
  // bearer on its own; both lines must appear together in this order.
  Outcome r = d->run({"doctor"});
  EXPECT_NE(r.out.find("\n✅ hub reachable — " + hub_->url() + "/metrics\n✅ bearer accepted — hub authorized this "
                       "device\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace e2e
