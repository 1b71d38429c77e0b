/*
 * Turns a failed hub request into a one-line hint in the user's terms. hubHint looks at the
 * error's status code and message, and printFailure writes the error line followed by the hint
 * when hintsWanted allows it. Any 5xx status gets one generic hint. Status 0 means the hub did not
 * answer, and the cause is read from the transport's wording and the error kind. Every other
 * status is checked against kRules, where a rule applies when its status matches and the message
 * contains its words.
 */
#include "cli/hub_hint.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace varnix::cli {
namespace {

struct Rule {
  int status;              // the hub's status; 0 when it did not answer
  // Empty words match any message, because finding an empty string returns position 0; the 401 and
  // 413 rules therefore catch every message with their status.
  std::string_view words;  // what the hub's message says ("" for any)
  std::string_view hint;
};

// First match wins.
constexpr Rule kRules[] = {
    {401, "", "the hub does not accept this device any more: it was revoked, or this is not the hub it joined "
              "— enrol it again: varnix join <hub> <token>"},
    {403, "needs role", "your role on this share does not allow that; an owner or admin of the share can change "
                        "it (varnix members <share> lists them)"},
    {404, "unknown share ", "the hub has no share of that name — check the name, or create the share: varnix "
                            "publish <localdir> <share>"},
    {404, "unknown blob ", "the hub holds no snapshot with that id — snapshot ids come from varnix log <share>"},
    {404, "unknown token", "this hub never minted that token (a token works only on the hub whose data directory "
                           "minted it) — mint one there: varnix-hub token --data <its data directory>"},
    {404, "token already used", "a join token enrols one device only — mint another: varnix-hub token"},
    {404, "token expired", "the join token expired (they last 24h unless minted with --ttl) — mint another: "
                           "varnix-hub token"},
    {404, "token revoked", "the token was revoked — ask for a new one"},
    {404, "varnix: not found (status", "the server at that address is not a varnix hub of this version — check "
                                       "the hub's address"},
    {400, "invalid share name", "a share name starts with a letter or digit and holds only letters, digits, "
                                "'.', '_' and '-', 128 characters at most"},
    {413, "", "the hub refuses a request this large"},
};

bool hintsWanted(int errFd) {
  // A set value other than "1" or "0", or an empty one, falls through to the terminal test.
  if (const char* v = std::getenv("VARNIX_HINTS"); v && *v) {
    if (std::string_view(v) == "1") return true;
    if (std::string_view(v) == "0") return false;
  }
  // A negative errFd, meaning no descriptor, never counts as a terminal.
  return errFd >= 0 && ::isatty(errFd) == 1;
}

}  // namespace

std::optional<std::string> hubHint(const Error& e) {
  const std::string& msg = e.message();
  int status = e.code();
  // Every 5xx status is handled before the table, so no rule needs a 5xx entry.
  if (status >= 500 && status <= 599)
    return "the hub failed on its side and its own log says why — try again later";
  if (status == 0) {
    // A request to the hub's API that got no answer at all.
    if (msg.find("/v1/") == std::string::npos) return std::nullopt;
    // The certificate checks run before the broader SSL/TLS check because their messages also
    // contain "SSL".
    if (msg.find("SSL certificate problem") != std::string::npos ||
        msg.find("SSL: no alternative certificate subject name") != std::string::npos)
      return "the hub's TLS certificate is not trusted here — set VARNIX_CA_FILE to the PEM file of the "
             "authority that signed it (or of the hub's own certificate)";
    if (msg.find("SSL") != std::string::npos || msg.find("TLS") != std::string::npos)
      return "no TLS connection with the hub — does the hub URL's scheme (http or https) match how "
             "varnix-hub serves?";
    if (e.isKind(ErrorKind::Unavailable))
      return "the hub did not answer: is varnix-hub running at that address, and reachable from here?";
    if (e.isKind(ErrorKind::Timeout)) return "the hub did not answer in time — is it reachable, and not overloaded?";
    return std::nullopt;
  }
  // A status that has no rule whose words appear in the message gives no hint.
  for (const Rule& r : kRules)
    if (r.status == status && msg.find(r.words) != std::string::npos) return std::string(r.hint);
  return std::nullopt;
}

void printFailure(std::ostream& err, int errFd, const Error& e) {
  // The error line is written before hints are considered, so it appears whatever the setting.
  err << "error: " << e.message() << "\n";
  // The error line stays the hub's words; what they mean follows.
  if (hintsWanted(errFd))
    if (auto hint = hubHint(e)) err << "hint: " << *hint << "\n";
  err.flush();
}

}  // namespace varnix::cli
