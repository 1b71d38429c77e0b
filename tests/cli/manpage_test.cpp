// The manual pages come from the command trees: every command of varnix and
// varnix-hub has its section with usage, help text and flags.
#include <gtest/gtest.h>

#include <functional>

#include "cmdline/command.hpp"
#include "cmdline/manpage.hpp"
#include "cli/tree.hpp"
#include "hub/commands.hpp"

namespace varnix::cli {
namespace {

using cmdline::Command;
using cmdline::FlagSpec;
using cmdline::ManPageInfo;
using cmdline::manPage;
using cmdline::roffEscape;
using cmdline::withoutPictograph;

// Every visible command below root, depth first.
std::vector<const Command*> commandsOf(const Command& root) {
  // Pre-order: each child comes before its own children, and the root itself is left out.
  std::vector<const Command*> out;
  // A std::function, so the lambda can call itself.
  std::function<void(const Command&)> walk = [&](const Command& c) {
    for (const Command* ch : c.visibleChildren()) {
      out.push_back(ch);
      walk(*ch);
    }
  };
  walk(root);
  return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one past each hit, so overlapping occurrences are counted too.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Renders the page with default info and checks that each visible command has exactly one ".SS"
// section holding its help and flags.
void expectEveryCommand(const Command& root) {
  std::string page = manPage(root, ManPageInfo{});
  auto all = commandsOf(root);
  // More than five commands, so the checks below cannot pass on a nearly empty tree.
  ASSERT_GT(all.size(), 5u);
  EXPECT_EQ(count(page, "\n.SS "), all.size()) << "one section per command, and no other";
  for (const Command* c : all) {
    // A runnable command is headed by its parent's path and its use string, which carries any
    // arguments such as "<name>". A group is headed by its own path and "<command>".
    std::string usage = c->runnable() ? c->parent->path() + " " + c->use : c->path() + " <command>";
    std::string heading = "\n.SS \"" + roffEscape(usage) + "\"\n";
    auto at = page.find(heading);
    ASSERT_NE(at, std::string::npos) << c->path();
    // The section runs to the next one and holds the command's help and flags.
    std::string section = page.substr(at + heading.size());
    // "\n.S" stops at the next .SS or .SH, whichever comes first.
    section = section.substr(0, section.find("\n.S"));
    // The page shows longHelp when there is one, and otherwise shortHelp without its leading
    // pictograph. Only the first line is checked, because later lines can gain roff requests
    // between them.
    std::string help = c->longHelp.empty() ? withoutPictograph(c->shortHelp) : c->longHelp;
    std::string firstLine = help.substr(0, help.find('\n'));
    EXPECT_NE(section.find(roffEscape(firstLine)), std::string::npos) << c->path() << "\n" << section;
    for (const FlagSpec& f : c->flags) {
      // Each flag name appears in bold, escaped like the rest of the text, with its help text in
      // the same section.
      EXPECT_NE(section.find("\\fB" + roffEscape("--" + f.name) + "\\fR"), std::string::npos) << c->path() << " --" << f.name;
      EXPECT_NE(section.find(roffEscape(f.help)), std::string::npos) << c->path() << " --" << f.name;
    }
  }
}

TEST(ManPage, EveryCommandOfVarnix) {
  auto root = buildTree();
  expectEveryCommand(*root);
  // The info gives the section number, the source string, the manual title and extra titled
  // sections. The .TH line below shows them in that order, with its third field left empty.
  std::string page = manPage(*root, ManPageInfo{1, "varnix v2.2.0", "User Commands", {{"See also", "varnix-hub(1)"}}});
  // rfind at position 0 tests that the page starts with the .TH line.
  EXPECT_EQ(page.rfind(".TH \"VARNIX\" 1 \"\" \"varnix v2.2.0\" \"User Commands\"\n", 0), 0u);
  EXPECT_NE(page.find("\n.SH NAME\nvarnix \\- live\\-synced dev directories across machines\n"), std::string::npos);
  EXPECT_NE(page.find("\n.SH DESCRIPTION\nvarnix keeps your dev directories live\\-synced across machines.\n"),
            std::string::npos);
  // The extra section's title "See also" becomes the upper-case heading ".SH SEE ALSO".
  EXPECT_NE(page.find("\n.SH SEE ALSO\nvarnix\\-hub(1)\n"), std::string::npos);
  EXPECT_EQ(page.find("__complete"), std::string::npos) << "hidden commands stay out";
  // The flag's value type follows its name in italics, and the default is appended to the help
  // text.
  EXPECT_NE(page.find("\\fB\\-\\-limit\\fR \\fIint\\fR\nmaximum snapshots (1\\-100) (default 100)\n"), std::string::npos);
}

TEST(ManPage, EveryCommandOfTheHub) {
  auto root = hub::buildTree();
  expectEveryCommand(*root);
  std::string page = manPage(*root, ManPageInfo{});
  EXPECT_NE(page.find("\n.SH NAME\nvarnix\\-hub \\- the hub that varnix devices sync through\n"), std::string::npos);
  for (const char* path : {"serve", "token", "share create <name>", "share list", "device list",
                           "device revoke <device-id>", "version"})
    EXPECT_NE(page.find("\n.SS \"" + roffEscape(std::string("varnix-hub ") + path) + "\""), std::string::npos) << path;
}

TEST(ManPage, TextBecomesSafeRoff) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"read-only", "read\\-only"},
      {"C:\\dir", "C:\\edir"},
      {".varnixignore at a line start", "\\&.varnixignore at a line start"},
      {"'quoted' at a line start", "\\&'quoted' at a line start"},
      {"a\n.b", "a\n\\&.b"},
      {"em — dash", "em \\[u2014] dash"},
      {"\xf0\x9f\x93\xa6 box", "\\[u1F4E6] box"},
      {"\xe2\x9c\x8f\xef\xb8\x8f  edit", "\\[u270F]  edit"},
      {"bad \xff byte", "bad \\[uFFFD] byte"},
      {"tab\there", "tabhere"},
  };
  // Hyphens become "\-" and a backslash becomes "\e". A dot or quote at a line start gets "\&", so
  // roff does not read the line as a request. Other non-ASCII text becomes "\[uXXXX]", a variation
  // selector is dropped, an invalid byte becomes U+FFFD, and tabs are removed.
  for (const auto& c : cases) EXPECT_EQ(roffEscape(c.in), c.want) << c.in;
  // The leading pictograph, its variation selector and the spaces after it are all removed. Text
  // without one is unchanged.
  EXPECT_EQ(withoutPictograph("\xe2\x9c\x8f\xef\xb8\x8f  create/edit a hook"), "create/edit a hook");
  EXPECT_EQ(withoutPictograph("print version"), "print version");
}

TEST(ManPage, IndentedLinesStayAsTyped) {
  Command root("prog", "prog — does things");
  root.longHelp = "First paragraph\nwraps here.\n\n  prog run --fast\n  prog stop\n\nLast words.";
  // Blank lines become .PP. Indented lines go into a no-fill block indented by 4 with their
  // leading spaces removed. Other lines stay as typed.
  std::string page = manPage(root, ManPageInfo{});
  EXPECT_NE(page.find(".SH DESCRIPTION\nFirst paragraph\nwraps here.\n.PP\n.RS 4\n.nf\nprog run \\-\\-fast\nprog stop\n"
                      ".fi\n.RE\n.PP\nLast words.\n"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace varnix::cli
