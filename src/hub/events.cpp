#include "hub/events.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "hub/policy.hpp"
#include "proto/proto.hpp"

namespace varnix::hub {

Events::Events(Api& api, Metrics& metrics) : api_(api), metrics_(metrics) {
  api_.store().meta().watchHeads([this](const std::string& share, const std::string& snap) { announce(share, snap); },
                                 [this](bool live) { setLive(live); });
}

Events::~Events() { api_.store().meta().watchHeads({}, {}); }

void Events::add(const std::shared_ptr<EventStream>& s) {
  std::lock_guard lk(mu_);
  streams_.insert(s);
  metrics_.openStreams++;
}

void Events::remove(const std::shared_ptr<EventStream>& s) {
  std::lock_guard lk(mu_);
  if (streams_.erase(s)) metrics_.openStreams--;
}

bool Events::empty() {
  std::lock_guard lk(mu_);
  return streams_.empty();
}

void Events::closeAll() {
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) s->close();
}

// While changes may go unheard, open streams end (their clients
// reconnect, through another node if this one stays cut off, and catch
// up) and new ones are refused.
void Events::setLive(bool live) {
  live_ = live;
  if (!live) closeAll();
}

void Events::announce(const std::string& share, const std::string& snapshot) {
  {
    // Most changes have no stream to reach on a node: no look-up then.
    std::lock_guard lk(mu_);
    if (std::none_of(streams_.begin(), streams_.end(), [&](const auto& s) {
          return s->sub().share.empty() || s->sub().share == share;
        }))
      return;
  }
  auto grants = api_.store().meta().grants(share);
  if (!grants) return;
  std::unordered_set<std::string> allowed;
  for (const auto& m : grants->members)
    if (policy::may(policy::accessOf(grants->legacy, m.role, m.canReshare), policy::Action::Read))
      allowed.insert(m.principal);
  proto::Event ev;
  ev.share = share;
  ev.snapshot = snapshot;
  std::string payload = "data: " + proto::encode(ev) + "\n\n";
  std::lock_guard lk(mu_);
  for (const auto& s : streams_) {
    const auto& sub = s->sub();
    if (!sub.share.empty() && sub.share != share) continue;
    if (!grants->legacy && !allowed.contains(sub.device.principal)) continue;
    s->send(payload);
  }
}

void Events::closeRevoked() {
  std::vector<std::shared_ptr<EventStream>> open;
  {
    std::lock_guard lk(mu_);
    open.assign(streams_.begin(), streams_.end());
  }
  if (open.empty()) return;
  auto gen = api_.store().meta().grantsGeneration();
  if (!gen || *gen == seenGrants_) return;
  seenGrants_ = *gen;
  // A failed lookup keeps the stream: the next change looks again.
  for (const auto& s : open) {
    auto keep = api_.mayKeep(s->sub());
    if (keep && !*keep) s->close();
  }
}

}  // namespace varnix::hub
