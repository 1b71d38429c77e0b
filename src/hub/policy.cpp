/*
 * Turns the facts a store returns into yes-or-no answers: accessOf builds an Access from a
 * principal's grants on a share, may, mayInvite and mayGrant compare its role against fixed
 * thresholds, and mayRedeem checks a token's state, failing with NotExist and a reason.
 */
#include "hub/policy.hpp"

#include <string>

namespace varnix::hub::policy {
namespace {

Error notExist(std::string message) { return Error(std::move(message), ErrorKind::NotExist); }

}  // namespace

Role leastRole(Action what) {
  switch (what) {
    case Action::Read: return Role::Viewer;
    case Action::Push: return Role::Editor;
    case Action::Administer: return Role::Admin;
  }
  // Reached only for an Action value the switch does not name, which then needs Owner.
  return Role::Owner;
}

bool may(const Access& a, Action what) { return a.role >= leastRole(what); }

bool mayInvite(const Access& a) { return a.role >= Role::Admin || a.canReshare; }

// Nobody grants more than they hold.
bool mayGrant(const Access& a, Role role) { return role <= a.role; }

Access accessOf(bool legacyShare, Role memberRole, bool memberReshare) {
  Access a;
  a.legacy = legacyShare;
  a.role = legacyShare ? Role::Owner : memberRole;
  a.canReshare = legacyShare || memberReshare;
  return a;
}

Result<void> mayRedeem(const TokenState& t, std::int64_t now) {
  // Sign-in links and sessions enrol nothing.
  if (t.kind != "join" && t.kind != "invite") return fail(notExist("unknown token"));
  if (t.used) return fail(notExist("token already used"));
  if (t.revoked) return fail(notExist("token revoked"));
  // A token whose expiry equals now is already expired.
  if (t.expiresAt <= now) return fail(notExist("token expired"));
  return {};
}

}  // namespace varnix::hub::policy
