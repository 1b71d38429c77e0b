/*
 * Handlers for the share-access commands. Each opens the joined environment with openJoined, makes
 * one call on its hub client and prints the outcome to inv.out. Errors from either step are
 * returned unchanged. charCount lets the member list pad principals by characters, not bytes.
 */
#include <string>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"

namespace varnix::cli {

// The number of characters of s: UTF-8 sequences count once, every byte
// that is not part of a valid sequence counts once.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i]);
    // A lead byte 110xxxxx starts a 2-byte sequence, 1110xxxx a 3-byte one and 11110xxx a 4-byte
    // one. A stray continuation byte or any other byte of 0x80 and above counts alone; for
    // example, C3 A9 counts as one character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len > 1) {
      // A sequence cut off by the end of s, or broken by a non-continuation byte, counts only its
      // lead byte. The bytes after it are then counted on their own.
      if (i + len > s.size()) len = 1;
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
          len = 1;
          break;
        }
    }
    i += len;
  }
  return n;
}

Result<void> runInvite(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  const std::string& share = inv.args[0];
  const std::string& principal = inv.args[1];
  const std::string& role = inv.args[2];
  // The reshare flag is passed as given.
  auto token = env->client->Invite(share, principal, role, inv.flagBool("reshare"));
  if (!token) return fail(token.error());
  // The printed join line uses the hub address from the daemon configuration.
  inv.out << "✉️  invite for " << principal << " as " << role << " on " << share << ":\n  " << *token
          << "\nthey run: varnix join " << env->daemon.Hub << " " << *token << "\n";
  return {};
}

Result<void> runInviteRevoke(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  if (auto r = env->client->RevokeInvite(inv.args[0]); !r) return fail(r.error());
  inv.out << "🗑️  invite revoked — it can no longer be redeemed\n";
  return {};
}

Result<void> runMembers(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  const std::string& share = inv.args[0];
  auto res = env->client->Members(share);
  if (!res) return fail(res.error());
  // A legacy share has no member list, so only the note is printed.
  if (res->legacy) {
    inv.out << share << " is a legacy share — every enrolled device is an implicit owner\n";
    return {};
  }
  // With no members list, nothing is printed.
  if (!res->members) return {};
  for (const auto& m : *res->members) {
    std::string line = m.principal;
    // Pads to 20 characters, then adds one space. For example, "ana" gets 17 spaces plus one,
    // while a principal of 20 or more characters gets just the single space.
    for (std::size_t n = charCount(m.principal); n < 20; ++n) line.push_back(' ');
    line += ' ';
    line += m.role;
    if (m.can_reshare) line += " +s";
    line += '\n';
    inv.out << line;
  }
  return {};
}

Result<void> runOpen(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  auto path = env->client->WebLink();
  if (!path) return fail(path.error());
  std::string hub = env->daemon.Hub;
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  inv.out << hub << *path << "\n";
  return {};
}

}  // namespace varnix::cli
