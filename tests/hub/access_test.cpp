// Roles, invites, members, publishing and the event stream on a real hub.
#include <array>
#include <functional>

#include "helpers.hpp"

namespace varnix::hubtest {
namespace {

// Adds invite and member helpers on top of StoreFixture; each test here runs once for every store,
// as the instantiations at the end of the file set up.
class Access : public StoreFixture {
 protected:
  // Invites principal with role on share as inviter; the token.
  std::string invite(const Device& inviter, const std::string& share, const std::string& principal,
                     const std::string& role, bool reshare = false, long want = 200) {
    // Reshare lets the invitee invite others in turn; it defaults to false.
    proto::InviteRequest req{share, principal, role, reshare};
    // The inviter's bearer decides whether the hub accepts, so the expected status follows the
    // inviter's role, not the invited principal's.
    auto r = call("POST", "/v1/invite", proto::encode(req), inviter.bearer);
    // A wrong status is a non-fatal failure: the helper still returns, so a loop over cases
    // reports every mismatch instead of stopping at the first.
    EXPECT_EQ(r.status, want) << principal << " as " << role << ": " << r.body;
    auto t = proto::decodeAs<proto::InviteResponse>(r.body);
    // When the body is not an invite response, as on a refusal, the token is empty; callers
    // expecting a refusal ignore it.
    return t ? t->token : "";
  }
  // Invites and redeems in one step and returns the device the redeemed invite enrols; meant only
  // for invites expected to succeed, since a refused invite leaves an empty token to redeem.
  Device member(const Device& owner, const std::string& share, const std::string& principal,
                const std::string& role, bool reshare = false) {
    return redeem(invite(owner, share, principal, role, reshare));
  }
};

// Each person is checked on reading (head, log, members, event stream), on writing (push, publish)
// and on inviting, and is expected to get 200 where the row allows it and 403 otherwise.
TEST_P(Access, RoleTable) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  // A first snapshot makes the head non-empty, so every writer below pushes against a real parent.
  std::string m0 = putManifest(owner, {}, "zero");
  ASSERT_FALSE(push(owner, "s", "", m0).conflict);

  // What each role should allow; the outsider is enrolled but never invited, so every request of
  // theirs is refused.
  struct Who {
    const char* name;
    Device dev;
    bool read, write, invite;
  } people[] = {
      {"owner", owner, true, true, true},
      {"admin", member(owner, "s", "adam", "admin"), true, true, true},
      {"editor", member(owner, "s", "edith", "editor"), true, true, false},
      {"viewer", member(owner, "s", "vic", "viewer"), true, false, false},
      {"outsider", enrol("olaf"), false, false, false},
  };
  // Tracks the share's current head so that each writer pushes on top of the previous writer's
  // snapshot.
  std::string head = m0;
  for (auto& p : people) {
    // Maps a permission to the status the hub should answer: 200 when allowed, 403 when refused.
    auto code = [&](bool allowed) { return allowed ? 200L : 403L; };
    EXPECT_EQ(call("GET", "/v1/head?share=s", "", p.dev.bearer).status, code(p.read)) << p.name;
    EXPECT_EQ(call("GET", "/v1/log?share=s", "", p.dev.bearer).status, code(p.read)) << p.name;
    EXPECT_EQ(call("GET", "/v1/members?share=s", "", p.dev.bearer).status, code(p.read)) << p.name;
    {
      // The reader lives only in this block, so its stream is closed before the next request is
      // made.
      EventReader ev(hub->url() + "/v1/events?share=s", p.dev.bearer);
      EXPECT_EQ(ev.waitOpen(), code(p.read)) << p.name;
    }
    std::string m = putManifest(p.dev, {}, p.name);
    // Where write is false the push is expected to get 403 and the head is left alone.
    auto r = push(p.dev, "s", head, m, code(p.write));
    if (p.write) {
      EXPECT_FALSE(r.conflict) << p.name;
      // Only an accepted push moves the head; without this the next writer's parent would be stale
      // and its push would conflict.
      head = m;
    }
    // Publishing a share that already exists counts as a write: owner, admin and editor get 200,
    // the others 403.
    EXPECT_EQ(call("POST", "/v1/publish", R"({"share":"s"})", p.dev.bearer).status, code(p.write)) << p.name;
    // The helper checks the status itself; with reshare false, only owner and admin may invite.
    invite(p.dev, "s", "newcomer", "viewer", false, code(p.invite));
  }
  // An unknown share answers 404 rather than 403, even to its caller who owns other shares.
  EXPECT_EQ(call("GET", "/v1/head?share=missing", "", owner.bearer).status, 404);
}

// An inviter may grant only roles up to its own; an editor with reshare may invite editors but not
// admins, and a plain viewer may not invite at all.
TEST_P(Access, InviteGrantsAtMostOwnRole) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device admin = member(owner, "s", "adam", "admin");
  Device resharer = member(owner, "s", "rita", "editor", true);
  Device viewer = member(owner, "s", "vic", "viewer");
  struct Case {
    const char* who;
    const Device* dev;
    const char* role;
    long status;
  } cases[] = {
      {"owner grants owner", &owner, "owner", 200},   {"admin grants admin", &admin, "admin", 200},
      {"admin grants owner", &admin, "owner", 403},   {"resharer grants editor", &resharer, "editor", 200},
      {"resharer grants admin", &resharer, "admin", 403}, {"viewer grants viewer", &viewer, "viewer", 403},
      {"unknown role", &owner, "superuser", 400},
  };
  // Every case invites the same principal p, so repeated invites of one principal must each be
  // accepted where allowed.
  for (const auto& c : cases) invite(*c.dev, "s", "p", c.role, false, c.status);
  // A malformed share name is 400, a well-formed unknown share 404, and an empty principal 400.
  invite(owner, "bad/name", "p", "viewer", false, 400);
  invite(owner, "nope", "p", "viewer", false, 404);
  invite(owner, "s", "", "viewer", false, 400);
}

// Asked for by an editor, so reading the member list does not need owner rights.
TEST_P(Access, MembersListsRolesAndReshare) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device ed = member(owner, "s", "edith", "editor", true);
  member(owner, "s", "vic", "viewer");
  auto r = call("GET", "/v1/members?share=s", "", ed.bearer);
  ASSERT_EQ(r.status, 200);
  // The exact body fixes the order: owner first, then edith and vic in the order invited;
  // can_reshare is omitted for vic, who has none.
  EXPECT_EQ(r.body,
            R"({"legacy":false,"members":[{"principal":"olivia","role":"owner","can_reshare":true},)"
            R"({"principal":"edith","role":"editor","can_reshare":true},{"principal":"vic","role":"viewer"}]})");
}

TEST_P(Access, RevokeMakesAnInviteUnusable) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device viewer = member(owner, "s", "vic", "viewer");
  std::string t1 = invite(owner, "s", "p1", "editor");
  // Someone who may not invite may not revoke either.
  EXPECT_EQ(call("POST", "/v1/invite/revoke", R"({"token":")" + t1 + "\"}", viewer.bearer).status, 403);
  // Once revoked, the token cannot be redeemed: joining with it answers 404.
  EXPECT_EQ(call("POST", "/v1/invite/revoke", R"({"token":")" + t1 + "\"}", owner.bearer).status, 200);
  EXPECT_EQ(call("POST", "/v1/join", joinBody(t1, newKey())).status, 404);

  std::string t2 = invite(owner, "s", "p2", "viewer");
  redeem(t2);
  // A redeemed invite is spent, so revoking it finds nothing: 404, the same as for a token the hub
  // never issued.
  EXPECT_EQ(call("POST", "/v1/invite/revoke", R"({"token":")" + t2 + "\"}", owner.bearer).status, 404);
  EXPECT_EQ(call("POST", "/v1/invite/revoke", R"({"token":"unknown"})", owner.bearer).status, 404);
  // A join token is no invite.
  auto jt = hub->token();
  ASSERT_TRUE(jt);
  // The revoke endpoint looks only among invites, so a hub join token is unknown to it.
  EXPECT_EQ(call("POST", "/v1/invite/revoke", R"({"token":")" + *jt + "\"}", owner.bearer).status, 404);
}

// Access belongs to the principal, not to the device that redeemed the invite.
TEST_P(Access, InvitedPrincipalKeepsAccessOnEveryDevice) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device first = member(owner, "s", "edith", "editor");
  Device second = enrol("edith");  // another device of the same principal
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", second.bearer).status, 200);
  Device own = enrol();  // its own principal
  // That principal holds no grant on s, so it is refused with 403.
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", own.bearer).status, 403);
  (void)first;
}

// Publishing a new name creates the share with the caller as its one member, as owner.
TEST_P(Access, PublishCreatesOwnedShare) {
  Device a = enrol();
  auto r = call("POST", "/v1/publish", R"({"share":"fresh"})", a.bearer);
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
  auto m = proto::decodeAs<proto::MembersResponse>(call("GET", "/v1/members?share=fresh", "", a.bearer).body);
  ASSERT_TRUE(m && m->members);
  ASSERT_EQ(m->members->size(), 1u);
  // The principal equals the device id here, since enrol was given no principal name.
  EXPECT_EQ((*m->members)[0].principal, a.id);
  EXPECT_EQ((*m->members)[0].role, "owner");
  // An empty name, a leading dot, a slash, a space and a malformed body are each refused with 400.
  for (const char* bad : {R"({"share":""})", R"({"share":".x"})", R"({"share":"a/b"})", R"({"share":"a b"})", "{"})
    EXPECT_EQ(call("POST", "/v1/publish", bad, a.bearer).status, 400) << bad;
  // Names may be up to 128 characters: 129 is refused, while exactly 128 is accepted with any 2xx.
  EXPECT_EQ(call("POST", "/v1/publish", R"({"share":")" + std::string(129, 'x') + "\"}", a.bearer).status, 400);
  EXPECT_EQ(call("POST", "/v1/publish", R"({"share":")" + std::string(128, 'x') + "\"}", a.bearer).status / 100, 2);
}

TEST_P(Access, LegacyShareOpenToEveryDevice) {
  ASSERT_TRUE(hub->createLegacyShare("team"));
  // A second creation of the same legacy share reports failure.
  EXPECT_FALSE(hub->createLegacyShare("team")) << "created twice";
  // Neither device was invited to team.
  Device a = enrol(), b = enrol("bob");
  auto m = call("GET", "/v1/members?share=team", "", b.bearer);
  ASSERT_EQ(m.status, 200);
  auto mr = proto::decodeAs<proto::MembersResponse>(m.body);
  ASSERT_TRUE(mr);
  // A legacy share says so in its member list, and any enrolled device may read it and push to it.
  EXPECT_TRUE(mr->legacy);
  std::string mf = putManifest(a, {}, "x");
  EXPECT_FALSE(push(a, "team", "", mf).conflict);
  EXPECT_EQ(call("GET", "/v1/head?share=team", "", b.bearer).body, R"({"head":")" + mf + "\"}");
  // On a legacy share even an owner invite from an uninvited device is accepted, unlike the role
  // limits on a share with members.
  invite(b, "team", "carol", "owner", false, 200);
}

// The hub keeps grants in memory; a change must count from the very next
// request, whether the serving hub made it (a redeemed invite) or an
// administrative command beside it did.
TEST_P(Access, GrantChangesCountFromTheNextRequest) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device gina = member(owner, "s", "gina", "editor");
  Device vic = member(owner, "s", "vic", "viewer");
  Device edith = member(owner, "s", "edith", "editor");
  Device rita = member(owner, "s", "rita", "viewer");
  // Expected statuses before and after each change, for reading the head, publishing (a write) and
  // uploading a blob.
  struct Case {
    const char* name;
    const Device* dev;
    std::function<void()> change;
    long readBefore, writeBefore, uploadBefore;
    long readAfter, writeAfter, uploadAfter;
  } cases[] = {
      {"device revoked", &gina, [&] { ASSERT_TRUE(admin({"device", "revoke", gina.id})); },  //
       200, 200, 200, 401, 401, 401},
      {"member removed", &vic, [&] { ASSERT_TRUE(admin({"member", "remove", "s", "vic"})); },  //
       200, 403, 200, 403, 403, 200},
      {"role lowered", &edith, [&] { ASSERT_TRUE(admin({"member", "role", "s", "edith", "viewer"})); },  //
       200, 200, 200, 200, 403, 200},
      {"role raised by an invite", &rita, [&] { redeem(invite(owner, "s", "rita", "editor")); },  //
       200, 403, 200, 200, 200, 200},
  };
  // Counts upload calls, so each upload is of bytes never sent before.
  int n = 0;
  // Every answer of the 2xx class counts as 200: uploads answer 201 or 200.
  auto status = [&](const Device& d) {
    auto norm = [](long s) { return s / 100 == 2 ? 200L : s; };
    // Fresh bytes per call keep the upload from being one the device already stored.
    std::string blob = "upload " + std::to_string(n++);
    // The array order is read, write, upload, matching the Case fields.
    return std::array<long, 3>{
        norm(call("GET", "/v1/head?share=s", "", d.bearer).status),
        norm(call("POST", "/v1/publish", R"({"share":"s"})", d.bearer).status),
        norm(call("PUT", "/v1/blob/" + hashOf(blob), blob, d.bearer).status)};
  };
  // Cases run in order and each change stays in place; each touches a different device or member,
  // so no change alters another row's expectations.
  for (const auto& c : cases) {
    // Twice, so that the second answer comes from whatever the hub cached.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(status(*c.dev), (std::array<long, 3>{c.readBefore, c.writeBefore, c.uploadBefore})) << c.name;
    // The change must show on the very next request, with no wait in between; a revoked device
    // gets 401 on all three, while a removed member can still upload, since uploads name no share.
    c.change();
    EXPECT_EQ(status(*c.dev), (std::array<long, 3>{c.readAfter, c.writeAfter, c.uploadAfter})) << c.name;
  }
  // The owner was never touched.
  EXPECT_EQ(status(owner), (std::array<long, 3>{200, 200, 200}));
  // Each admin command reports failure on a target it cannot act on: a device already revoked, a
  // principal who is no member, an unknown role.
  EXPECT_FALSE(admin({"device", "revoke", gina.id})) << "revoked twice";
  EXPECT_FALSE(admin({"member", "remove", "s", "nobody"}));
  EXPECT_FALSE(admin({"member", "role", "s", "edith", "superuser"}));
}

// Reuses the Access helpers for the event stream tests.
class Events : public Access {};

// Events reach only streams whose bearer may read the share, and a share filter narrows them
// further.
TEST_P(Events, DeliveredOnlyToReadersAndByFilter) {
  Device owner = enrol("olivia");
  publish(owner, "s1");
  publish(owner, "s2");
  Device viewer = member(owner, "s1", "vic", "viewer");
  Device outsider = enrol("olaf");

  EventReader all(hub->url() + "/v1/events", owner.bearer);
  EventReader only2(hub->url() + "/v1/events?share=s2", owner.bearer);
  EventReader vic(hub->url() + "/v1/events", viewer.bearer);
  EventReader olaf(hub->url() + "/v1/events", outsider.bearer);
  // Every reader is open before any push, so no event can be missed.
  for (auto* r : {&all, &only2, &vic, &olaf}) ASSERT_EQ(r->waitOpen(), 200);

  std::string m1 = putManifest(owner, {}, "one");
  std::string m2 = putManifest(owner, {}, "two");
  ASSERT_FALSE(push(owner, "s1", "", m1).conflict);
  ASSERT_FALSE(push(owner, "s1", "", m1).conflict);  // no change: no event
  ASSERT_FALSE(push(owner, "s2", "", m2).conflict);

  // Each event is one line of JSON naming the share and its new snapshot.
  std::string e1 = R"({"share":"s1","snapshot":")" + m1 + "\"}";
  std::string e2 = R"({"share":"s2","snapshot":")" + m2 + "\"}";
  // Events arrive in push order.
  EXPECT_EQ(all.waitLines(2), (std::vector<std::string>{e1, e2}));
  EXPECT_EQ(only2.waitLines(1), (std::vector<std::string>{e2}));
  // vic reads s1 only; the s2 event never reaches vic, and olaf gets nothing.
  // The s2 push came last, so once `all` saw it every delivery is queued.
  EXPECT_EQ(vic.waitLines(1), (std::vector<std::string>{e1}));
  // A later push to s1 shows that vic's stream still delivers after the s2 event passed it by.
  ASSERT_FALSE(push(owner, "s1", m1, m2).conflict);
  std::string e3 = R"({"share":"s1","snapshot":")" + m2 + "\"}";
  EXPECT_EQ(vic.waitLines(2), (std::vector<std::string>{e1, e3}));
  // all then holds three events: two on s1 and one on s2.
  EXPECT_EQ(all.waitLines(3).size(), 3u);
  // lines() reads only what has arrived so far, without waiting.
  EXPECT_TRUE(olaf.lines().empty());
  EXPECT_EQ(only2.lines().size(), 1u);
}

// Opening a stream is refused like any other read: unknown share 404, no access 403, malformed
// name 400.
TEST_P(Events, RefusalsAndMetrics) {
  Device owner = enrol("olivia");
  publish(owner, "s");
  Device outsider = enrol();
  {
    EventReader r(hub->url() + "/v1/events?share=nope", owner.bearer);
    EXPECT_EQ(r.waitOpen(), 404);
  }
  {
    EventReader r(hub->url() + "/v1/events?share=s", outsider.bearer);
    EXPECT_EQ(r.waitOpen(), 403);
  }
  {
    // %2F decodes to a slash, so the name is malformed rather than unknown.
    EventReader r(hub->url() + "/v1/events?share=bad%2Fname", owner.bearer);
    EXPECT_EQ(r.waitOpen(), 400);
  }
  // The refused readers above were closed with their blocks, so the gauge counts just this stream.
  EventReader open(hub->url() + "/v1/events?share=s", owner.bearer);
  ASSERT_EQ(open.waitOpen(), 200);
  // The metrics endpoint is called with its own token, not a device bearer.
  EXPECT_NE(call("GET", "/metrics", "", hub->metricsToken()).body.find("varnix_hub_event_streams 1\n"),
            std::string::npos);
}

// Stopping the hub ends an open stream instead of leaving its reader hanging.
TEST_P(Events, StreamEndsCleanlyWhenHubStops) {
  Device owner = enrol();
  EventReader r(hub->url() + "/v1/events", owner.bearer);
  ASSERT_EQ(r.waitOpen(), 200);
  ASSERT_TRUE(hub->stop());
  // Waits up to ten seconds for far more lines than will come, so the reader is still waiting when
  // the stream ends.
  r.waitLines(1000, std::chrono::seconds(10));
  EXPECT_TRUE(r.ended());
}

// Runs the web sign-in tests on every store, with only StoreFixture's helpers.
class WebSignIn : public StoreFixture {};

// On either store: a sign-in link opens one session for its principal, is
// good once, never enrols a device, and the session ends with the
// principal's last device.
TEST_P(WebSignIn, ALinkOpensOneSessionThatEndsWithThePrincipalsDevices) {
  Device alice = enrol("alice");
  publish(alice, "proj");
  // Asks the hub for a sign-in link and cuts the token out of the body, from after
  // "/web/signin?t=" up to the next double quote.
  auto newLink = [&] {
    auto r = call("POST", "/v1/web/link", "", alice.bearer);
    EXPECT_EQ(r.status, 200) << r.body;
    constexpr std::string_view at = "/web/signin?t=";
    auto from = r.body.find(at) + at.size();
    return r.body.substr(from, r.body.find('"', from) - from);
  };
  auto signIn = [&](const std::string& t) {
    // The token goes as a URL-encoded form field, with no bearer.
    return call("POST", "/web/signin", "t=" + t, "", {"Content-Type: application/x-www-form-urlencoded"});
  };
  // Enrolment takes a link for no token at all, and leaves it good.
  std::string t = newLink();
  // Compared with a made-up token of the same length, so the link gets whatever answer an unknown
  // token gets.
  EXPECT_EQ(call("POST", "/v1/join", joinBody(t, newKey())).status,
            call("POST", "/v1/join", joinBody(std::string(t.size(), 'b'), newKey())).status);
  auto first = signIn(t);
  // A successful sign-in answers 303 and sets the session cookie.
  ASSERT_EQ(first.status, 303) << first.body;
  // Keeps only name=value from Set-Cookie, dropping the attributes after the first semicolon, to
  // send back in a Cookie header.
  std::string cookie = first.headers["set-cookie"].substr(0, first.headers["set-cookie"].find(';'));
  ASSERT_TRUE(cookie.starts_with("varnix_session=")) << cookie;
  // Session requests carry only the cookie, no bearer.
  auto shares = [&] { return call("GET", "/web/api/shares", "", "", {"Cookie: " + cookie}); };
  auto seen = shares();
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_NE(seen.body.find("\"proj\""), std::string::npos) << seen.body;

  // The first sign-in spent the link, though the join above did not.
  EXPECT_EQ(signIn(t).status, 403) << "a link is good once";
  // An unknown session id answers 401.
  EXPECT_EQ(call("GET", "/web/api/shares", "", "", {"Cookie: varnix_session=" + std::string(64, 'a')}).status, 401);

  // alice has one device, so revoking it removes the principal's last device and the session then
  // answers 401.
  ASSERT_TRUE(admin({"device", "revoke", alice.id}));
  EXPECT_EQ(shares().status, 401);
}

}  // namespace
// Each suite runs once for every store that everyStore yields, named by storeName.
INSTANTIATE_TEST_SUITE_P(Stores, Access, everyStore(), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, Events, everyStore(), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, WebSignIn, everyStore(), storeName);

}  // namespace varnix::hubtest
