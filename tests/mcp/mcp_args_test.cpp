// Argument validation and command mapping of the MCP tools, and the
// catalogue the server registers.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tree.hpp"
#include "cmdline/command.hpp"
#include "mcp/mcp.hpp"

namespace varnix::mcp {
namespace {

using Args = std::vector<std::string>;

// Sixty-four lowercase 'a' characters form a lowercase hex ID of the only length the snapshot
// check accepts; Rejections shows that 63 or 65 characters, uppercase, or a trailing 'g' all fail.
const std::string kSnap(64, 'a');
// A share name of 128 bytes still maps in Mapping, and Rejections adds one more 'w' to reach 129
// bytes, which gives "invalid share name", so 128 is the upper bound.
const std::string kShare128 = std::string(128, 'w');

// One table row: want is compared only when err is empty, and err is compared only when it is set,
// so a row checks either a success or a failure.
struct Case {
  std::string tool;
  std::string raw;
  Args want;        // expected argument list when err is empty
  std::string err;  // expected message
};

// Each case finds its tool by name, maps the raw text through commandArgs, and checks either the
// exact argument list or the exact error message; an ASSERT failure returns from this helper, so
// the later cases in the same table do not run.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const ToolSpec* tool = findTool(c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    auto got = commandArgs(c.raw, *tool);
    if (c.err.empty()) {
      // The streamed message is built only when the assertion fails, so error() is read only when
      // there is no value.
      ASSERT_TRUE(got.has_value()) << c.tool << " " << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.tool << " " << c.raw;
    } else {
      // Likewise, *got is printed only when a value came back where an error was expected.
      ASSERT_FALSE(got.has_value()) << c.tool << " " << c.raw << " gave " << ::testing::PrintToString(*got);
      EXPECT_EQ(got.error().message(), c.err) << c.tool << " " << c.raw;
    }
  }
}

// Builds a JSON array of n copies of pattern: the first element gets no comma, so excludes(2)
// yields ["p","p"] and excludes(0) yields [].
std::string excludes(int n, const std::string& pattern = "p") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + pattern + "\"";
  return s + "]";
}

// Each list has the command word, then its options, then "--", then positional values; publish
// puts local_dir before share, while mount puts share before local_dir.
TEST(McpCommandArgs, Mapping) {
  // Empty text and a blank-padded {} both count as no arguments; history gets --limit=20 when
  // limit is absent; read_only false and an empty exclude list add no options; and a comma inside
  // a pattern stays in one --exclude.
  runCases({
      {"status", "", {"status", "--json", "--"}, ""},
      {"status", "{}", {"status", "--json", "--"}, ""},
      {"status", " { } ", {"status", "--json", "--"}, ""},
      {"doctor", "{}", {"doctor", "--json", "--"}, ""},
      {"conflicts", "{}", {"conflicts", "--json", "--"}, ""},
      {"history", R"({"share":"web"})", {"log", "--json", "--limit=20", "--", "web"}, ""},
      {"history", R"({"share":"web","limit":100})", {"log", "--json", "--limit=100", "--", "web"}, ""},
      {"history", R"({"share":"web","limit":1})", {"log", "--json", "--limit=1", "--", "web"}, ""},
      {"members", R"({"share":"web"})", {"members", "--", "web"}, ""},
      {"pause", "{}", {"pause", "--"}, ""},
      {"pause", R"({"duration":"30m"})", {"pause", "--for=30m", "--"}, ""},
      {"pause", R"({"duration":"1h30m"})", {"pause", "--for=1h30m", "--"}, ""},
      {"resume", "", {"resume", "--"}, ""},
      {"publish", R"({"share":"web","local_dir":"/srv/www"})", {"publish", "--", "/srv/www", "web"}, ""},
      {"mount", R"({"share":"web","local_dir":"/srv/www"})", {"mount", "--", "web", "/srv/www"}, ""},
      {"mount", R"({"share":"web/src/app","local_dir":"/x"})", {"mount", "--", "web/src/app", "/x"}, ""},
      {"mount",
       R"({"share":"web","local_dir":"/x","read_only":true,"exclude":["node_modules/","*.log"]})",
       {"mount", "--ro", "--exclude=node_modules/", "--exclude=*.log", "--", "web", "/x"},
       ""},
      {"mount", R"({"share":"web","local_dir":"/x","read_only":false,"exclude":[]})", {"mount", "--", "web", "/x"},
       ""},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":["a,b"]})", {"mount", "--exclude=a,b", "--", "web", "/x"},
       ""},
      {"restore", R"({"share":"web","snapshot":")" + kSnap + R"("})", {"restore", "--", "web", kSnap}, ""},
      {"restore",
       R"({"share":"web","snapshot":")" + kSnap + R"(","path":"src/main.c"})",
       {"restore", "--", "web", kSnap, "src/main.c"},
       ""},
      {"deploy", R"({"share":"web","snapshot":")" + kSnap + R"("})", {"deploy", "--", "web", kSnap}, ""},
      {"unmount", R"({"share":"web"})", {"unmount", "--", "web"}, ""},
      // Share names at the edges of the pattern.
      {"members", R"({"share":"web.beta"})", {"members", "--", "web.beta"}, ""},
      {"members", R"({"share":"Web_2"})", {"members", "--", "Web_2"}, ""},
      {"members", R"({"share":"9-x"})", {"members", "--", "9-x"}, ""},
      {"members", R"({"share":")" + kShare128 + R"("})", {"members", "--", kShare128}, ""},
      // The last of repeated members counts.
      {"members", R"({"share":"a","share":"b"})", {"members", "--", "b"}, ""},
      // Shell characters are values like any other.
      {"publish", R"({"share":"web","local_dir":"/tmp/$(rm -rf ~); `x` | y"})",
       {"publish", "--", "/tmp/$(rm -rf ~); `x` | y", "web"}, ""},
  });
}

// The messages are fixed strings, so the exact text is part of the contract for a client that
// reads them.
TEST(McpCommandArgs, Rejections) {
  const std::string nonempty = " must be nonempty, at most 4096 bytes, and contain no control characters";
  const std::string subpath = "only mount accepts share/subpath; subpath must be a safe relative path";
  const std::string badPath = "path must be relative without dot or parent components";
  const std::string badSnap = "snapshot must be a full lowercase 64-character hex ID";
  const std::string badDuration = "duration must be a positive duration such as 30m";
  // The prefix ends just after "path":, so each path case appends only its value and the closing
  // brace; for example, restore + "./a"} yields a full object whose path is "./a".
  const std::string restore = R"({"share":"web","snapshot":")" + kSnap + R"(","path":)";
  // Type errors share the "invalid arguments: json: cannot unmarshal" form: 1e2 is reported as
  // 100.0, and 9223372036854775808, one past the largest signed 64-bit integer, is also refused. A
  // null inside exclude gives "invalid exclude pattern", while a number there gives a type error.
  // A duration of 127 zeros plus "1s" is 130 bytes, over the 128 that EdgesThatPass accepts.
  runCases({
      // Not an object.
      {"status", "[]", {}, "arguments must be an object"},
      {"status", "null", {}, "arguments must be an object"},
      {"status", "42", {}, "arguments must be an object"},
      {"status", R"("x")", {}, "arguments must be an object"},
      {"status", "{", {}, "arguments must be an object"},
      {"status", "{} {}", {}, "arguments must be an object"},
      {"status", "{}x", {}, "arguments must be an object"},
      {"status", "   ", {}, "arguments must be an object"},
      // Foreign and null members.
      {"status", R"({"extra":1})", {}, "unknown argument \"extra\""},
      {"history", R"({"Share":"web"})", {}, "unknown argument \"Share\""},
      {"history", R"({"share":"web","extra":"x"})", {}, "unknown argument \"extra\""},
      {"members", R"({"local_dir":"/x","share":"web"})", {}, "unknown argument \"local_dir\""},
      {"history", R"({"share":"web","limit":null})", {}, "limit must not be null"},
      {"history", R"({"share":null})", {}, "share must not be null"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":null})", {}, "exclude must not be null"},
      // Required members.
      {"members", "{}", {}, "share is required"},
      {"history", R"({"limit":5})", {}, "share is required"},
      {"publish", R"({"local_dir":"/x"})", {}, "share is required"},
      {"publish", R"({"share":"web"})", {}, "local_dir is required"},
      {"restore", R"({"share":"web"})", {}, "snapshot is required"},
      // Wrong JSON types.
      {"history", R"({"share":"web","limit":2.5})", {},
       "invalid arguments: json: cannot unmarshal number 2.5 into field limit of type integer"},
      {"history", R"({"share":"web","limit":"5"})", {},
       "invalid arguments: json: cannot unmarshal string into field limit of type integer"},
      {"history", R"({"share":"web","limit":1e2})", {},
       "invalid arguments: json: cannot unmarshal number 100.0 into field limit of type integer"},
      {"history", R"({"share":"web","limit":9223372036854775808})", {},
       "invalid arguments: json: cannot unmarshal number 9223372036854775808 into field limit of type integer"},
      {"members", R"({"share":5})", {}, "invalid arguments: json: cannot unmarshal number 5 into field share of type string"},
      {"mount", R"({"share":"web","local_dir":"/x","read_only":"yes"})", {},
       "invalid arguments: json: cannot unmarshal string into field read_only of type bool"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":"*.log"})", {},
       "invalid arguments: json: cannot unmarshal string into field exclude of type array of strings"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":["a",1]})", {},
       "invalid arguments: json: cannot unmarshal number 1 into field exclude[1] of type string"},
      // Empty, oversized and control characters.
      {"members", R"({"share":""})", {}, "share" + nonempty},
      {"members", R"({"share":"a\tb"})", {}, "share" + nonempty},
      {"members", R"({"share":"a\u007fb"})", {}, "share" + nonempty},
      {"members", R"({"share":"a\u0085b"})", {}, "share" + nonempty},
      {"members", R"({"share":")" + std::string(4097, 'a') + R"("})", {}, "share" + nonempty},
      {"publish", R"({"share":"web","local_dir":""})", {}, "local_dir" + nonempty},
      {"publish", R"({"share":"web","local_dir":"/x\ny"})", {}, "local_dir" + nonempty},
      {"restore", R"({"share":"web","snapshot":""})", {}, "snapshot" + nonempty},
      {"restore", restore + R"(""})", {}, "path" + nonempty},
      {"pause", R"({"duration":""})", {}, "duration" + nonempty},
      // Share names.
      {"members", R"({"share":".web"})", {}, "invalid share name"},
      {"members", R"({"share":"-web"})", {}, "invalid share name"},
      {"members", R"({"share":"_web"})", {}, "invalid share name"},
      {"members", R"({"share":"web."})", {}, "invalid share name"},
      {"members", R"({"share":")" + kShare128 + R"(w"})", {}, "invalid share name"},
      {"members", R"({"share":"we b"})", {}, "invalid share name"},
      {"members", R"({"share":"wéb"})", {}, "invalid share name"},
      {"mount", R"({"share":"/src","local_dir":"/x"})", {}, "invalid share name"},
      {"mount", R"({"share":"web./src","local_dir":"/x"})", {}, "invalid share name"},
      // Sub-paths.
      {"mount", R"({"share":"web/../etc","local_dir":"/x"})", {}, subpath},
      {"mount", R"({"share":"web/","local_dir":"/x"})", {}, subpath},
      {"mount", R"({"share":"web//x","local_dir":"/x"})", {}, subpath},
      {"mount", R"({"share":"web/./x","local_dir":"/x"})", {}, subpath},
      {"mount", R"({"share":"web/-x","local_dir":"/x"})", {}, subpath},
      {"history", R"({"share":"web/src"})", {}, subpath},
      {"unmount", R"({"share":"web/src"})", {}, subpath},
      // Local directories.
      {"publish", R"({"share":"web","local_dir":"srv/www"})", {}, "local_dir must be an absolute path"},
      {"mount", R"({"share":"web","local_dir":"~/www"})", {}, "local_dir must be an absolute path"},
      {"mount", R"({"share":"web","local_dir":"-rf"})", {}, "local_dir must be an absolute path"},
      // Snapshots.
      {"deploy", R"({"share":"web","snapshot":")" + std::string(64, 'A') + R"("})", {}, badSnap},
      {"deploy", R"({"share":"web","snapshot":")" + std::string(63, 'a') + R"("})", {}, badSnap},
      {"deploy", R"({"share":"web","snapshot":")" + std::string(65, 'a') + R"("})", {}, badSnap},
      {"deploy", R"({"share":"web","snapshot":")" + std::string(63, 'a') + R"(g"})", {}, badSnap},
      // Paths.
      {"restore", restore + R"("./a"})", {}, badPath},
      {"restore", restore + R"("/etc/passwd"})", {}, badPath},
      {"restore", restore + R"("a/../b"})", {}, badPath},
      {"restore", restore + R"("-rf"})", {}, badPath},
      {"restore", restore + R"("a\\b"})", {}, badPath},
      {"restore", restore + R"("c:x"})", {}, badPath},
      {"restore", restore + R"("a/"})", {}, badPath},
      {"restore", restore + R"(".."})", {}, badPath},
      // Durations.
      {"pause", R"({"duration":"0s"})", {}, badDuration},
      {"pause", R"({"duration":"0"})", {}, badDuration},
      {"pause", R"({"duration":"-5m"})", {}, badDuration},
      {"pause", R"({"duration":"soon"})", {}, badDuration},
      {"pause", R"({"duration":"10"})", {}, badDuration},
      {"pause", R"({"duration":")" + std::string(127, '0') + R"(1s"})", {}, badDuration},
      // Excludes.
      {"mount", R"({"share":"web","local_dir":"/x","exclude":)" + excludes(101) + "}", {},
       "exclude supports at most 100 patterns"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":["a",""]})", {}, "invalid exclude pattern"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":["a",null]})", {}, "invalid exclude pattern"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":["a\u0000b"]})", {}, "invalid exclude pattern"},
      {"mount", R"({"share":"web","local_dir":"/x","exclude":[")" + std::string(4097, 'x') + R"("]})", {},
       "invalid exclude pattern"},
      // Limits.
      {"history", R"({"share":"web","limit":0})", {}, "limit must be between 1 and 100"},
      {"history", R"({"share":"web","limit":101})", {}, "limit must be between 1 and 100"},
      {"history", R"({"share":"web","limit":-1})", {}, "limit must be between 1 and 100"},
  });
}

// Each value here sits exactly on a bound that Rejections crosses by one.
TEST(McpCommandArgs, EdgesThatPass) {
  // A 128-byte duration, exactly 4096-byte values and 100 patterns are within bounds.
  const std::string dur128 = std::string(125, '0') + "30m";
  // One slash plus 4095 bytes is exactly 4096 bytes, and dur128 is 125 zeros plus "30m", which is
  // 128 bytes.
  const std::string dir4096 = "/" + std::string(4095, 'd');
  // The byte \xff is not dropped; it comes out as EF BF BD (U+FFFD) in the mapped value, which
  // shows that validation sees the replacement character and not a control character.
  runCases({
      {"pause", R"({"duration":")" + dur128 + R"("})", {"pause", "--for=" + dur128, "--"}, ""},
      {"publish", R"({"share":"web","local_dir":")" + dir4096 + R"("})", {"publish", "--", dir4096, "web"}, ""},
      // Bytes that are not valid UTF-8 are not control characters.
      {"publish", "{\"share\":\"web\",\"local_dir\":\"/a\xff\"}", {"publish", "--", "/a\xEF\xBF\xBD", "web"}, ""},
  });
  // One hundred patterns map to 104 entries: "mount" at index 0, the 100 --exclude options at 1
  // through 100, "--" at 101, and then "web" and "/x".
  const ToolSpec* mount = findTool("mount");
  auto got = commandArgs(R"({"share":"web","local_dir":"/x","exclude":)" + excludes(100, "*.tmp") + "}", *mount);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 104u);
  EXPECT_EQ((*got)[1], "--exclude=*.tmp");
  EXPECT_EQ((*got)[101], "--");
}

// Every argument list carries the separator before any value, and every
// value that starts with "-" (which the validation refuses for positions
// where it matters) sits after it, so no value can become an option.
TEST(McpCommandArgs, ValuesNeverBecomeOptions) {
  // Each probe puts a "--" or "-" inside a value, after a leading non-dash character, or in an
  // exclude pattern.
  struct Probe {
    std::string tool, raw;
  } probes[] = {
      {"history", R"({"share":"web","limit":7})"},
      {"members", R"({"share":"web"})"},
      {"publish", R"({"share":"web","local_dir":"/--help"})"},
      {"mount", R"({"share":"web/a--ro","local_dir":"/x","exclude":["--help","-rf"]})"},
      {"restore", R"({"share":"web","snapshot":")" + kSnap + R"(","path":"a/--b"})"},
      {"deploy", R"({"share":"web","snapshot":")" + kSnap + R"("})"},
      {"unmount", R"({"share":"web"})"},
      {"pause", R"({"duration":"2h"})"},
  };
  // findTool's result is dereferenced without a check, so every probe must name a tool in the
  // catalogue.
  for (const auto& p : probes) {
    auto got = commandArgs(p.raw, *findTool(p.tool));
    ASSERT_TRUE(got.has_value()) << p.tool << ": " << got.error().message();
    size_t sep = 0;
    while (sep < got->size() && (*got)[sep] != "--") ++sep;
    // Reaching the end of the list without finding "--" means no separator was emitted.
    ASSERT_LT(sep, got->size()) << p.tool;
    // Before the separator: the command word and options joined with their values.
    for (size_t i = 1; i < sep; ++i) {
      const std::string& a = (*got)[i];
      // Exclude patterns such as "--help" or "-rf" end up joined into "--exclude=--help", so they
      // stay inside one option word and cannot stand alone.
      EXPECT_TRUE(a == "--json" || a == "--ro" || a.rfind("--limit=", 0) == 0 || a.rfind("--for=", 0) == 0 ||
                  a.rfind("--exclude=", 0) == 0)
          << p.tool << ": " << a;
    }
    // Every positional after the first "--" must not start with "-"; values like "/--help" and
    // "a/--b" pass because their dash is not first.
    for (size_t i = sep + 1; i < got->size(); ++i) EXPECT_NE((*got)[i].rfind("-", 0), 0u) << p.tool;
  }
  // A share or local directory starting with "-" never validates.
  EXPECT_FALSE(commandArgs(R"({"share":"-x"})", *findTool("members")).has_value());
  // A local_dir starting with "-" fails the absolute-path check before it could reach the command
  // line.
  EXPECT_FALSE(commandArgs(R"({"share":"web","local_dir":"-x"})", *findTool("publish")).has_value());
}

// Accepted paths include spaces, "..." (not a dot component), hidden names like ".b", and the
// invalid byte \xff. Rejected ones include empty, a leading "-", a backslash, a colon, control
// characters (including C1 NEL as \xc2\x85), a leading or trailing slash, "//", and any "." or
// ".." component.
TEST(McpRelativePath, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"a", true},         {"src/main.c", true}, {"a b/c", true},    {"...", true},  {"a/.b", true},
      {"", false},         {"-a", false},        {"a\\b", false},    {"a:b", false}, {"a\x01", false},
      {"a\x7f", false},    {"a\xc2\x85", false}, {"/a", false},      {"a/", false},  {"a//b", false},
      {".", false},        {"..", false},        {"./a", false},     {"a/./b", false}, {"a/../b", false},
      {"a/..", false},     {"a\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(relativePath(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Exposure comes in tiers: read-only tools alone, then writes add four tools after them, then
// destructive adds three more, always in catalogue order; (false, true) is not checked here
// because checkFlags refuses that combination.
TEST(McpCatalogue, Exposure) {
  // Collects the names in the order exposedTools returns them, so the comparisons below check
  // order as well as membership.
  auto names = [](bool w, bool d) {
    std::vector<std::string> out;
    for (auto* t : exposedTools(w, d)) out.emplace_back(t->name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(false, false), (V{"status", "doctor", "conflicts", "history", "members"}));
  EXPECT_EQ(names(true, false),
            (V{"status", "doctor", "conflicts", "history", "members", "pause", "resume", "publish", "mount"}));
  EXPECT_EQ(names(true, true), (V{"status", "doctor", "conflicts", "history", "members", "pause", "resume", "publish",
                                  "mount", "restore", "deploy", "unmount"}));
}

TEST(McpCatalogue, Descriptors) {
  auto mount = toolDescriptor(*findTool("mount"));
  // Tool names carry the "varnix_" prefix that the catalogue's internal name lacks.
  EXPECT_EQ(mount["name"], "varnix_mount");
  // mount is offered without the destructive flag, yet its destructiveHint is true; the hints
  // describe the tool itself, not the tier it belongs to.
  EXPECT_EQ(mount["annotations"].dump(),
            R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
  // required keeps the catalogue's field order, and additionalProperties false matches commandArgs
  // refusing unknown members.
  EXPECT_EQ(mount["inputSchema"]["required"].dump(), R"(["share","local_dir"])");
  EXPECT_EQ(mount["inputSchema"]["additionalProperties"], false);
  EXPECT_EQ(mount["inputSchema"]["properties"]["share"]["description"],
            "Share name (letters, digits, dots, underscores, hyphens; no leading dot or hyphen). Optionally append "
            "/relative/subpath.");
  EXPECT_EQ(mount["inputSchema"]["properties"]["exclude"].dump(),
            R"({"type":"array","maxItems":100,"items":{"type":"string","minLength":1,"maxLength":4096},)"
            R"("description":"Device-local gitignore patterns layered over .varnixignore."})");

  // A tool with no fields still gets an object schema, with empty properties and no "required"
  // key.
  auto status = toolDescriptor(*findTool("status"));
  EXPECT_EQ(status["inputSchema"].dump(), R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(status["annotations"].dump(),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");

  auto history = toolDescriptor(*findTool("history"));
  EXPECT_EQ(history["inputSchema"]["properties"]["limit"].dump(),
            R"({"type":"integer","minimum":1,"maximum":100,"default":20,)"
            R"("description":"Maximum newest snapshots to return."})");
  EXPECT_EQ(history["inputSchema"]["properties"]["share"]["description"],
            "Share name (letters, digits, dots, underscores, hyphens; no leading dot or hyphen).");
  // fieldSchema takes the field and then the tool, and the snapshot pattern matches the same 64
  // lowercase hex characters that commandArgs enforces.
  EXPECT_EQ(fieldSchema("snapshot", "deploy").dump(),
            R"({"type":"string","pattern":"^[a-f0-9]{64}$",)"
            R"("description":"Full 64-character snapshot ID from varnix_history."})");
  // An unrecognised field name yields the same schema as "share" for the same tool.
  EXPECT_EQ(fieldSchema("other", "members"), fieldSchema("share", "members"));
  // Only these four keys are required; "data" and "error" may be missing, as
  // McpRun.DataOnlyForOneCompleteValue shows for records without them.
  EXPECT_EQ(outputSchema()["required"].dump(), R"(["stdout","stderr","exit_code","truncated"])");

  // Every tool's schema lists exactly its fields, and the annotations follow the flags.
  for (const auto& t : catalogue()) {
    auto d = toolDescriptor(t);
    std::set<std::string> props;
    for (auto it = d["inputSchema"]["properties"].begin(); it != d["inputSchema"]["properties"].end(); ++it)
      props.insert(it.key());
    EXPECT_EQ(props, std::set<std::string>(t.fields.begin(), t.fields.end())) << t.name;
    EXPECT_EQ(d["inputSchema"].contains("required"), !t.required.empty()) << t.name;
    EXPECT_EQ(d["annotations"]["readOnlyHint"], !t.write) << t.name;
  }
}

// Every tool, given every argument it accepts, runs a command that the
// command tree has, with flags that command knows: a renamed command or flag
// fails here rather than in a peer's call.
TEST(McpCatalogue, EveryToolRunsACommandOfTheTree) {
  // There is one sample value per field name, and sample.at throws for a field not listed here, so
  // a new field must be added to this map.
  const nlohmann::json sample = {{"share", "web"},          {"local_dir", "/srv/web"}, {"snapshot", std::string(64, 'a')},
                                 {"path", "docs/a.txt"},    {"read_only", true},       {"exclude", {"*.log"}},
                                 {"duration", "30m"},       {"limit", 5}};
  auto root = cli::buildTree();
  for (const auto& t : catalogue()) {
    nlohmann::json call = nlohmann::json::object();
    // Each tool gets all of its fields, so every optional option appears in its argument list.
    for (auto f : t.fields) call[std::string(f)] = sample.at(std::string(f));
    auto args = commandArgs(call.dump(), t);
    ASSERT_TRUE(args) << t.name << ": " << args.error().message();
    // A selected command equal to the root means that no subcommand word matched.
    auto sel = cmdline::selectCommand(*root, *args);
    ASSERT_NE(sel.cmd, root.get()) << t.name << " runs no subcommand";
    EXPECT_TRUE(sel.cmd->runnable()) << t.name << " runs " << sel.cmd->path();
    for (const auto& a : *args) {
      if (a == "--") break;
      if (!a.starts_with("--")) continue;
      // The flag name lies between "--" and "=": for "--limit=5", find gives 7 and the length is
      // 5, which yields "limit". For "--json", find gives npos, so npos - 2 runs to the end, which
      // yields "json".
      std::string flag = a.substr(2, a.find('=') - 2);
      EXPECT_NE(sel.cmd->flag(flag), nullptr) << t.name << ": " << sel.cmd->path() << " has no --" << flag;
    }
  }
}

// The destructive-without-writes check comes before the timeout check: (false, true, 0s) reports
// it even though the timeout is also zero. Zero and negative timeouts are refused, and a single
// nanosecond is enough.
TEST(McpFlags, Checks) {
  using namespace std::chrono_literals;
  // An empty string stands for success, so each EXPECT compares only message text.
  auto msg = [](bool w, bool d, Duration t) {
    auto r = checkFlags(w, d, t);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(msg(false, true, 0s), "--allow-destructive requires --allow-writes");
  EXPECT_EQ(msg(false, false, 0s), "--command-timeout must be positive");
  EXPECT_EQ(msg(true, true, -1s), "--command-timeout must be positive");
  EXPECT_EQ(msg(true, true, 1ns), "");
  EXPECT_EQ(msg(false, false, 120s), "");
}

}  // namespace
}  // namespace varnix::mcp
