// Snapshot ids as restore and deploy take them, and what a hub's refusal
// tells the user.
#include <gtest/gtest.h>

#include "cli/hub_hint.hpp"
#include "cli/snapshot_ref.hpp"

namespace varnix::cli {
namespace {

// kA and kB share their first eight hex digits and differ only in the next four. kC starts
// differently.
const std::string kA = "13de97a0bb1e22d002ee67752aa96f9d50c8431639fa941ffd45c827ed91b810";
const std::string kB = "13de97a0ffff22d002ee67752aa96f9d50c8431639fa941ffd45c827ed91b810";
const std::string kC = "516600a97e116c3b001784a76437adb7cead0fb345046c3c0d9d9d7ebe3ce52a";

TEST(SnapshotRef, PrefixesNameOneSnapshotOfTheShare) {
  // Newest first, as the hub lists them; a restore to an earlier state
  // brings its id back.
  std::vector<std::string> history{kC, kB, kA, kC};
  // The history holds kC twice, and that is not ambiguity: any prefix of kC resolves to it. The
  // accepted forms are 8 to 64 hex digits, in any case. The eight digits common to kA and kB name
  // both, listed in history order. Fewer than eight digits, non-hex text, or more than 64 digits
  // are refused as not being a snapshot id. A well-formed prefix that matches nothing points to
  // varnix log.
  struct Case {
    std::string typed, want, err;
  } cases[] = {
      {kC.substr(0, 12), kC, ""},
      {kC.substr(0, 8), kC, ""},
      {"516600A97E11", kC, ""},
      {kA.substr(0, 9), kA, ""},
      {kA, kA, ""},
      {kC.substr(0, 63), kC, ""},
      {"13de97a0", "", "13de97a0 starts 2 snapshots of share \"docs\" (" + kB + ", " + kA + ") — give more of its digits"},
      {"deadbeef", "", "no snapshot of share \"docs\" starts with deadbeef — see: varnix log docs"},
      {"516600a", "",
       "\"516600a\" is not a snapshot of share \"docs\": give a snapshot id from varnix log docs, or its first 8 or "
       "more hex digits"},
      {"head~1", "",
       "\"head~1\" is not a snapshot of share \"docs\": give a snapshot id from varnix log docs, or its first 8 or "
       "more hex digits"},
      {kA + "0", "",
       "\"" + kA + "0\" is not a snapshot of share \"docs\": give a snapshot id from varnix log docs, or its first 8 "
       "or more hex digits"},
  };
  for (const auto& c : cases) {
    auto r = matchSnapshot("docs", c.typed, history);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.typed << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.typed;
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Only a full 64-digit hex id passes, and it comes back in lower case. Prefixes and non-hex text
  // give nullopt.
  EXPECT_EQ(fullSnapshotID(kA), kA);
  EXPECT_EQ(fullSnapshotID("13DE97A0BB1E22D002EE67752AA96F9D50C8431639FA941FFD45C827ED91B810"), kA);
  EXPECT_EQ(fullSnapshotID(kA.substr(0, 12)), std::nullopt);
  EXPECT_EQ(fullSnapshotID(std::string(64, 'g')), std::nullopt);
}

TEST(HubHint, RefusalsInTheUsersTerms) {
  // Builds the error a hub refusal makes: the status is in the text and attached as a code. It is
  // then wrapped in context, so hubHint must find the code through the wrapping.
  auto hub = [](int status, const std::string& text) {
    Error e(fmt::format("varnix: {} (status {})", text, status));
    e.withCode(status);
    return wrapf(e, "look up snapshot abc in share {}", "\"docs\"");  // context keeps the status
  };
  struct Case {
    Error err;
    std::string starts;  // "" for no hint
  } cases[] = {
      {hub(401, "unknown bearer token"), "the hub does not accept this device any more"},
      {hub(403, "ann on docs needs role editor (you have viewer)"), "your role on this share does not allow that"},
      {hub(404, "unknown share docs"), "the hub has no share of that name"},
      {hub(404, "unknown blob " + kA), "the hub holds no snapshot with that id"},
      {hub(404, "unknown token"), "this hub never minted that token"},
      {hub(404, "token expired"), "the join token expired"},
      {hub(404, "not found"), "the server at that address is not a varnix hub"},
      {hub(400, "invalid share name \"a b\""), "a share name starts with a letter or digit"},
      {hub(503, "internal error"), "the hub failed on its side"},
      {hub(409, "something new"), ""},
      {Error("GET \"http://hub:8088/v1/head?share=x\": Couldn't connect to server", ErrorKind::Unavailable),
       "the hub did not answer"},
      {Error("no mount for share \"docs\" — mount it first"), ""},
      {Error("daemon not running", ErrorKind::Unavailable), ""},
  };
  // The hint depends on the status and the message. Each 404 gets a different hint by its text,
  // and an unknown status such as 409 gets none. Of the two Unavailable errors, only the one from
  // a hub request gets a hint, so the kind alone does not decide.
  for (const auto& c : cases) {
    auto h = hubHint(c.err);
    if (c.starts.empty()) {
      EXPECT_EQ(h, std::nullopt) << c.err.message();
    } else {
      ASSERT_TRUE(h) << c.err.message();
      // The hint only has to start with the expected words and may go on after them.
      EXPECT_EQ(h->rfind(c.starts, 0), 0u) << *h;
    }
  }
}

}  // namespace
}  // namespace varnix::cli
