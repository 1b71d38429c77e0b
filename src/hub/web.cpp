// The hub's web pages: a browser signs in with a single-use link and then
// reads, through a session cookie, what its principal may read through the
// API, under the same access rule (Api::need). The pages themselves are
// static files compiled into the binary (web_assets); every name they show
// arrives as JSON data and is put on the page as text.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "common/json.hpp"
#include "common/names.hpp"
#include "hub/api.hpp"
#include "hub/crypto.hpp"
#include "hub/web_assets.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hub {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kLinkTTL{5 * 60};
constexpr std::chrono::seconds kSessionTTL{12 * 3600};
constexpr std::string_view kCookie = "varnix_session";
// Bounds of one answer: a diff or a directory longer than this is cut, and
// says so.
constexpr std::size_t kMaxListed = 5000;
constexpr std::size_t kMaxLog = 500;

// Scripts and styles come from the hub's own files only; nothing inline,
// nothing framed, no form posts elsewhere.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

void secureHeaders(Response& r) {
  r.headers.emplace_back("Content-Security-Policy", kPolicy);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // Not no-referrer: with it a browser sends "Origin: null" on the pages' own
  // posts, which sameOrigin() refuses.
  r.headers.emplace_back("Referrer-Policy", "same-origin");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Cache-Control", "no-store");
}

Response jsonAnswer(const Json& v) {
  Response r;
  r.body = encodeJSON(v);
  return r;
}

Response html(int status, std::string body) {
  Response r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// A page of the hub's own words: title and text are fixed strings, never
// input.
Response notice(int status, std::string_view title, std::string_view text) {
  return html(status, fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>varnix — {0}</title>"
                                  "</head><body><h1>{0}</h1><p>{1}</p></body></html>\n",
                                  title, text));
}

// The value of one cookie of a Cookie header ("" when absent).
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Secrets the hub makes are base64url text: anything else is no link and
// never reaches a page or a query.
bool secretForm(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// The CSRF token of a session: derived from its secret, so it needs no
// storage, and unknown to any page of another site.
std::string csrfOf(std::string_view session) { return sha256Hex(fmt::format("varnix csrf\n{}", session)); }

// A POST from a browser names its page's origin; one from another site is
// refused whatever cookie it carries.
bool sameOrigin(const Request& req) {
  if (req.origin.empty()) return true;
  return req.origin == (req.secure ? "https://" : "http://") + req.host;
}

// A file name for Content-Disposition: an ASCII stand-in for old clients
// and the exact name, percent-encoded as UTF-8, for the rest.
std::string attachment(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::string plain, exact;
  for (unsigned char c : name) {
    bool safe = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    plain += safe ? static_cast<char>(c) : '_';
    if (safe) exact += static_cast<char>(c);
    else exact += fmt::format("%{:02X}", c);
  }
  if (plain.empty() || plain.front() == '.') plain.insert(0, "file");
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, exact);
}

const manifest::Entry* findEntry(const std::vector<manifest::Entry>& es, std::string_view path) {
  auto it = std::lower_bound(es.begin(), es.end(), path, [](const manifest::Entry& e, std::string_view p) {
    return std::string_view(e.Path) < p;
  });
  return it != es.end() && it->Path == path ? &*it : nullptr;
}

}  // namespace

Result<WebUser> Api::webUser(const Request& req) {
  std::string_view session = cookieValue(req.cookie, kCookie);
  if (!secretForm(session)) return fail(httpError(401, "not signed in"));
  auto p = store_.meta().webSessionPrincipal(session);
  if (!p) return fail(p.error());
  if (!*p) return fail(httpError(401, "session ended: sign in again"));
  return WebUser{std::move(**p), std::string(session)};
}

// A sign-in link for the device's principal, for `varnix open`: only one
// that holds a role somewhere has anything to see.
Response Api::webLink(const Device& d) {
  auto shares = store_.meta().shares();
  if (!shares) return errorResponse(shares.error());
  bool any = std::any_of(shares->begin(), shares->end(),
                         [&](const ShareRow& s) { return need(d.principal, s.name, policy::Action::Read).has_value(); });
  if (!any) return errorResponse(403, fmt::format("{} holds no role on any share", d.principal));
  auto link = store_.meta().mintWebLink(d.principal, kLinkTTL);
  if (!link) return errorResponse(link.error());
  return jsonAnswer(Json{{"path", "/web/signin?t=" + *link}, {"expires_in", kLinkTTL.count()}});
}

Response Api::web(Request& req, const Route& route) {
  Response r;
  if (route.auth == Auth::SignIn) {
    r = route.handler(*this, req, Caller{});
    secureHeaders(r);
    return r;
  }
  auto u = webUser(req);
  if (!u) {
    r = u.error().code() == 401 ? notice(401, "not signed in", "Sign in with a link from: varnix open")
                                : errorResponse(u.error());
    secureHeaders(r);
    return r;
  }
  if (req.method == "POST") {
    // State changes carry the page's token, which no other site can read,
    // and come from the hub's own origin.
    if (!sameOrigin(req) || req.csrf.empty() || req.csrf != csrfOf(u->session)) {
      r = errorResponse(403, "missing or wrong CSRF token");
      secureHeaders(r);
      return r;
    }
  }
  r = route.handler(*this, req, Caller{nullptr, &*u});
  secureHeaders(r);
  return r;
}

Response Api::webAsset(std::string_view name, const char* type) {
  for (const auto& a : webAssets())
    if (a.name == name) {
      Response r;
      r.contentType = type;
      r.body = std::string(a.text);
      return r;
    }
  return errorResponse(404, "not found");
}

Response Api::webMe(const WebUser& u) {
  return jsonAnswer(Json{{"principal", u.principal}, {"csrf", csrfOf(u.session)}});
}

Response Api::signInPage(const Request& req) {
  std::string link = queryParam(req.target, "t");
  if (!secretForm(link)) return notice(400, "no sign-in link", "This is not a sign-in link.");
  // Following the link only shows a button: a program that fetches links
  // to preview them does not use up the sign-in.
  return html(200, fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>varnix — sign in</title>"
                               "</head><body><h1>varnix hub</h1><form method=\"post\" action=\"/web/signin\">"
                               "<input type=\"hidden\" name=\"t\" value=\"{}\">"
                               "<button type=\"submit\" id=\"signin\">Sign in</button></form></body></html>\n",
                               link));
}

Response Api::signIn(const Request& req) {
  if (!sameOrigin(req)) return notice(403, "refused", "A sign-in must come from this hub's own page.");
  std::string link = queryParam("?" + req.body, "t");
  if (!secretForm(link)) return notice(400, "no sign-in link", "This is not a sign-in link.");
  auto s = store_.meta().openWebSession(link, kSessionTTL);
  if (!s) {
    if (s.error().isKind(ErrorKind::NotExist))
      return notice(403, "sign-in link not valid",
                    "This sign-in link is unknown, used or expired. Ask for a new one: varnix open");
    return errorResponse(s.error());
  }
  Response r = notice(303, "signed in", "Go on to the hub.");
  r.headers.emplace_back("Location", "/web/");
  r.headers.emplace_back("Set-Cookie",
                         fmt::format("{}={}; Path=/web/; Max-Age={}; HttpOnly; SameSite=Strict{}", kCookie, s->id,
                                     kSessionTTL.count(), req.secure ? "; Secure" : ""));
  return r;
}

Result<std::shared_ptr<const DecodedManifest>> Api::webSnapshot(const WebUser& u, const std::string& share,
                                                                const std::string& id) {
  if (auto a = need(u.principal, share, policy::Action::Read); !a) return fail(a.error());
  if (id.empty()) return std::make_shared<const DecodedManifest>();
  if (!validHash(id)) return fail(httpError(400, fmt::format("invalid snapshot {}", quote(id))));
  auto has = store_.meta().hasSnapshot(share, id);
  if (!has) return fail(has.error());
  if (!*has) return fail(httpError(404, fmt::format("unknown snapshot {} of {}", id, share)));
  return decoded_.get(id);
}

Response Api::webShares(const WebUser& u) {
  auto shares = store_.meta().shares();
  if (!shares) return errorResponse(shares.error());
  auto devices = store_.meta().devices();
  if (!devices) return errorResponse(devices.error());
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& d : *devices) names[d.id] = d.name;
  Json out = Json::array();
  for (const auto& s : *shares) {
    if (auto a = need(u.principal, s.name, policy::Action::Read); !a) {
      if (a.error().code() == 403) continue;
      return errorResponse(a.error());
    }
    Json row{{"name", s.name}, {"head", s.head}, {"snapshots", s.snapshots}};
    auto log = store_.meta().log(s.name);
    if (!log) return errorResponse(log.error());
    if (!log->empty()) {
      const Snapshot& last = log->front();
      auto n = names.find(last.device);
      row["device"] = last.device;
      row["device_name"] = n == names.end() ? "" : n->second;
      row["time"] = last.createdAt;
    }
    if (!s.head.empty()) {
      // A manifest too large to decode here leaves the size out.
      if (auto m = decoded_.get(s.head)) {
        std::int64_t bytes = 0;
        for (const auto& e : (*m)->entries) bytes += e.Size;
        row["files"] = (*m)->entries.size();
        row["bytes"] = bytes;
      }
    }
    out.push_back(std::move(row));
  }
  return jsonAnswer(out);
}

Response Api::webLog(const WebUser& u, const Request& req) {
  std::string share = queryParam(req.target, "share");
  if (auto a = need(u.principal, share, policy::Action::Read); !a) return errorResponse(a.error());
  auto log = store_.meta().log(share);
  if (!log) return errorResponse(log.error());
  auto devices = store_.meta().devices();
  if (!devices) return errorResponse(devices.error());
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& d : *devices) names[d.id] = d.name;
  Json rows = Json::array();
  for (std::size_t i = 0; i < log->size() && i < kMaxLog; ++i) {
    const auto& s = (*log)[i];
    auto n = names.find(s.device);
    rows.push_back(Json{{"id", s.id},
                        {"parent", s.parent},
                        {"device", s.device},
                        {"device_name", n == names.end() ? "" : n->second},
                        {"time", s.createdAt}});
  }
  return jsonAnswer(Json{{"share", share}, {"snapshots", std::move(rows)}, {"total", log->size()}});
}

// What changed from one snapshot to another ("" for the empty tree): the
// counts, and up to `limit` paths with their sizes before and after.
Response Api::webDiff(const WebUser& u, const Request& req) {
  std::string share = queryParam(req.target, "share");
  auto from = webSnapshot(u, share, queryParam(req.target, "from"));
  if (!from) return errorResponse(from.error());
  auto to = webSnapshot(u, share, queryParam(req.target, "to"));
  if (!to) return errorResponse(to.error());
  std::size_t limit = kMaxListed;
  if (std::string l = queryParam(req.target, "limit"); !l.empty())
    limit = std::min<std::size_t>(limit, std::strtoul(l.c_str(), nullptr, 10));
  // One list in path order, each path with what it was and became.
  std::size_t added = 0, changed = 0, removed = 0;
  Json list = Json::array();
  manifest::Compare((*from)->entries, (*to)->entries, [&](const manifest::Entry* old, const manifest::Entry* now) {
    const char op = old == nullptr ? 'A' : now == nullptr ? 'D' : 'M';
    ++(op == 'A' ? added : op == 'D' ? removed : changed);
    if (list.size() >= limit) return;
    Json row{{"op", std::string(1, op)}, {"path", (old != nullptr ? old : now)->Path}};
    if (old != nullptr) row["old_size"] = old->Size;
    if (now != nullptr) row["new_size"] = now->Size;
    list.push_back(std::move(row));
  });
  Json out{{"added", added}, {"changed", changed}, {"removed", removed}};
  out["entries"] = std::move(list);
  out["truncated"] = added + changed + removed > limit;
  return jsonAnswer(out);
}

// One directory of a snapshot: its subdirectories with their file counts
// and sizes, and its files.
Response Api::webTree(const WebUser& u, const Request& req) {
  std::string share = queryParam(req.target, "share");
  auto m = webSnapshot(u, share, queryParam(req.target, "snapshot"));
  if (!m) return errorResponse(m.error());
  std::string dir = queryParam(req.target, "dir");
  std::string prefix = dir.empty() ? "" : dir + "/";
  const auto& es = (*m)->entries;
  // Paths are in byte order, so everything below a directory is one run.
  auto it = std::lower_bound(es.begin(), es.end(), prefix,
                             [](const manifest::Entry& e, const std::string& p) { return e.Path < p; });
  Json dirs = Json::array(), files = Json::array();
  std::size_t listed = 0;
  bool truncated = false;
  for (; it != es.end() && it->Path.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->Path).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      if (listed++ >= kMaxListed) {
        truncated = true;
        continue;
      }
      files.push_back(Json{{"name", rest}, {"size", it->Size}});
      continue;
    }
    std::string_view name = rest.substr(0, slash);
    if (!dirs.empty() && dirs.back()["name"].get_ref<const std::string&>() == name) {
      dirs.back()["files"] = dirs.back()["files"].get<std::int64_t>() + 1;
      dirs.back()["bytes"] = dirs.back()["bytes"].get<std::int64_t>() + it->Size;
      continue;
    }
    if (listed++ >= kMaxListed) {
      truncated = true;
      continue;
    }
    dirs.push_back(Json{{"name", name}, {"files", 1}, {"bytes", it->Size}});
  }
  return jsonAnswer(Json{{"dir", dir}, {"dirs", std::move(dirs)}, {"files", std::move(files)}, {"truncated", truncated}});
}

// A file of a snapshot, as an attachment: its chunks are read as it goes
// out. They are in the share's scope, since the snapshot is in its history.
Response Api::webFile(const WebUser& u, const Request& req) {
  std::string share = queryParam(req.target, "share");
  auto m = webSnapshot(u, share, queryParam(req.target, "snapshot"));
  if (!m) return errorResponse(m.error());
  std::string path = queryParam(req.target, "path");
  const auto* e = findEntry((*m)->entries, path);
  if (e == nullptr) return errorResponse(404, fmt::format("no file {} in that snapshot", quote(path)));
  Response r;
  r.contentType = "application/octet-stream";
  r.headers.emplace_back("Content-Disposition", attachment(path));
  if (e->Chunks.empty()) return r;
  // The download keeps the file's chunk list, not the whole decoded
  // manifest, for as long as a slow reader takes.
  r.stream = [&blobs = store_.blobs(), chunks = e->Chunks,
              next = std::size_t{0}](std::string& piece) mutable -> Result<bool> {
    if (next >= chunks.size()) return false;
    auto h = chunk::hexOf(chunks[next++]);
    auto data = blobs.readBlobUpTo(h, chunk::MaxSize);
    if (!data) return fail(data.error());
    if (!*data) return failf("blob {} is larger than a chunk", h);
    piece = std::move(**data);
    return true;
  };
  return r;
}

namespace {

// Who administers whom: the shares each principal is an explicit member
// of, and those that the session's principal is owner or admin of.
struct Standing {
  std::map<std::string, std::vector<std::string>, std::less<>> memberOf;
  std::set<std::string, std::less<>> administers;
  // Devices of its own principal, and of principals whose every share it
  // administers: revoking a device ends its access everywhere, so nobody
  // does that for a share they do not administer.
  bool mayRevoke(std::string_view me, std::string_view principal) const {
    if (principal == me) return true;
    auto it = memberOf.find(principal);
    if (it == memberOf.end()) return false;
    return std::all_of(it->second.begin(), it->second.end(), [&](const auto& s) { return administers.contains(s); });
  }
  bool maySee(std::string_view me, std::string_view principal) const {
    if (principal == me) return true;
    auto it = memberOf.find(principal);
    if (it == memberOf.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const auto& s) { return administers.contains(s); });
  }
};

// Legacy shares have no members: every device owns them alike.
Result<Standing> standingOf(MetaStore& meta, const std::function<bool(const std::string& share)>& administers) {
  auto shares = meta.shares();
  if (!shares) return fail(shares.error());
  Standing st;
  for (const auto& s : *shares) {
    if (s.legacy) continue;
    auto members = meta.members(s.name);
    if (!members) return fail(members.error());
    for (const auto& m : *members) st.memberOf[m.principal].push_back(s.name);
    if (administers(s.name)) st.administers.insert(s.name);
  }
  return st;
}

}  // namespace

Response Api::webDevices(const WebUser& u) {
  auto st = standingOf(store_.meta(), [&](const std::string& s) { return need(u.principal, s, policy::Action::Administer).has_value(); });
  if (!st) return errorResponse(st.error());
  auto devices = store_.meta().devices();
  if (!devices) return errorResponse(devices.error());
  std::unordered_map<std::string, std::int64_t> seen;
  {
    std::lock_guard lk(seenMu_);
    seen = lastSeen_;
  }
  Json rows = Json::array();
  for (const auto& d : *devices) {
    if (!st->maySee(u.principal, d.principal)) continue;
    Json row{{"id", d.id}, {"name", d.name}, {"principal", d.principal}, {"enrolled", d.createdAt}};
    if (auto it = seen.find(d.id); it != seen.end()) row["last_seen"] = it->second;
    row["can_revoke"] = st->mayRevoke(u.principal, d.principal);
    rows.push_back(std::move(row));
  }
  return jsonAnswer(rows);
}

Response Api::webRevoke(const WebUser& u, const Request& req) {
  std::string id;
  try {
    id = nlohmann::json::parse(req.body).at("device").get<std::string>();
  } catch (const std::exception&) {
    return errorResponse(400, "want {\"device\": id}");
  }
  auto devices = store_.meta().devices();
  if (!devices) return errorResponse(devices.error());
  auto d = std::find_if(devices->begin(), devices->end(), [&](const DeviceRow& r) { return r.id == id; });
  if (d == devices->end()) return errorResponse(404, "no such device");
  auto st = standingOf(store_.meta(), [&](const std::string& s) { return need(u.principal, s, policy::Action::Administer).has_value(); });
  if (!st) return errorResponse(st.error());
  if (!st->mayRevoke(u.principal, d->principal))
    return errorResponse(403, "revoking this device needs role owner or admin on every share of its principal");
  auto r = store_.meta().revokeDevice(id);
  if (!r) return errorResponse(r.error());
  return jsonAnswer(Json{{"revoked", *r}});
}

}  // namespace varnix::hub
