// Who may do what on a share, decided in one place from the facts the
// stores return (a principal's role and right to reshare on a share, a
// token's state). The API, the web pages, the event streams and both
// metadata stores ask here; the stores' queries hold no role of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "hub/store.hpp"

namespace varnix::hub::policy {

enum class Action {
  Read,        // a share's head, history, members, blobs and events
  Push,        // moving its head
  Administer,  // its devices, as the web pages show and revoke them
};

// The least role that may do what: for refusals to name, and for the
// stores' queries that pick in bulk the shares a principal may read.
Role leastRole(Action what);
bool may(const Access& a, Action what);

// Whether a may invite to the share at all (or cancel an invite), and
// whether it may grant role there.
bool mayInvite(const Access& a);
bool mayGrant(const Access& a, Role role);

// A principal's access on a share from its grants there: a legacy share
// (made before shares had members) is everyone's to own.
Access accessOf(bool legacyShare, Role memberRole, bool memberReshare);

// Whether a token may enrol a device: a join or invite token, unused, not
// revoked and not expired at now; NotExist saying which otherwise.
struct TokenState {
  std::string_view kind;
  bool used = false;
  bool revoked = false;
  std::int64_t expiresAt = 0;
};
Result<void> mayRedeem(const TokenState& t, std::int64_t now);

}  // namespace varnix::hub::policy
