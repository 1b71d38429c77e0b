// gzip as both programs speak it: compression, whole or streaming, and the
// streaming decoder that takes untrusted input.
#include <gtest/gtest.h>

#include "common/gzip.hpp"

namespace varnix {
namespace {

std::string gunzipAll(std::string_view in) {
  Gunzip g;
  std::string out;
  bool tooLarge = false;
  auto r = g.feed(in, out, 1 << 30, tooLarge);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(g.finish());
  return out;
}

TEST(Gzip, RoundTripAndMembers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 17) + "\n";
  std::string gz = gzipBytes(text);
  ASSERT_LT(gz.size(), text.size());
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gunzipAll(gz), text);

  // Fed one byte at a time, and two members back to back.
  Gunzip g;
  std::string out;
  bool tooLarge = false;
  std::string two = gz + gzipBytes("tail");
  for (char c : two) ASSERT_TRUE(g.feed(std::string_view(&c, 1), out, 1 << 30, tooLarge));
  EXPECT_TRUE(g.finish());
  EXPECT_EQ(out, text + "tail");
}

// The streaming encoder makes what gzipBytes makes of the whole, however
// the input is cut, also when a piece makes more than a buffer's worth.
TEST(Gzip, AStreamMakesTheSameBytesAsTheWhole) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "row " + std::to_string(i * 7919 % 1000003) + "\n";
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{100001}, text.size()})
    for (int level : {kGzipFastLevel, kGzipDefaultLevel}) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece << ", level " << level);
      Gzip z(level);
      std::string out;
      for (std::size_t at = 0; at < text.size(); at += piece)
        ASSERT_TRUE(z.feed(std::string_view(text).substr(at, piece), at + piece >= text.size(), out));
      EXPECT_TRUE(out == gzipBytes(text, level)) << out.size() << " bytes";
    }
}

TEST(Gzip, RefusesBadInputAndBoundsOutput) {
  bool tooLarge = false;
  std::string out;
  {
    Gunzip g;
    auto r = g.feed("definitely not gzip", out, 1 << 20, tooLarge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gzip: invalid header");
    // The hub answers 400 to a malformed body by this kind.
    EXPECT_TRUE(r.error().isKind(ErrorKind::Invalid));
  }
  {
    Gunzip g;
    std::string gz = gzipBytes(std::string(100000, 'a'));
    EXPECT_TRUE(g.feed(gz.substr(0, gz.size() - 4), out, 1 << 20, tooLarge));
    EXPECT_FALSE(g.finish());
  }
  {
    Gunzip g;
    out.clear();
    auto r = g.feed(gzipBytes(std::string(100001, 'a')), out, 100000, tooLarge);
    EXPECT_FALSE(r);
    EXPECT_TRUE(tooLarge);
    EXPECT_LE(out.size(), 100000u);
  }
  Gunzip empty;
  EXPECT_FALSE(empty.finish());
}

}  // namespace
}  // namespace varnix
