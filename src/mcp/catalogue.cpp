// The tool catalogue, its schemas and the validation that turns a call's
// arguments into a command line of this program.
#include <filesystem>
#include <limits>

#include <re2/re2.h>

#include "mcp/mcp.hpp"
#include "mcp/text.hpp"
#include "common/json.hpp"

namespace varnix::mcp {
namespace {

using ojson = nlohmann::ordered_json;

// Upper bound in bytes on every string argument and each exclude pattern; the schemas from
// fieldSchema advertise the same maxLength, so a client that follows them never meets the size
// check in commandArgs.
constexpr size_t kMaxValue = 4096;
// A duration longer than this is refused even when parseDuration accepts it; the duration schema
// advertises the same maxLength.
constexpr size_t kMaxDuration = 128;
constexpr size_t kMaxExcludes = 100;
// Used both as the limit schema's advertised default and as the value commandArgs puts on the
// history command line when the call gives no limit.
constexpr int64_t kDefaultLimit = 20;

// The first character must be a letter or digit, so a leading dot or hyphen is refused, and the
// whole name is 1 to 128 characters. A trailing dot passes this pattern and is refused separately
// in commandArgs: "a.b" passes, ".a" fails, "a." fails there.
const RE2& shareNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return re;
}

// The same pattern the snapshot schema advertises: exactly 64 lower-case hex digits, so an
// upper-case or shortened id is refused.
const RE2& snapshotPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}

// A linear scan; no tool in the catalogue lists more than four fields.
bool contains(const std::vector<std::string_view>& list, std::string_view s) {
  for (auto e : list)
    if (e == s) return true;
  return false;
}

// The decoded arguments of a call.
struct Arguments {
  std::string Share;
  std::string LocalDir;
  std::string Snapshot;
  std::string Path;
  bool ReadOnly = false;
  std::vector<std::string> Exclude;
  std::string Duration;
  // Kept optional so that an absent limit can be told from a given one; only the history branch of
  // commandArgs reads it, falling back to kDefaultLimit.
  std::optional<int64_t> Limit;
};

// Every numeric JSON type (signed, unsigned, float) falls to "number"; typeError then appends the
// value itself.
const char* jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  std::string what = jsonKind(v);
  if (v.is_number()) what += " " + v.dump();
  return errorf("invalid arguments: json: cannot unmarshal {} into field {} of type {}", what, field, want);
}

Result<void> decodeString(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return {};
}

// Members whose names it does not know are skipped, because commandArgs has already refused them.
// String fields report through r, checked at the end of each pass; the other branches return their
// type error at once, so the first bad member ends decoding.
Result<Arguments> decodeArguments(const nlohmann::json& obj) {
  Arguments a;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    Result<void> r;
    if (k == "share") r = decodeString(v, k, a.Share);
    else if (k == "local_dir") r = decodeString(v, k, a.LocalDir);
    else if (k == "snapshot") r = decodeString(v, k, a.Snapshot);
    else if (k == "path") r = decodeString(v, k, a.Path);
    else if (k == "duration") r = decodeString(v, k, a.Duration);
    else if (k == "read_only") {
      if (!v.is_boolean()) return fail(typeError(v, k, "bool"));
      a.ReadOnly = v.get<bool>();
    } else if (k == "limit") {
      // nlohmann parses non-negative integer literals as unsigned, so this branch catches
      // negatives such as -3 (refused later by the history range check), while 20 comes through
      // the next branch. An unsigned value above the int64 maximum, such as 2^63, and any float,
      // even 2.0, fall to the type error.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        a.Limit = v.get<int64_t>();
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        a.Limit = static_cast<int64_t>(v.get<uint64_t>());
      } else {
        return fail(typeError(v, k, "integer"));
      }
    } else if (k == "exclude") {
      if (!v.is_array()) return fail(typeError(v, k, "array of strings"));
      a.Exclude.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        // A null element decodes to an empty pattern, which is refused below.
        if (v[i].is_null()) {
          a.Exclude.emplace_back();
          continue;
        }
        // The field is named with its index, such as "exclude[2]", so the message points at the
        // element that is not a string.
        if (!v[i].is_string()) return fail(typeError(v[i], "exclude[" + std::to_string(i) + "]", "string"));
        a.Exclude.push_back(v[i].get<std::string>());
      }
    }
    // Only the string branches set r; after any other member it is still the default-constructed
    // success value.
    if (!r) return fail(r.error());
  }
  return a;
}

// Nonempty, at most kMaxValue bytes and free of control characters; applied to each string
// argument that is present and to each exclude pattern.
bool validValue(const std::string& s) { return !s.empty() && s.size() <= kMaxValue && !text::hasControl(s); }

}  // namespace

// Built once as a function-local static, so the ToolSpec pointers that findTool and exposedTools
// hand out stay valid for the rest of the program. The write, destructive, idempotent and
// openWorld flags become the annotations of toolDescriptor.
const std::vector<ToolSpec>& catalogue() {
  static const std::vector<ToolSpec> tools = {
      {.name = "status",
       .description = "Inspect enrollment, mounts, and running daemon state. Does not test hub connectivity.",
       .idempotent = true},
      {.name = "doctor",
       .description = "Diagnose enrollment, hub connectivity, mounts, and watcher. Failed checks remain in data with "
                      "isError=true.",
       .idempotent = true,
       .openWorld = true},
      {.name = "conflicts",
       .description = "List conflict copies across configured mounts; never deletes files.",
       .idempotent = true},
      {.name = "history",
       .description = "Get the newest share snapshots, bounded by limit (default 20; maximum 100).",
       .fields = {"share", "limit"},
       .required = {"share"},
       .idempotent = true,
       .openWorld = true},
      {.name = "members",
       .description = "List share members and roles using the enrolled device's access.",
       .fields = {"share"},
       .required = {"share"},
       .idempotent = true,
       .openWorld = true},
      {.name = "pause",
       .description = "Pause the running sync daemon. Optional positive duration auto-resumes it; omitted means "
                      "until resume.",
       .fields = {"duration"},
       .write = true},
      {.name = "resume",
       .description = "Resume the running sync daemon and catch up configured mounts.",
       .write = true,
       .idempotent = true,
       .openWorld = true},
      {.name = "publish",
       .description = "Create a hub share and upload a local directory with the existing secret guard. Does not "
                      "configure a mount.",
       .fields = {"share", "local_dir"},
       .required = {"share", "local_dir"},
       .write = true,
       .openWorld = true},
      {.name = "mount",
       .description = "Clone and sync a share or share/subpath into a local directory; may merge local files and "
                      "push changes unless read_only=true. Replaces that mount's configuration and clears its pin. "
                      "Review conflicts after mounting.",
       .fields = {"share", "local_dir", "read_only", "exclude"},
       .required = {"share", "local_dir"},
       .write = true,
       .destructive = true,
       .openWorld = true},
      {.name = "restore",
       .description = "Restore a mounted share or relative path from a snapshot, modifying local files and "
                      "publishing a new head.",
       .fields = {"share", "snapshot", "path"},
       .required = {"share", "snapshot"},
       .write = true,
       .destructive = true,
       .openWorld = true},
      {.name = "deploy",
       .description = "Rewrite a mount to a snapshot without pushing, then pin it against live advancement.",
       .fields = {"share", "snapshot"},
       .required = {"share", "snapshot"},
       .write = true,
       .destructive = true,
       .idempotent = true,
       .openWorld = true},
      {.name = "unmount",
       .description = "Remove a share's mount configuration and sync state. Files remain on disk.",
       .fields = {"share"},
       .required = {"share"},
       .write = true,
       .destructive = true},
  };
  return tools;
}

// Matches the bare catalogue name; toolDescriptor is where the "varnix_" prefix is added to the
// advertised name.
const ToolSpec* findTool(std::string_view name) {
  for (const auto& t : catalogue())
    if (t.name == name) return &t;
  return nullptr;
}

// Write tools are hidden unless writes are allowed. On top of that, restore, deploy and unmount
// are chosen by name, not by the destructive flag, to need allowDestructive, so mount, though
// marked destructive, is exposed with writes alone.
std::vector<const ToolSpec*> exposedTools(bool allowWrites, bool allowDestructive) {
  std::vector<const ToolSpec*> out;
  for (const auto& t : catalogue()) {
    if (t.write && !allowWrites) continue;
    bool needsDestructive = t.name == "restore" || t.name == "deploy" || t.name == "unmount";
    if (needsDestructive && !allowDestructive) continue;
    out.push_back(&t);
  }
  return out;
}

// Any field name not matched below falls through to the share schema; the tool name matters only
// for adding the subpath hint for mount.
ojson fieldSchema(std::string_view field, std::string_view tool) {
  auto boundedString = [](std::string description) {
    return ojson{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxValue}, {"description", description}};
  };
  if (field == "local_dir")
    return boundedString("Absolute local directory path. Shell characters are literal; no expansion.");
  if (field == "snapshot")
    return ojson{{"type", "string"},
                 {"pattern", "^[a-f0-9]{64}$"},
                 {"description", "Full 64-character snapshot ID from varnix_history."}};
  if (field == "path")
    return boundedString("Relative forward-slash file path within the share; no dot or parent components.");
  if (field == "read_only")
    return ojson{{"type", "boolean"}, {"default", false}, {"description", "Pull only; never push local files."}};
  if (field == "exclude")
    return ojson{{"type", "array"},
                 {"maxItems", kMaxExcludes},
                 {"items", ojson{{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxValue}}},
                 {"description", "Device-local gitignore patterns layered over .varnixignore."}};
  if (field == "duration")
    return ojson{{"type", "string"},
                 {"minLength", 1},
                 {"maxLength", kMaxDuration},
                 {"description", "Positive duration such as 30m or 2h after which syncing resumes; leave it out "
                                 "to pause until resume."}};
  if (field == "limit")
    return ojson{{"type", "integer"},
                 {"minimum", 1},
                 {"maximum", 100},
                 {"default", kDefaultLimit},
                 {"description", "Maximum newest snapshots to return."}};
  std::string d = "Share name (letters, digits, dots, underscores, hyphens; no leading dot or hyphen).";
  if (tool == "mount") d += " Optionally append /relative/subpath.";
  return boundedString(d);
}

// Properties appear in the order of tool.fields, since ordered_json keeps insertion order.
// additionalProperties false matches commandArgs refusing unknown arguments, and "required" is
// left out entirely when a tool has none.
ojson inputSchema(const ToolSpec& tool) {
  ojson props = ojson::object();
  for (auto f : tool.fields) props[std::string(f)] = fieldSchema(f, tool.name);
  ojson schema{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  if (!tool.required.empty()) {
    ojson req = ojson::array();
    for (auto r : tool.required) req.push_back(std::string(r));
    schema["required"] = req;
  }
  return schema;
}

// One result shape for every tool; stdout, stderr, exit_code and truncated are always present,
// while data and error are optional.
ojson outputSchema() {
  return ojson{
      {"type", "object"},
      {"properties",
       ojson{{"stdout", {{"type", "string"}}},
             {"stderr", {{"type", "string"}}},
             {"exit_code", {{"type", "integer"}}},
             {"truncated", {{"type", "boolean"}}},
             {"data", {{"description", "Parsed CLI JSON, when complete and valid (object or array)."}}},
             {"error", {{"type", "string"}}}}},
      {"required", {"stdout", "stderr", "exit_code", "truncated"}},
      {"additionalProperties", false},
  };
}

// readOnlyHint is simply the inverse of the write flag; the other hints copy the ToolSpec flags
// unchanged.
ojson toolDescriptor(const ToolSpec& tool) {
  return ojson{{"name", "varnix_" + std::string(tool.name)},
               {"description", std::string(tool.description)},
               {"inputSchema", inputSchema(tool)},
               {"outputSchema", outputSchema()},
               {"annotations", ojson{{"readOnlyHint", !tool.write},
                                     {"destructiveHint", tool.destructive},
                                     {"idempotentHint", tool.idempotent},
                                     {"openWorldHint", tool.openWorld}}}};
}

// Besides empty, "." and ".." elements, it refuses a leading "-", any backslash or colon, and
// control characters: "a/b" passes, while "a//b" and "a/b/" fail on an empty element and "-x"
// fails on its first byte.
bool relativePath(std::string_view s) {
  if (s.empty() || s[0] == '-') return false;
  if (s.find('\\') != std::string_view::npos || s.find(':') != std::string_view::npos) return false;
  if (text::hasControl(s)) return false;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string_view part = s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Steps run in order: parse, refuse unknown or null members, require the required ones, decode
// types, check values, then build the command line. An empty raw string counts as "{}", so tools
// without required fields can be called bare. Every command line puts "--" before the values taken
// from the call.
Result<std::vector<std::string>> commandArgs(std::string_view raw, const ToolSpec& tool) {
  if (raw.empty()) raw = "{}";
  auto parsed = text::parseJSON(raw);
  if (!parsed || !parsed->is_object()) return failf("arguments must be an object");
  const nlohmann::json& obj = *parsed;

  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!contains(tool.fields, it.key())) return failf("unknown argument {}", quote(it.key()));
    // Because null members are refused here, decodeArguments sees null only as an element inside
    // an exclude array.
    if (it.value().is_null()) return failf("{} must not be null", it.key());
  }
  for (auto r : tool.required)
    if (!obj.contains(r)) return failf("{} is required", r);

  auto decoded = decodeArguments(obj);
  if (!decoded) return fail(decoded.error());
  const Arguments& a = *decoded;

  // Presence is tested on the parsed object, not on the decoded string, so a given empty string is
  // refused while an absent field stays empty and skips the checks below.
  const std::pair<const char*, const std::string*> strings[] = {
      {"share", &a.Share}, {"local_dir", &a.LocalDir}, {"snapshot", &a.Snapshot},
      {"path", &a.Path},   {"duration", &a.Duration},
  };
  for (const auto& [name, value] : strings)
    if (obj.contains(name) && !validValue(*value))
      return failf("{} must be nonempty, at most 4096 bytes, and contain no control characters", name);

  // The share name is the part before the first slash: for "docs/a/b" it is "docs", and "a/b" is a
  // subpath that only mount may carry. The regex guarantees the name is nonempty before
  // name.back() is read.
  if (!a.Share.empty()) {
    size_t slash = a.Share.find('/');
    std::string name = a.Share.substr(0, slash);
    if (!RE2::FullMatch(name, shareNamePattern()) || name.back() == '.') return failf("invalid share name");
    if (slash != std::string::npos &&
        (tool.name != "mount" || !relativePath(std::string_view(a.Share).substr(slash + 1))))
      return failf("only mount accepts share/subpath; subpath must be a safe relative path");
  }
  // Absoluteness is judged by std::filesystem for the host platform.
  if (!a.LocalDir.empty() && !std::filesystem::path(a.LocalDir).is_absolute())
    return failf("local_dir must be an absolute path");
  if (!a.Snapshot.empty() && !RE2::FullMatch(a.Snapshot, snapshotPattern()))
    return failf("snapshot must be a full lowercase 64-character hex ID");
  if (!a.Path.empty() && !relativePath(a.Path))
    return failf("path must be relative without dot or parent components");
  if (!a.Duration.empty()) {
    auto d = parseDuration(a.Duration);
    // Both the length bound and positivity apply, so "0s" and "-5m" are refused even when they
    // parse.
    if (a.Duration.size() > kMaxDuration || !d || d->count() <= 0)
      return failf("duration must be a positive duration such as 30m");
  }
  // The count is checked after decoding, in line with the schema's maxItems.
  if (a.Exclude.size() > kMaxExcludes) return failf("exclude supports at most 100 patterns");
  for (const auto& p : a.Exclude)
    if (!validValue(p)) return failf("invalid exclude pattern");

  std::vector<std::string> args;
  const std::string_view n = tool.name;
  // history maps to the log command, and its limit range of 1 to 100 is enforced only here, the
  // one tool that takes a limit.
  if (n == "status" || n == "doctor" || n == "conflicts") {
    args = {std::string(n), "--json", "--"};
  } else if (n == "history") {
    int64_t limit = a.Limit.value_or(kDefaultLimit);
    if (limit < 1 || limit > 100) return failf("limit must be between 1 and 100");
    args = {"log", "--json", "--limit=" + std::to_string(limit), "--", a.Share};
  } else if (n == "members" || n == "unmount") {
    args = {std::string(n), "--", a.Share};
  } else if (n == "pause") {
    args = {"pause"};
    // Without a duration the pause lasts until resume; with one it is passed as a single --for=
    // flag.
    if (!a.Duration.empty()) args.push_back("--for=" + a.Duration);
    args.push_back("--");
  } else if (n == "resume") {
    args = {"resume", "--"};
  } else if (n == "publish") {
    args = {"publish", "--", a.LocalDir, a.Share};
  } else if (n == "mount") {
    args = {"mount"};
    if (a.ReadOnly) args.push_back("--ro");
    // Each pattern becomes its own --exclude= flag in the given order, after --ro and before the
    // "--".
    for (const auto& p : a.Exclude) args.push_back("--exclude=" + p);
    args.insert(args.end(), {"--", a.Share, a.LocalDir});
  } else if (n == "restore") {
    args = {"restore", "--", a.Share, a.Snapshot};
    // The path is an optional last positional, so leaving it out restores the whole share.
    if (!a.Path.empty()) args.push_back(a.Path);
  } else if (n == "deploy") {
    args = {"deploy", "--", a.Share, a.Snapshot};
  } else {
    return failf("unknown tool {}", quote(n));
  }
  return args;
}

// Checks the server's own options: allowing destructive tools without writes is refused, as is a
// zero or negative command timeout.
Result<void> checkFlags(bool allowWrites, bool allowDestructive, Duration commandTimeout) {
  if (allowDestructive && !allowWrites) return failf("--allow-destructive requires --allow-writes");
  if (commandTimeout.count() <= 0) return failf("--command-timeout must be positive");
  return {};
}

}  // namespace varnix::mcp
