/*
 * Renders a command tree as a roff manual page. manPage writes the header, NAME, SYNOPSIS,
 * DESCRIPTION and a note on help. It then adds a COMMANDS section with one subsection per visible
 * command, in the depth-first order that collect builds, and finally any extra sections. Free text
 * goes through renderText, which fills paragraphs and keeps two-blank-indented lines as literal
 * blocks. Every piece of text passes through roffEscape, which decodes UTF-8 with nextCodePoint
 * and turns anything roff would misread into an escape.
 */
#include "cmdline/manpage.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace varnix::cmdline {
namespace {

// The code point at s[i] (advancing i past it); a malformed byte gives
// U+FFFD and is skipped alone.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or any other pattern gives 0. For example, 0xE2 >> 4 is 0xE, so the length
  // is 3.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // A sequence cut off by the end of the string is malformed too. Only one byte is consumed, so
  // the following bytes are read afresh.
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xfffd;
  }
  // 0x7f >> len keeps the payload bits of the lead byte: 0x1f for 2 bytes, 0x0f for 3 and 0x07 for
  // 4.
  char32_t cp = len == 1 ? b : b & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // A byte without the 10xxxxxx pattern ends the sequence early. Only the lead byte is skipped,
    // so that byte starts the next decode.
    if ((c & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Because of <=, a trailing newline yields a final empty line and empty text yields one empty
  // line: "a\n" gives {"a", ""}.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Plain text as roff: paragraphs filled, lines indented by two blanks kept
// as typed in an indented block.
std::string renderText(std::string_view text) {
  std::string out;
  // literal is true inside an .RS/.nf block. pendingBreak records a blank line that follows
  // output, and any keeps blank lines before the first output from becoming .PP.
  bool literal = false, pendingBreak = false, any = false;
  for (const std::string& raw : splitLines(trimmed(text))) {
    std::string line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    bool indented = line.starts_with("  ");
    if (line.empty()) {
      if (literal) {
        out += ".fi\n.RE\n";
        literal = false;
      }
      pendingBreak = any;
      continue;
    }
    // Entering a block puts any paragraph break before .RS. Leaving one closes it with .fi and
    // .RE.
    if (indented != literal) {
      if (literal) {
        out += ".fi\n.RE\n";
      } else {
        if (pendingBreak) out += ".PP\n";
        out += ".RS 4\n.nf\n";
        pendingBreak = false;
      }
      literal = indented;
    }
    if (pendingBreak) out += ".PP\n";
    pendingBreak = false;
    // Only the two marking blanks are removed, and deeper indentation stays in the block.
    out += roffEscape(literal ? std::string_view(line).substr(2) : std::string_view(line)) + "\n";
    any = true;
  }
  if (literal) out += ".fi\n.RE\n";
  return out;
}

// Preorder: each command comes before its subcommands, and those come before its next sibling.
// Hidden commands and everything under them are left out, and so is root itself.
void collect(const Command& c, std::vector<const Command*>& out) {
  for (const Command* ch : c.visibleChildren()) {
    out.push_back(ch);
    collect(*ch, out);
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A macro argument in double quotes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The text is escaped first, then each double quote becomes \(dq, since a bare quote would end
  // the macro argument.
  for (char ch : roffEscape(text)) out += ch == '"' ? std::string("\\(dq") : std::string(1, ch);
  return out + "\"";
}

std::string commandSection(const Command& c) {
  // A runnable command shows its parent's path followed by its use string: under root "varnix",
  // use "mount <share[/subpath]> <localdir>" gives "varnix mount <share[/subpath]> <localdir>". A
  // group shows its own path followed by "<command>".
  std::string usage = c.runnable() ? (c.parent ? c.parent->path() + " " : std::string()) + c.use
                                   : c.path() + " <command>";
  std::string out = ".SS " + quoted(usage) + "\n";
  out += renderText(c.longHelp.empty() ? withoutPictograph(c.shortHelp) : c.longHelp);
  if (!c.runnable()) {
    std::string names;
    for (const Command* ch : c.visibleChildren()) names += (names.empty() ? "" : ", ") + ch->name();
    out += ".PP\nIts commands: " + roffEscape(names) + ".\n";
  }
  // Pointers are sorted so that c.flags keeps its registration order. Only declared flags are
  // listed, so the implicit help flag is not.
  std::vector<const FlagSpec*> flags;
  for (const FlagSpec& f : c.flags) flags.push_back(&f);
  std::sort(flags.begin(), flags.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  for (const FlagSpec* f : flags) {
    // The .TP tag is the flag in bold, followed by its type in italics unless the flag is boolean.
    // The default is appended to the help text.
    out += ".TP\n\\fB" + roffEscape("--" + f->name) + "\\fR";
    if (std::string type = flagTypeName(f->def.kind); !type.empty()) out += " \\fI" + roffEscape(type) + "\\fR";
    std::string text = f->help;
    if (std::string def = flagDefaultText(f->def); !def.empty()) text += " (default " + def + ")";
    out += "\n" + roffEscape(text) + "\n";
  }
  return out;
}

}  // namespace

std::string roffEscape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    if (cp == '\\') {
      out += "\\e";
    } else if (cp == '-') {
      out += "\\-";
    } else if ((cp == '.' || cp == '\'') && (out.empty() || out.back() == '\n')) {
      out += "\\&";
      out += static_cast<char>(cp);
    } else if (cp == '\n' || (cp >= 0x20 && cp < 0x7f)) {
      out += static_cast<char>(cp);
    } else if (cp == 0xfe0f || cp < 0x20 || cp == 0x7f) {
      // Emoji presentation selectors and control characters show nothing.
    } else {
      // Every other code point becomes a named escape with at least four uppercase hex digits:
      // U+00E9 gives \[u00E9], and a malformed byte gives \[uFFFD].
      out += fmt::format("\\[u{:04X}]", static_cast<unsigned>(cp));
    }
  }
  return out;
}

std::string withoutPictograph(std::string_view help) {
  std::size_t i = 0;
  while (i < help.size()) {
    std::size_t at = i;
    char32_t cp = nextCodePoint(help, i);
    // Leading non-ASCII code points and blanks are skipped, letters included. The first ASCII
    // non-blank is kept by rewinding to it, and text with no such character yields an empty
    // string.
    if (cp < 0x80 && cp != ' ') {
      i = at;
      break;
    }
  }
  return std::string(help.substr(i));
}

std::string manPage(const Command& root, const ManPageInfo& info) {
  std::string name = root.name();
  std::string summary = withoutPictograph(root.shortHelp);
  // Each separator is tried in turn: with name "varnix", "varnix - share folders" becomes "share
  // folders". Sizes are in bytes, so the multibyte dash is measured correctly.
  for (std::string_view dash : {" — ", " - ", ": "})
    if (summary.starts_with(name + std::string(dash))) summary = summary.substr(name.size() + dash.size());

  std::string out;
  // The .TH arguments are the upper-cased name, the section, an empty date field, the source and
  // the manual title.
  out += fmt::format(".TH {} {} \"\" {} {}\n", quoted(upper(name)), info.section, quoted(info.source),
                     quoted(info.manual));
  // Paths and flags read better unbroken and without stretched blanks.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + roffEscape(name) + " \\- " + roffEscape(summary) + "\n";
  out += ".SH SYNOPSIS\n.B " + roffEscape(name) + "\n\\fIcommand\\fR [\\fIflags\\fR] [\\fIarguments\\fR]\n";
  out += ".SH DESCRIPTION\n" + renderText(root.longHelp.empty() ? summary : root.longHelp);
  std::string helpNote = "Every command takes -h or --help, which shows its usage, arguments and flags";
  // The help command is mentioned only when root has a child named "help".
  if (root.child("help") != nullptr) helpNote += "; " + name + " help <command> shows the same";
  out += ".PP\n" + roffEscape(helpNote + ".") + "\n";

  std::vector<const Command*> all;
  collect(root, all);
  out += ".SH COMMANDS\n";
  for (const Command* c : all) out += commandSection(*c);
  // Extra sections follow COMMANDS in the order given, with upper-cased titles.
  for (const ManSection& s : info.extra) out += ".SH " + roffEscape(upper(s.title)) + "\n" + renderText(s.text);
  return out;
}

}  // namespace varnix::cmdline
