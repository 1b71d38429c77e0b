// Manual pages (man(7) roff) made from a command tree, so that names,
// arguments, flags and help texts have one source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.hpp"

namespace varnix::cmdline {

// A section written after the commands. Its text is plain: paragraphs
// separated by blank lines; a line that starts with two blanks is shown as
// typed (an example or a path).
struct ManSection {
  std::string title;
  std::string text;
};

struct ManPageInfo {
  int section = 1;
  std::string source;                 // footer, e.g. "varnix v2.2.0"
  std::string manual = "User Commands";
  std::vector<ManSection> extra;      // FILES, ENVIRONMENT, SEE ALSO, ...
};

// The page of root's program: NAME and DESCRIPTION from the root's help,
// then one subsection per visible command (each subcommand too) with its
// usage, help text and flags, then info.extra.
std::string manPage(const Command& root, const ManPageInfo& info);

// text as roff body text: backslashes, hyphens and characters outside
// ASCII escaped, control lines defused.
std::string roffEscape(std::string_view text);

// A help text without the leading pictograph and blanks that the console
// shows before it.
std::string withoutPictograph(std::string_view help);

}  // namespace varnix::cmdline
