/*
 * Checks the JSON form of the protocol records: the exact keys and their order, null for an absent
 * list against [] for an empty one, encode and decode round trips, refusal of malformed or wrongly
 * typed input, standard base64, and the byte layout of the join challenge. Expected strings are
 * compared byte for byte, so spacing and member order are part of what is tested.
 */
#include <gtest/gtest.h>

#include "proto/proto.hpp"

namespace varnix::proto {
namespace {

TEST(Proto, EncodesExactKeysAndOrder) {
  struct Case {
    std::string got, want;
  };
  // Pubkey and signature bytes are written as standard base64 text.
  JoinRequest join{"tok", "host", Bytes{0x00, 0x01, 0xfe}, Bytes{0xff}};
  // An empty parent is still written as an empty string, not left out.
  PushRequest push{"web", "", "m1", std::vector<ChunkRef>{{"c1", 5}, {"c2", 7}}};
  // A false can_reshare is left out of the JSON, as bob's entry shows, while a true one is
  // written.
  MembersResponse members{false, std::vector<Member>{{"alice", "owner", true}, {"bob", "viewer", false}}};
  Case cases[] = {
      {encode(join), R"({"token":"tok","name":"host","pubkey":"AAH+","signature":"/w=="})"},
      {encode(JoinResponse{"d1", "b1"}), R"({"device_id":"d1","bearer":"b1"})"},
      {encode(HaveRequest{}), R"({"hashes":null})"},
      {encode(HaveRequest{std::vector<std::string>{}}), R"({"hashes":[]})"},
      {encode(HaveResponse{std::vector<std::string>{"a", "b"}}), R"({"missing":["a","b"]})"},
      {encode(push), R"({"share":"web","parent":"","manifest_hash":"m1","chunks":[{"hash":"c1","size":5},{"hash":"c2","size":7}]})"},
      {encode(PushRequest{"s", "p", "m", std::nullopt}), R"({"share":"s","parent":"p","manifest_hash":"m","chunks":null})"},
      {encode(PushResponse{"s1", "h1", true}), R"({"snapshot":"s1","head":"h1","conflict":true})"},
      {encode(HeadResponse{""}), R"({"head":""})"},
      {encode(LogResponse{std::vector<SnapshotInfo>{{"i", "p", "d", 1700000000}}}),
       R"({"snapshots":[{"id":"i","parent":"p","device":"d","created_at":1700000000}]})"},
      {encode(LogResponse{}), R"({"snapshots":null})"},
      {encode(members),
       R"({"legacy":false,"members":[{"principal":"alice","role":"owner","can_reshare":true},{"principal":"bob","role":"viewer"}]})"},
      {encode(MembersResponse{true, std::nullopt}), R"({"legacy":true,"members":null})"},
      {encode(InviteRequest{"web", "carol", "editor", true}),
       R"({"share":"web","principal":"carol","role":"editor","reshare":true})"},
      {encode(InviteResponse{"t"}), R"({"token":"t"})"},
      {encode(InviteRevokeRequest{"t"}), R"({"token":"t"})"},
      {encode(PublishRequest{"a<b>&"}), R"({"share":"a\u003cb\u003e\u0026"})"},
      {encode(Event{"web", "s9"}), R"({"share":"web","snapshot":"s9"})"},
      {encode(Error{"nope"}), R"({"error":"nope"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Proto, RoundTripsEveryRecord) {
  // 32- and 64-byte values must come back unchanged through base64.
  JoinRequest join{"tok", "h", Bytes(32, 7), Bytes(64, 9)};
  auto j = decodeAs<JoinRequest>(encode(join));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->pubkey, join.pubkey);
  EXPECT_EQ(j->signature, join.signature);
  EXPECT_EQ(j->token, "tok");

  // A size of 2 to the 40th checks that chunk sizes past 32 bits survive.
  PushRequest push{"web", "p", "m", std::vector<ChunkRef>{{"c", 1LL << 40}}};
  auto p = decodeAs<PushRequest>(encode(push));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->chunks, push.chunks);

  // legacy true and a false can_reshare, which encode drops, both come back as given.
  MembersResponse m{true, std::vector<Member>{{"a", "admin", true}, {"b", "viewer", false}}};
  auto mr = decodeAs<MembersResponse>(encode(m));
  ASSERT_TRUE(mr);
  EXPECT_TRUE(mr->legacy);
  EXPECT_EQ(mr->members, m.members);
}

TEST(Proto, NullAndMissingReadAsEmpty) {
  // The unknown member other is ignored, and null leaves the list absent rather than empty.
  auto have = decodeAs<HaveResponse>(R"({"missing":null,"other":[1,2]})");
  ASSERT_TRUE(have);
  EXPECT_FALSE(have->missing.has_value());

  auto have2 = decodeAs<HaveResponse>(R"({"missing":[]})");
  ASSERT_TRUE(have2);
  ASSERT_TRUE(have2->missing.has_value());
  EXPECT_TRUE(have2->missing->empty());

  // A member without can_reshare reads as false.
  auto members = decodeAs<MembersResponse>(R"({"legacy":false,"members":[{"principal":"x","role":"viewer"}]})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->members->size(), 1u);
  EXPECT_FALSE(members->members->at(0).can_reshare);

  // A null head and a missing snapshot and conflict decode to their defaults.
  auto push = decodeAs<PushResponse>(R"({"head":null})");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->snapshot, "");
  EXPECT_FALSE(push->conflict);

  // A top-level null decodes to a record with every field at its default.
  auto top = decodeAs<HeadResponse>("null");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->head, "");
}

TEST(Proto, RefusesMalformedInput) {
  // Empty text, an unclosed object, a non-object, wrong field types and trailing text must all be
  // refused.
  const char* pushCases[] = {
      "",
      "{",
      "[]",
      R"({"head":5})",
      R"({"conflict":"yes"})",
      R"({"snapshot":"a"} trailing)",
  };
  for (const char* c : pushCases) EXPECT_FALSE(decodeAs<PushResponse>(c)) << c;
  // Also refused: a fractional time, the largest unsigned 64-bit value as a size, text that is not
  // base64, a number among hashes and an object where a list belongs.
  EXPECT_FALSE(decodeAs<SnapshotInfo>(R"({"created_at":1.5})"));
  EXPECT_FALSE(decodeAs<ChunkRef>(R"({"size":18446744073709551615})"));
  EXPECT_FALSE(decodeAs<JoinRequest>(R"({"pubkey":"not base64!"})"));
  EXPECT_FALSE(decodeAs<HaveRequest>(R"({"hashes":[1]})"));
  EXPECT_FALSE(decodeAs<LogResponse>(R"({"snapshots":{}})"));
}

TEST(Proto, Base64MatchesStandardAlphabet) {
  struct Case {
    std::string raw, text;
  };
  // Padding follows the leftover bytes: 1 gives two = signs, 2 give one, 3 give none.
  Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                  {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    Bytes raw(c.raw.begin(), c.raw.end());
    EXPECT_EQ(base64Encode(raw), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, raw);
  }
  // Decoding refuses short padding, too much padding, data after padding and characters outside
  // the alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Proto, JoinChallengeLayout) {
  // The label is 12 bytes: 11 printable ASCII bytes and a final zero.
  ASSERT_EQ(JoinChallengeLabel.size(), 12u);
  EXPECT_EQ(JoinChallengeLabel.back(), '\0');
  for (size_t i = 0; i + 1 < JoinChallengeLabel.size(); ++i) {
    EXPECT_GE(JoinChallengeLabel[i], 0x20);
    EXPECT_LT(JoinChallengeLabel[i], 0x7f);
  }
  Bytes pub(32, 0xAB);
  // The challenge is label, token bytes, a zero separator, then the key: for an empty token 12 + 0
  // + 1 + 32 = 45 bytes.
  Bytes c = JoinChallenge("", pub);
  ASSERT_EQ(c.size(), 12u + 1 + 32);
  EXPECT_EQ(c[11], 0);
  EXPECT_EQ(c[12], 0);  // empty token: the label's zero byte, then the separator
  EXPECT_EQ(Bytes(c.begin() + 13, c.end()), pub);

  // With token tk the token fills bytes 12 and 13 and the separator moves to byte 14.
  Bytes t = JoinChallenge("tk", pub);
  EXPECT_EQ(std::string(t.begin() + 12, t.begin() + 14), "tk");
  EXPECT_EQ(t[14], 0);
}

}  // namespace
}  // namespace varnix::proto
