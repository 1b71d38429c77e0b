/*
 * A small command-line framework: a tree of Commands with flags and argument rules, flag parsing
 * into an Invocation, help text, typo suggestions and shell completion. execute finds the command
 * with selectCommand, which steps past flags to match subcommand names, then parseFlags fills
 * inv.flags from every declared default and the typed values, then the argument rule is checked
 * and the handler runs. Handlers read flags through typed getters that abort on an undeclared name
 * or wrong kind, since that is a programming error. completeWords reuses the same selection and
 * flag knowledge, so its candidates agree with what execute would accept.
 */
#include "cmdline/command.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"

namespace varnix::cmdline {
namespace {

// Aborts rather than returning an error: a handler asking for an undeclared flag, or with the
// wrong getter, is a bug in the program, not a user mistake.
[[noreturn]] void misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "varnix: internal error: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

const FlagValue& lookup(const Invocation& inv, std::string_view name, FlagKind kind) {
  auto it = inv.flags.find(name);
  if (it == inv.flags.end()) misuse("undeclared flag", name);
  if (it->second.kind != kind) misuse("flag of another kind", name);
  return it->second;
}

bool isBoolFlag(const Command& c, std::string_view name) {
  // help is implicit on every command and never takes a separate value.
  if (name == "help") return true;
  const FlagSpec* f = c.flag(name);
  return f != nullptr && f->def.kind == FlagKind::Bool;
}

// Index of the first argument that is neither a flag nor a flag's value, or
// args.size(). "--" ends the search. A long flag without "=" that is not a
// known boolean takes the next argument as its value, as the parser would.
size_t firstWord(const std::vector<std::string>& args, const Command& c) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return args.size();
    if (s.size() > 2 && s[0] == '-' && s[1] == '-') {
      // Example: in "--limit 5 foo" limit is not a boolean, so 5 is skipped and foo is found at
      // index 2; in "--json foo" foo is at index 1.
      if (s.find('=') == std::string::npos && !isBoolFlag(c, std::string_view(s).substr(2))) ++i;
      continue;
    }
    if (s.size() == 2 && s[0] == '-' && s[1] != '-') {
      // Any single-dash letter other than h is taken to carry a value, so the word after it is
      // skipped.
      if (s[1] != 'h') ++i;
      continue;
    }
    // Empty words, a lone "-" and longer single-dash words such as "-abc" are neither words nor
    // skip the next argument.
    if (!s.empty() && s[0] != '-') return i;
  }
  return args.size();
}

// Non-flag words of args (flag values skipped), up to "--".
std::vector<std::string> words(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> out;
  std::vector<std::string> rest = args;
  while (true) {
    size_t i = firstWord(rest, c);
    if (i >= rest.size()) break;
    out.push_back(rest[i]);
    // Each round drops everything up to and including the word found, so flags and values before
    // it are never read again and each word is returned once.
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  return out;
}

Error invalidValue(std::string_view value, std::string_view flag, std::string_view why) {
  return usageError(
      fmt::format("invalid argument {} for {} flag: {}", quote(value), quote(fmt::format("--{}", flag)), why));
}

template <class... Args>
Unexpected failUsage(fmt::format_string<Args...> f, Args&&... args) {
  return fail(usageError(fmt::format(f, std::forward<Args>(args)...)));
}

// Exactly these twelve spellings are accepted; "yes" or "on" are invalid.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

Result<void> setFlag(FlagValue& v, std::string_view name, std::string_view value) {
  switch (v.kind) {
    case FlagKind::Bool: {
      auto b = parseBool(value);
      if (!b) return fail(invalidValue(value, name, fmt::format("parsing {}: invalid syntax", quote(value))));
      v.b = *b;
      break;
    }
    case FlagKind::Int: {
      std::string_view digits = value;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      int64_t n = 0;
      // from_chars into int64 reports overflow apart from bad syntax, so "99999999999999999999"
      // gives the out-of-range message while "", "+", "-" or "12x" give invalid syntax; negative
      // numbers are accepted.
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
        return fail(invalidValue(value, name, fmt::format("parsing {}: invalid syntax", quote(value))));
      if (ec == std::errc::result_out_of_range)
        return fail(invalidValue(value, name, fmt::format("parsing {}: value out of range", quote(value))));
      v.i = n;
      break;
    }
    case FlagKind::Duration: {
      auto d = parseDuration(value);
      if (!d) return fail(invalidValue(value, name, d.error().message()));
      v.d = *d;
      break;
    }
    case FlagKind::Strings:
      // The first typed value replaces the declared default list and later ones append, so
      // "--exclude a --exclude b" gives [a, b].
      if (!v.changed) v.list.clear();
      v.list.emplace_back(value);
      break;
    case FlagKind::String:
      v.s = value;
      break;
  }
  // changed marks the flag as typed; Invocation::changed reports it and the Strings case above
  // relies on it.
  v.changed = true;
  return {};
}

// Parses the flags of c out of args into inv; the rest become inv.args.
// Gives whether help was asked for.
Result<bool> parseFlags(const Command& c, const std::vector<std::string>& args, Invocation& inv) {
  inv.flags.clear();
  // Every declared flag starts at its default, so the getters find it even when it was not typed.
  for (const FlagSpec& f : c.flags) inv.flags[f.name] = f.def;
  bool help = false;
  inv.args.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Every word after "--" is an argument, even one that starts with a dash.
    if (a == "--") {
      inv.args.insert(inv.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" and any word not starting with a dash are positional.
    if (a.size() < 2 || a[0] != '-') {
      inv.args.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      // Rejects "---x" and "--=v"; a bare "--" was handled above.
      if (body.empty() || body[0] == '-' || body[0] == '=') return failUsage("bad flag syntax: {}", a);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      std::optional<std::string_view> value;
      if (eq != std::string_view::npos) value = body.substr(eq + 1);
      // --help=false turns help off again, and --help=x with a non-boolean value is an error.
      if (name == "help") {
        if (!value) {
          help = true;
          continue;
        }
        auto b = parseBool(*value);
        if (!b) return fail(invalidValue(*value, name, fmt::format("parsing {}: invalid syntax", quote(*value))));
        help = *b;
        continue;
      }
      auto it = inv.flags.find(name);
      if (it == inv.flags.end()) return failUsage("unknown flag: --{}", name);
      FlagValue& v = it->second;
      if (value) {
        if (auto r = setFlag(v, name, *value); !r) return fail(r.error());
      } else if (v.kind == FlagKind::Bool) {
        if (auto r = setFlag(v, name, "true"); !r) return fail(r.error());
      } else if (i + 1 < args.size()) {
        if (auto r = setFlag(v, name, args[++i]); !r) return fail(r.error());
      } else {
        return failUsage("flag needs an argument: {}", a);
      }
      continue;
    }
    // Single-dash form: only -h exists.
    std::string_view shorthands = std::string_view(a).substr(1);
    for (char ch : shorthands) {
      if (ch != 'h') {
        std::string shown = ch >= 0x20 && ch < 0x7f ? std::string(1, ch)
                                                : fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
        return failUsage("unknown shorthand flag: '{}' in -{}", shown, shorthands);
      }
      help = true;
    }
  }
  return help;
}

// Edit distance with two rolling rows; after each row the swap leaves the latest one in prev.
// Example: "stauts" to "status" is 2, two substitutions.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// help is recognised only as a direct child of the root, by name.
bool isHelpCommand(const Command& c) { return c.parent != nullptr && c.parent->parent == nullptr && c.name() == "help"; }

// Commands that help lists and suggestions offer: visible, and either
// runnable or a group with something to run below it.
bool available(const Command& c) {
  if (c.hidden) return false;
  if (c.runnable()) return true;
  for (const auto& ch : c.children)
    if (available(*ch)) return true;
  return false;
}

std::string flagUsages(const Command& c) {
  // Each command's own flags plus an implicit --help row, sorted by name, in two columns: the left
  // column is padded to the widest entry plus three spaces, so "  -h, --help" (12 characters)
  // alone gives a 15-wide column.
  std::vector<std::pair<std::string, std::string>> rows;  // left column, help
  std::vector<const FlagSpec*> all;
  for (const FlagSpec& f : c.flags) all.push_back(&f);
  FlagSpec help{"help", FlagValue{}, "help for " + c.name()};
  all.push_back(&help);
  std::sort(all.begin(), all.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  size_t width = 0;
  for (const FlagSpec* f : all) {
    std::string left = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    std::string type = flagTypeName(f->def.kind);
    if (!type.empty()) left += " " + type;
    std::string text = f->help;
    std::string def = flagDefaultText(f->def);
    if (!def.empty()) text += " (default " + def + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(text));
  }
  std::string out;
  for (auto& [left, text] : rows) {
    out += left;
    out.append(width - left.size() + 3, ' ');
    out += text;
    out += '\n';
  }
  return out;
}

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

std::string flagTypeName(FlagKind k) {
  switch (k) {
    case FlagKind::Bool: return "";
    case FlagKind::Int: return "int";
    case FlagKind::Duration: return "duration";
    case FlagKind::Strings: return "stringArray";
    case FlagKind::String: return "string";
  }
  return "";
}

std::string flagDefaultText(const FlagValue& v) {
  switch (v.kind) {
    // Defaults that are false, zero or empty are left out, so "(default ...)" appears only where a
    // real default is set.
    case FlagKind::Bool: return v.b ? "true" : "";
    case FlagKind::Int: return v.i != 0 ? std::to_string(v.i) : "";
    case FlagKind::Duration: return v.d.count() != 0 ? formatDuration(v.d) : "";
    case FlagKind::Strings:
      if (v.list.empty()) return "";
      {
        std::string s = "[";
        for (size_t i = 0; i < v.list.size(); ++i) s += (i ? "," : "") + v.list[i];
        return s + "]";
      }
    // A string default is quoted, as in (default "x").
    case FlagKind::String: return v.s.empty() ? "" : quote(v.s);
  }
  return "";
}

// ---- Invocation ----

bool Invocation::flagBool(std::string_view name) const { return lookup(*this, name, FlagKind::Bool).b; }
int64_t Invocation::flagInt(std::string_view name) const { return lookup(*this, name, FlagKind::Int).i; }
Duration Invocation::flagDuration(std::string_view name) const { return lookup(*this, name, FlagKind::Duration).d; }
const std::vector<std::string>& Invocation::flagStrings(std::string_view name) const {
  return lookup(*this, name, FlagKind::Strings).list;
}
const std::string& Invocation::flagString(std::string_view name) const {
  return lookup(*this, name, FlagKind::String).s;
}
bool Invocation::changed(std::string_view name) const {
  auto it = flags.find(name);
  // changed aborts on an undeclared name just as the getters do.
  if (it == flags.end()) misuse("undeclared flag", name);
  return it->second.changed;
}

bool outputIsTTY(const Invocation& inv) { return isTTY(inv.outFd); }

// ---- Command ----

std::string Command::name() const { return use.substr(0, use.find(' ')); }

// Built from the root down, such as "varnix hook edit".
std::string Command::path() const { return parent ? parent->path() + " " + name() : name(); }

// parent is set before the child is stored; the returned reference stays valid after later adds
// because children holds unique_ptrs, so growing the vector does not move the Command.
Command& Command::add(std::unique_ptr<Command> c) {
  c->parent = this;
  children.push_back(std::move(c));
  return *children.back();
}

// The first child with that name wins.
Command* Command::child(std::string_view n) const {
  for (const auto& c : children)
    if (c->name() == n) return c.get();
  return nullptr;
}

const FlagSpec* Command::flag(std::string_view n) const {
  for (const FlagSpec& f : flags)
    if (f.name == n) return &f;
  return nullptr;
}

Command& Command::exactArgs(int n) {
  rule = ArgRule::Exact;
  // Both bounds hold n; execute compares against minArgs only.
  minArgs = maxArgs = n;
  return *this;
}
Command& Command::rangeArgs(int lo, int hi) {
  rule = ArgRule::Range;
  minArgs = lo;
  maxArgs = hi;
  return *this;
}
Command& Command::minimumArgs(int n) {
  rule = ArgRule::Minimum;
  // maxArgs is left as it was; Minimum never checks it.
  minArgs = n;
  return *this;
}
Command& Command::noArgs() {
  rule = ArgRule::None;
  return *this;
}
namespace {
FlagValue valueOf(FlagKind k) {
  FlagValue v;
  v.kind = k;
  return v;
}
}  // namespace

Command& Command::boolFlag(std::string n, std::string help) {
  flags.push_back({std::move(n), valueOf(FlagKind::Bool), std::move(help)});
  return *this;
}
Command& Command::intFlag(std::string n, int64_t def, std::string help) {
  FlagValue v = valueOf(FlagKind::Int);
  v.i = def;
  flags.push_back({std::move(n), std::move(v), std::move(help)});
  return *this;
}
Command& Command::durationFlag(std::string n, Duration def, std::string help) {
  FlagValue v = valueOf(FlagKind::Duration);
  v.d = def;
  flags.push_back({std::move(n), std::move(v), std::move(help)});
  return *this;
}
Command& Command::stringsFlag(std::string n, std::string help) {
  flags.push_back({std::move(n), valueOf(FlagKind::Strings), std::move(help)});
  return *this;
}
Command& Command::stringFlag(std::string n, std::string def, std::string help) {
  FlagValue v = valueOf(FlagKind::String);
  v.s = std::move(def);
  flags.push_back({std::move(n), std::move(v), std::move(help)});
  return *this;
}

// ---- usage errors ----

namespace {
const char* const kUsageId = "cli.usage";
}  // namespace

// All usage errors share this sentinel id and the Invalid kind, so callers can tell them from
// other failures with isUsageError.
Error usageError(std::string message) { return Error::sentinel(kUsageId, std::move(message), ErrorKind::Invalid); }

bool isUsageError(const Error& e) { return e.is(Error::sentinel(kUsageId, "")); }

std::vector<const Command*> Command::visibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children)
    if (available(*c) || isHelpCommand(*c)) out.push_back(c.get());
  // Sorted by name for help and completion, whatever the registration order.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// ---- selection, parsing, execution ----

Selection selectCommand(Command& root, const std::vector<std::string>& args) {
  Selection sel{&root, args};
  // Example: for "hook edit s e" the root matches hook, hook matches edit, and "s" is no child, so
  // args end as [s, e]; flags around the command names stay in args in their places. Descent stops
  // at a command that takes raw arguments.
  while (!sel.cmd->rawArgs) {
    size_t i = firstWord(sel.args, *sel.cmd);
    if (i >= sel.args.size()) break;
    Command* next = sel.cmd->child(sel.args[i]);
    if (next == nullptr) break;
    sel.args.erase(sel.args.begin() + static_cast<std::ptrdiff_t>(i));
    sel.cmd = next;
  }
  return sel;
}

std::vector<std::string> suggestionsFor(const Command& c, std::string_view typed) {
  std::vector<std::string> out;
  std::string t = lower(typed);
  for (const Command* ch : c.visibleChildren()) {
    if (isHelpCommand(*ch)) continue;
    std::string n = lower(ch->name());
    // A child is offered when its name is within two edits of the typed word, case aside, or
    // begins with it; help is never offered.
    if (levenshtein(t, n) <= 2 || n.starts_with(t)) out.push_back(ch->name());
  }
  return out;
}

Result<void> execute(Command& root, const std::vector<std::string>& args, Invocation& inv) {
  Selection sel = selectCommand(root, args);
  Command& cmd = *sel.cmd;
  inv.path = cmd.path();
  // Only at the root does a leftover word mean an unknown command; under a subcommand the words
  // are its arguments.
  if (cmd.parent == nullptr) {
    auto w = words(sel.args, cmd);
    if (!w.empty()) {
      std::string msg = fmt::format("unknown command {} for {}", quote(w[0]), quote(cmd.path()));
      auto sugg = suggestionsFor(cmd, w[0]);
      if (!sugg.empty()) {
        msg += "\n\nDid you mean this?";
        for (const auto& s : sugg) msg += "\n\t" + s;
      }
      return fail(usageError(std::move(msg)));
    }
  }
  if (cmd.rawArgs) {
    inv.flags.clear();
    inv.args = sel.args;
    // Raw commands get no flags at all, and their words are not checked against any argument rule.
    return cmd.run(inv);
  }
  auto help = parseFlags(cmd, sel.args, inv);
  if (!help) return fail(help.error());
  // A command without a handler prints its help instead of failing, as does -h or --help.
  if (*help || !cmd.runnable()) {
    inv.out << helpText(cmd);
    inv.out.flush();
    return {};
  }
  int n = static_cast<int>(inv.args.size());
  switch (cmd.rule) {
    case ArgRule::Arbitrary: break;
    case ArgRule::Exact:
      if (n != cmd.minArgs) return failUsage("accepts {} arg(s), received {}", cmd.minArgs, n);
      break;
    case ArgRule::Range:
      if (n < cmd.minArgs || n > cmd.maxArgs)
        return failUsage("accepts between {} and {} arg(s), received {}", cmd.minArgs, cmd.maxArgs, n);
      break;
    case ArgRule::Minimum:
      if (n < cmd.minArgs) return failUsage("requires at least {} arg(s), only received {}", cmd.minArgs, n);
      break;
    case ArgRule::None:
      // With noArgs a stray word is reported as an unknown command, in the same wording as at the
      // root.
      if (n > 0) return failUsage("unknown command {} for {}", quote(inv.args[0]), quote(cmd.path()));
      break;
  }
  auto r = cmd.run(inv);
  // Output is flushed even when the handler fails, so whatever it printed appears before the
  // error.
  inv.out.flush();
  return r;
}

// ---- help ----

Result<void> runHelp(Command& root, Invocation& inv) {
  if (inv.args.empty()) {
    inv.out << helpText(root);
    return {};
  }
  Selection sel = selectCommand(root, inv.args);
  // Selection stopping at the root means the first word names no command; words below a matched
  // command that match nothing, as in "help hook bogus", give that command's help.
  if (sel.cmd == &root) {
    inv.out << "Unknown help topic " << quote(inv.args[0]) << ".\n\n" << helpText(root);
    return {};
  }
  inv.out << helpText(*sel.cmd);
  return {};
}

std::string helpText(const Command& c) {
  std::string out;
  std::string text = trimRight(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!text.empty()) out += text + "\n\n";
  auto kids = c.visibleChildren();
  out += "Usage:";
  if (c.runnable()) {
    // The usage line joins the parent's path with use, so argument placeholders show: "varnix hook
    // edit <share> <event> [flags]".
    out += "\n  " + (c.parent ? c.parent->path() + " " : std::string()) + c.use;
    if (!c.rawArgs) out += " [flags]";
  }
  if (!kids.empty()) out += "\n  " + c.path() + " [command]";
  if (!kids.empty()) {
    // The column is at least 11 wide and is measured over all children, hidden ones included, so a
    // long hidden name widens it.
    size_t pad = 11;
    for (const auto& ch : c.children) pad = std::max(pad, ch->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* ch : kids) {
      std::string n = ch->name();
      out += "\n  " + n + std::string(pad - n.size() + 1, ' ') + ch->shortHelp;
    }
  }
  // Raw commands get no Flags section because they parse none.
  if (!c.rawArgs) out += "\n\nFlags:\n" + trimRight(flagUsages(c));
  if (!kids.empty()) out += "\n\nUse \"" + c.path() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

// ---- completion ----

std::string completeWords(Command& root, std::vector<std::string> in) {
  // Shells that split words at "=" hand over "--flag" "=" "value": join them.
  std::vector<std::string> ws;
  // Example: "--path" "=" "src" becomes "--path=src"; a trailing "--path" "=" becomes "--path=".
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == "=" && !ws.empty() && ws.back().starts_with("--") && ws.back().find('=') == std::string::npos) {
      ws.back() += "=";
      if (i + 1 < in.size()) ws.back() += in[++i];
      continue;
    }
    ws.push_back(in[i]);
  }
  // No words at all means completing an empty word at the root.
  if (ws.empty()) ws.emplace_back();
  // A trailing "--x=" means the cursor is on a flag value.
  std::string cur = ws.back();
  ws.pop_back();
  // Each answer ends with one of these two directive lines, chosen below.
  constexpr const char* kNoFiles = ":4\n";
  constexpr const char* kFiles = ":0\n";

  Selection sel = selectCommand(root, ws);
  Command& cmd = *sel.cmd;
  // Raw and hidden commands get no candidates.
  if (cmd.rawArgs || cmd.hidden) return kNoFiles;
  for (const std::string& a : sel.args)
    if (a == "--") return cur.starts_with("-") ? kNoFiles : kFiles;
  if (!sel.args.empty()) {
    const std::string& prev = sel.args.back();
    // The previous word is a value-taking flag of this command, so the cursor is on its value and
    // nothing is offered.
    if (prev.starts_with("--") && prev.find('=') == std::string::npos && !isBoolFlag(cmd, prev.substr(2)) &&
        cmd.flag(prev.substr(2)) != nullptr)
      return kNoFiles;
  }
  std::string out;
  if (cur.starts_with("-")) {
    // A current word with "=" is a flag value under way, for which nothing is offered.
    if (cur.find('=') != std::string::npos) return kNoFiles;
    std::vector<std::pair<std::string, std::string>> all;
    for (const FlagSpec& f : cmd.flags) all.emplace_back("--" + f.name, f.help);
    all.emplace_back("--help", "help for " + cmd.name());
    std::sort(all.begin(), all.end());
    for (const auto& [n, h] : all)
      if (n.starts_with(cur)) out += n + "\t" + h + "\n";
    return out + kNoFiles;
  }
  size_t given = words(sel.args, cmd).size();
  Command* list = &cmd;
  // help takes command names, so candidates come from the root.
  if (isHelpCommand(cmd)) list = &root;
  if (given == 0) {
    for (const Command* ch : list->visibleChildren()) {
      // help itself is not offered as a topic of help.
      if (list == &root && isHelpCommand(*ch) && &cmd != &root) continue;
      if (ch->name().starts_with(cur)) out += ch->name() + "\t" + ch->shortHelp + "\n";
    }
  }
  if (!out.empty() || !cmd.runnable() || isHelpCommand(cmd)) return out + kNoFiles;
  // Example: restore has Range 2..3, so with three words given no file names are offered and with
  // one they are; Minimum and Arbitrary commands never count as full.
  bool full = (cmd.rule == ArgRule::None) ||
              ((cmd.rule == ArgRule::Exact || cmd.rule == ArgRule::Range) && given >= static_cast<size_t>(cmd.maxArgs));
  return full ? kNoFiles : kFiles;
}

}  // namespace varnix::cmdline
