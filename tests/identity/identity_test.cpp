#include <filesystem>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "common/files.hpp"
#include "identity/identity.hpp"

namespace varnix::identity {
namespace {

using testsupport::modeOf;
using testsupport::TempDir;

TEST(Identity, LoadOrCreateWritesKeyFilesOnceAndReusesThem) {
  TempDir t;
  std::string dir = t / "cfg/varnix";
  auto first = LoadOrCreate(dir);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Public.size(), 32u);
  ASSERT_EQ(first->Private.size(), 64u);
  EXPECT_TRUE(std::equal(first->Public.begin(), first->Public.end(), first->Private.begin() + 32));
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/device.key"), 0600);
  EXPECT_EQ(modeOf(dir + "/device.key.pub"), 0644);

  std::string key = *readFile(dir + "/device.key");
  std::string pub = *readFile(dir + "/device.key.pub");
  EXPECT_EQ(key, encodePEM(kPrivateLabel, first->Private));
  EXPECT_EQ(pub, encodePEM(kPublicLabel, first->Public));
  EXPECT_TRUE(key.starts_with("-----BEGIN VARNIX PRIVATE KEY-----\n")) << key;
  EXPECT_TRUE(key.ends_with("\n-----END VARNIX PRIVATE KEY-----\n")) << key;
  EXPECT_TRUE(pub.starts_with("-----BEGIN VARNIX PUBLIC KEY-----\n")) << pub;

  // The seed half really is the private key of the public half.
  auto sig = Sign(first->Private, "challenge");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Verify(first->Public, "challenge", *sig));
  EXPECT_FALSE(Verify(first->Public, "challengE", *sig));

  auto second = LoadOrCreate(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Private, first->Private);
  EXPECT_EQ(*readFile(dir + "/device.key"), key);

  // device.key.pub is for people: without it nothing changes.
  std::filesystem::remove(dir + "/device.key.pub");
  auto third = LoadOrCreate(dir);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Public, first->Public);
  EXPECT_FALSE(std::filesystem::exists(dir + "/device.key.pub"));

  auto other = Generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->Private, first->Private);
}

TEST(Identity, DamagedKeysFailAndAreNeverRewritten) {
  TempDir t;
  std::string dir = t.path();
  Bytes b32(32, 7), b64(64, 9);
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {encodePEM("PRIVATE KEY", b64), "identity: bad private key PEM in " + dir},
      {encodePEM(kPrivateLabel, b32), "identity: private key wrong size 32"},
      {"not a pem file\n", "identity: bad private key PEM in " + dir},
      {"", "identity: bad private key PEM in " + dir},
      {"leading text\n" + encodePEM(kPublicLabel, b32) + encodePEM(kPrivateLabel, b64),
       "identity: bad private key PEM in " + dir},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFileAtomic(dir + "/device.key", c.content, 0600));
    auto loaded = Load(dir);
    ASSERT_FALSE(loaded) << c.content;
    EXPECT_EQ(loaded.error().message(), c.want);
    auto created = LoadOrCreate(dir);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.want);
    EXPECT_EQ(*readFile(dir + "/device.key"), c.content);
  }
  // Text before the first block is skipped.
  ASSERT_TRUE(writeFileAtomic(dir + "/device.key", "# my key\n" + encodePEM(kPrivateLabel, b64), 0600));
  auto ok = Load(dir);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Public, Bytes(32, 9));
}

TEST(Identity, MissingKeyGivesTheFileSystemError) {
  TempDir t;
  auto r = Load(t.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::NotExist));
  EXPECT_EQ(r.error().message(), "open " + t.path().string() + "/device.key: no such file or directory");
}

TEST(Identity, SaveStopsAtTheFirstFailure) {
  TempDir t;
  // device.key is a directory that cannot be replaced: nothing else is written.
  ASSERT_TRUE(mkdirAll(t / "device.key/x", 0700));
  Identity id{Bytes(32, 1), Bytes(64, 1)};
  EXPECT_FALSE(Save(id, t.path()));
  EXPECT_FALSE(std::filesystem::exists(t / "device.key.pub"));
}

TEST(Identity, Fingerprint) {
  // SHA-256 of 32 zero bytes is 66687aadf862bd776c8fc18b8e9f8e20...
  EXPECT_EQ(FingerprintOf(Bytes(32, 0)), "66687aadf862bd77");
  Identity id{Bytes(32, 0), Bytes(64, 0)};
  EXPECT_EQ(Fingerprint(id), "66687aadf862bd77");
}

}  // namespace
}  // namespace varnix::identity
