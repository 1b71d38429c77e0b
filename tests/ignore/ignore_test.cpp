#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ignore/ignore.hpp"
#include "ignore/load.hpp"

namespace varnix::ignore {
namespace {

using Lines = std::vector<std::string>;

TEST(Matcher, Table) {
  struct Case {
    Lines lines;
    const char* path;
    bool isDir;
    bool want;
    bool fold = false;
  } cases[] = {
      {{"*.log"}, "a.log", false, true},
      {{"*.log"}, "x/y/a.log", false, true},
      {{"*.log"}, "logs.log", true, true},
      {{"*.log"}, "logs.log/inner/file.txt", false, true},
      {{"*.log"}, "a.log.txt", false, false},
      {{"build/"}, "build", true, true},
      {{"build/"}, "src/deep/build", true, true},
      {{"build/"}, "src/build/out.o", false, true},
      {{"build/"}, "build", false, false},
      {{"/build"}, "build", false, true},
      {{"/build"}, "build", true, true},
      {{"/build"}, "build/x", false, true},
      {{"/build"}, "src/build", false, false},
      {{"/build"}, "src/build", true, false},
      {{"*.tmp", "!keep.tmp"}, "keep.tmp", false, false},
      {{"*.tmp", "!keep.tmp"}, "x.tmp", false, true},
      {{"!keep.tmp", "*.tmp"}, "keep.tmp", false, true},
      {{"!keep.tmp", "*.tmp"}, "x.tmp", false, true},
      {{"build/", "!build/keep/"}, "build/keep/x", false, true},
      {{"build/", "!build/keep/"}, "build/keep", true, true},
      {{"#notes"}, "#notes", false, false},
      {{" #notes"}, " #notes", false, true},
      {{"!"}, "a", false, false},
      {{"/"}, "a", true, false},
      {{"a?c"}, "abc", false, true},
      {{"a?c"}, "a\xC3\xA9" "c", false, true},
      {{"a?c"}, "ac", false, false},
      {{"a?c"}, "a/c", false, false},
      {{"[ab].txt"}, "[ab].txt", false, true},
      {{"[ab].txt"}, "a.txt", false, false},
      {{"a\\b"}, "a\\b", false, true},
      {{"docs/**/*.md"}, "docs/a.md", false, true},
      {{"docs/**/*.md"}, "docs/x/y/a.md", false, true},
      {{"docs/**/*.md"}, "a/docs/x.md", false, false},
      {{"docs/*.md"}, "a/docs/x.md", false, false},
      {{"docs/*.md"}, "docs/x/y.md", false, false},
      {{"**/.aws/credentials"}, "home/.aws/credentials", false, true},
      {{"**/.aws/credentials"}, ".aws/credentials", false, true},
      {{"**/.aws/credentials"}, "x.aws/credentials", false, true},
      {{"**"}, "any/thing", false, true},
      {{"*.log"}, "a.log/", false, true},
      {{"*.log"}, "/a.log", false, true},
      {{"*.log   \t\r"}, "a.log", false, true},
      {{"  lead"}, "lead", false, false},
      {{"  lead"}, "  lead", false, true},
      {{"a.b"}, "axb", false, false},
      {{"f(1)+$^|{}"}, "f(1)+$^|{}", false, true},
      // "**" crosses every character, a line feed in a name included.
      {{"dir/**"}, "dir/a\nb/c", false, true},
      {{"*.pem"}, "a\nb/c.pem", false, true},
      // A byte that is not UTF-8 is one character.
      {{"a?c"}, "a\xFF" "c", false, true},
      {{"*.pem"}, "\xFF\xFE.pem", false, true},
      // The fixed rule for the tree's own directory.
      {{}, ".varnix", true, true},
      {{}, ".varnix/hooks/pre-push", false, true},
      {{}, "/.varnix/", true, true},
      {{}, "sub/.varnix/x", false, false},
      {{}, ".varnixignore", false, false},
      {{}, ".VARNIX", true, false},
      {{"!.varnix/"}, ".varnix", true, true},
      {{".varnix/"}, "sub/.varnix/x", false, true},
      {{}, "anything", false, false},
      // Case.
      {{"*.LOG"}, "a.log", false, false},
      {{"*.LOG"}, "a.log", false, true, true},
      {{"Secrets/"}, "x/secrets/y", false, true, true},
      {{"\xC3\x89t\xC3\xA9"}, "\xC3\xA9t\xC3\xA9", false, true, true},
  };
  for (const auto& c : cases) {
    auto m = compile(c.lines, c.fold);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Match(c.path, c.isDir), c.want)
        << "lines [" << (c.lines.empty() ? "" : c.lines[0]) << (c.lines.size() > 1 ? ", " + c.lines[1] : "")
        << "] path " << c.path << " dir " << c.isDir << " fold " << c.fold;
    auto both = m->MatchBoth(c.path);
    EXPECT_EQ(c.isDir ? both.asDir : both.asFile, c.want) << "MatchBoth " << c.path;
    // A tree walk's split of the same question: the parent once, the name alone.
    std::string_view p = c.path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    auto own = m->MatchOwn(c.path);
    EXPECT_EQ(m->DirIgnored(parent) || (c.isDir ? own.asDir : own.asFile), c.want) << "split " << c.path;
  }
}

TEST(Matcher, Expressions) {
  struct Case {
    const char* line;
    const char* re;
    bool negate, dirOnly;
  } cases[] = {
      {"*.log", R"(^(?:.*/)?[^/]*\.log$)", false, false},
      {"/build", "^build$", false, false},
      {"docs/**/*.md", R"(^docs/.*[^/]*\.md$)", false, false},
      {"**/.aws/credentials", R"(^.*\.aws/credentials$)", false, false},
      {"node_modules/", "^(?:.*/)?node_modules$", false, true},
      {"!a/b/", "^a/b$", true, true},
  };
  for (const auto& c : cases) {
    auto r = compilePattern(c.line, false);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->re, c.re) << c.line;
    EXPECT_EQ(r->negate, c.negate) << c.line;
    EXPECT_EQ(r->dirOnly, c.dirOnly) << c.line;
  }
  EXPECT_EQ(compilePattern("*.log", true)->re, R"((?i)^(?:.*/)?[^/]*\.log$)");
  EXPECT_FALSE(compilePattern("", false));
  EXPECT_FALSE(compilePattern("  \t\r\n", false));
  EXPECT_FALSE(compilePattern("# comment", false));
}

TEST(Matcher, BlankLinesAndCommentsYieldNoRules) {
  auto m = Compile({"", "# x", "*.o", "   "});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rules().size(), 1u);
}

TEST(Matcher, EngineRejectionIsAnError) {
  // Invalid UTF-8 in a pattern is beyond what the engine accepts.
  auto m = Compile({"*.o", "bad\xFF"});
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().message().empty());
}

TEST(Matcher, DefaultIgnores) {
  auto m = Compile(DefaultIgnores);
  ASSERT_TRUE(m);
  EXPECT_EQ(DefaultIgnores.size(), 9u);
  EXPECT_TRUE(m->Match("web/node_modules/x/index.js", false));
  EXPECT_TRUE(m->Match(".git", true));
  EXPECT_TRUE(m->Match("a/.DS_Store", false));
  EXPECT_FALSE(m->Match("dist", false));
  EXPECT_FALSE(m->Match("src/main.rs", false));
}

TEST(Matcher, ManyRulesLastMatchWins) {
  Lines lines;
  for (int i = 0; i < 300; ++i) lines.push_back("f" + std::to_string(i) + "*.txt");
  lines.push_back("!f1.txt");
  auto m = Compile(lines);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Match("d/f299x.txt", false));
  EXPECT_TRUE(m->Match("d/f10.txt", false));
  EXPECT_FALSE(m->Match("d/f1.txt", false));
  EXPECT_FALSE(m->Match("d/g1.txt", false));
}

class LoadIgnore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ignore_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    std::ofstream(dir_ / ".varnixignore", std::ios::binary) << content;
  }
  std::filesystem::path dir_;
};

TEST_F(LoadIgnore, MissingFileGivesOnlyExtraPatterns) {
  auto m = LoadIgnoreWith(dir_, {"*.o"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->rules().size(), 1u);
  EXPECT_TRUE(m->Match("x.o", false));
}

TEST_F(LoadIgnore, CRLFAndLFGiveTheSameRules) {
  write("*.log\r\n!keep.log\r\nbuild/\r\n");
  auto crlf = LoadIgnoreWith(dir_, {});
  write("*.log\n!keep.log\nbuild/\n");
  auto lf = LoadIgnoreWith(dir_, {});
  ASSERT_TRUE(crlf && lf);
  ASSERT_EQ(crlf->rules().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(crlf->rules()[i].re, lf->rules()[i].re);
    EXPECT_EQ(crlf->rules()[i].negate, lf->rules()[i].negate);
    EXPECT_EQ(crlf->rules()[i].dirOnly, lf->rules()[i].dirOnly);
  }
}

TEST_F(LoadIgnore, FileLinesComeBeforeExtraPatterns) {
  // A negation in the file cannot override a later device-local exclude.
  write("!keep.tmp\n");
  auto m = LoadIgnoreWith(dir_, {"*.tmp"});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Match("keep.tmp", false));
  write("*.tmp\n");
  m = LoadIgnoreWith(dir_, {"!keep.tmp"});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Match("keep.tmp", false));
  EXPECT_TRUE(m->Match("other.tmp", false));
}

TEST_F(LoadIgnore, ReadErrorIsReturned) {
  std::filesystem::create_directory(dir_ / ".varnixignore");
  auto m = LoadIgnoreWith(dir_, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find(".varnixignore"), std::string::npos) << m.error().message();
}

}  // namespace
}  // namespace varnix::ignore
