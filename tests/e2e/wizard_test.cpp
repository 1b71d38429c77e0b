// The first-run offer and the setup wizard, driven through a pseudo-terminal
// the way a person at a terminal meets them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// The offer printed on a first run at a terminal. It ends with the "> " prompt and no newline, so
// the next expected text follows it directly.
const std::string kOffer =
    "👋 varnix isn't set up on this machine yet.\n"
    "Would you like a step-by-step setup wizard?\n"
    "  [Y] yes please\n"
    "  [n] no, I'm a varnix expert — don't ask again\n"
    "> ";
// The wizard's first step. It begins with a blank line, so it starts on a new line after the
// offer's prompt.
const std::string kWizardStart =
    "\n🧭 Let's get this machine syncing.\n"
    "\n1) Your hub URL (e.g. http://hub.local:8088):\n> ";
// The second step, printed only after a hub URL is given.
const std::string kTokenPrompt =
    "\n2) A join token — get one on the hub with:  varnix-hub token\n"
    "   Paste it here:\n> ";
// Printed after a decline, before the help text.
const std::string kSolo = "👍 You're flying solo — run `varnix setup` anytime to change your mind.\n";

// The text of the explicit help command, compared with what a bare invocation prints when no offer
// is made.
std::string rootHelp(const Device& d) {
  Outcome h = d.run({"help"});
  EXPECT_EQ(h.code, 0);
  return h.out;
}

// Masks with 07777 to keep the permission, setuid, setgid and sticky bits while dropping the
// file-type bits.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Wizard, DecliningWritesTheMarkerAndShowsHelpOnce) {
  // Every one of these answers declines: spacing around the word, a whole word starting with n,
  // upper case, and a no-break space (U+00A0) and an ideographic space (U+3000) around n.
  for (std::string answer : {"n\n", "  No thanks \n", "N\n", "\u00a0n\u3000\n"}) {
    Device d;
    std::string help = rootHelp(d);
    // No arguments and a pseudo-terminal: the case that triggers the offer.
    Outcome r = d.run({}, {.input = answer, .pty = true});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kOffer + kSolo + help);
    auto marker = d.configDir() / "setup-skipped";
    EXPECT_EQ(readFile(marker), "skipped\n");
    // The marker file is mode 0644 and the configuration directory is 0700.
    EXPECT_EQ(modeOf(marker), 0644u);
    EXPECT_EQ(modeOf(d.configDir()), 0700u);

    // Never offered again. Should it be, "x" would start the wizard and the
    // empty hub answer would end it with an error.
    Outcome again = d.run({}, {.input = "x\n\n", .pty = true});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, help);
  }
}

TEST(Wizard, AcceptingThenAnEmptyHubCancels) {
  // An empty line accepts the default yes, as does "yes"; the following hub answer, empty or only
  // spaces, then cancels.
  for (std::string answer : {"\n\n", "yes\n   \n"}) {
    Device d;
    Outcome r = d.run({}, {.input = answer, .pty = true});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kOffer + kWizardStart);
    EXPECT_EQ(r.err, "error: setup cancelled (no hub given)\n");
    EXPECT_FALSE(std::filesystem::exists(d.configDir() / "setup-skipped"));
    // Cancelling leaves neither the decline marker nor a daemon config behind.
    EXPECT_FALSE(std::filesystem::exists(d.configDir() / "daemon.toml"));
  }
}

TEST(Wizard, NoOfferWithoutATerminalOrWhenJoinedOrUnreadable) {
  Device piped;
  std::string help = rootHelp(piped);
  // Without a pty, help is printed and the config directory is not even created.
  Outcome r = piped.run({}, {.input = "\n\n"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, help);
  EXPECT_FALSE(std::filesystem::exists(piped.configDir()));

  Device joined;
  // A daemon.toml with a hub counts as joined.
  writeFile(joined.configDir() / "daemon.toml", "hub = \"http://hub.example:8088\"\nbearer = \"b\"\n");
  r = joined.run({}, {.input = "x\n\n", .pty = true});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, help);

  Device broken;
  // A daemon.toml that does not parse also suppresses the offer.
  writeFile(broken.configDir() / "daemon.toml", "hub = [unterminated\n");
  r = broken.run({}, {.input = "x\n\n", .pty = true});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, help);
}

TEST(Wizard, SetupEndsWhenTheInputEndsBeforeTheToken) {
  Device d;
  // The marker does not keep setup from running, and setup does not touch it.
  writeFile(d.configDir() / "setup-skipped", "skipped\n");
  // setup runs without a terminal. Input ends after the hub URL, so the token read finds end of
  // input.
  Outcome r = d.run({"setup"}, {.input = "http://hub.example:8088\n"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kWizardStart + kTokenPrompt);
  EXPECT_EQ(r.err, "error: setup cancelled (no token given)\n");
  EXPECT_FALSE(std::filesystem::exists(d.configDir() / "daemon.toml"));
}

TEST(Wizard, SetupReportsAJoinFailureAsItsCause) {
  Device d;
  // Nothing listens on port 1 of the loopback interface.
  Outcome r = d.run({"setup"}, {.input = "http://127.0.0.1:1\ntok\n"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kWizardStart + kTokenPrompt);
  // Only the prefix is fixed; the cause text comes from the failed connection.
  EXPECT_EQ(r.err.rfind("error: join failed: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(d.configDir() / "daemon.toml"));
}

}  // namespace
}  // namespace e2e
