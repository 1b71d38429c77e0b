/*
 * Checks the guard that decides whether a path is blocked: the built-in patterns, extra patterns
 * that add to them or, with a leading !, exempt paths from them, and loadGuard, which reads extra
 * patterns from a settings file in a directory. A missing or unparsable file still yields the
 * built-in guard, and a bad extra pattern makes construction fail.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "secret/secret.hpp"

namespace varnix::secret {
namespace {

// Matching ignores case and applies at any depth, and a directory named secrets blocks all that
// lies under it.
const char* const kBlocked[] = {
    ".env", "app/.env", ".env.local", "prod.env", ".envrc", "cert.pem", "tls/server.key", "store.p12",
    "store.pfx", "vault.kdbx", "putty.ppk", "id_rsa", "id_rsa.pub", "home/id_ed25519_work", "secrets",
    "config/secrets/db.yaml", ".aws/credentials", "home/.aws/credentials", ".ssh/id_ecdsa", "u/.ssh/id_x",
    ".env.example.local", "x.aws/credentials", ".ENV", "Server.PEM", "Secrets/x", "a/b/SECRETS/c/d.txt",
};
// Near misses that must pass: .env.example itself, names that merely contain a pattern word, and
// aws/credentials without the leading dot.
const char* const kAllowed[] = {
    ".env.example", "docs/.env.example", "environment.txt", "key.txt", "monkey", "aws/credentials",
    "src/main.go", "secretsfile", "envrc", "README.md",
};

TEST(Guard, BuiltinList) {
  // Pins the built-in list at 18 patterns, so adding or dropping one must update this test.
  ASSERT_EQ(builtinPatterns.size(), 18u);
  // A default Guard and one built by New with no extras must give the same answers.
  for (const Guard& g : {Guard(), *New({})}) {
    for (const char* p : kBlocked) EXPECT_TRUE(g.Blocked(p)) << p;
    for (const char* p : kAllowed) EXPECT_FALSE(g.Blocked(p)) << p;
  }
}

TEST(Guard, ExtraPatterns) {
  struct Case {
    std::vector<std::string> extra;
    const char* path;
    bool want;
  } cases[] = {
      {{"!*.pem"}, "cert.pem", false},
      {{"!*.pem"}, "deep/dir/cert.PEM", false},
      {{"!*.pem"}, "tls/server.key", true},
      {{"*.sqlite"}, "db.SQLITE", true},
      {{"*.sqlite"}, "data/app.sqlite", true},
      {{"*.sqlite"}, "app.db", false},
      {{"*.sqlite"}, ".env", true},
  };
  // ! exempts matching paths case-insensitively at any depth but leaves the other built-ins in
  // force; a plain extra adds to the built-ins.
  for (const auto& c : cases) {
    auto g = New(c.extra);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->Blocked(c.path), c.want) << c.extra[0] << " " << c.path;
  }
}

TEST(Guard, BadExtraPatternFails) {
  // A pattern holding a raw 0xFF byte fails New as a whole, though the first pattern is fine.
  auto g = New({"ok.txt", "bad\xFF"});
  EXPECT_FALSE(g);
}

class LoadGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so no two tests or concurrent
    // runs share a settings file.
    dir_ = std::filesystem::temp_directory_path() / ("secret_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) { std::ofstream(dir_ / "config.toml") << content; }
  std::filesystem::path dir_;
};

TEST_F(LoadGuard, UsesSettingsPatterns) {
  write("[secrets]\nextra_patterns = [\"*.sqlite\", \"!*.pem\"]\n");
  // The extra patterns come from extra_patterns in the [secrets] table of config.toml in the given
  // directory.
  auto g = loadGuard(dir_.string());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->Blocked("db.sqlite"));
  EXPECT_FALSE(g->Blocked("cert.pem"));
  EXPECT_TRUE(g->Blocked(".env"));
}

TEST_F(LoadGuard, MissingOrBrokenSettingsGiveBuiltinGuard) {
  // A missing directory is not an error; the built-in guard is returned.
  auto g = loadGuard((dir_ / "absent").string());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->Blocked("cert.pem"));
  // Unparsable settings also fall back to the built-in guard, with no extra patterns applied.
  write("this is [not toml\n");
  g = loadGuard(dir_.string());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->Blocked("cert.pem"));
  EXPECT_FALSE(g->Blocked("db.sqlite"));
}

}  // namespace
}  // namespace varnix::secret
