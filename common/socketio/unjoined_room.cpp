#include "common/socketio/unjoined_room.hpp"

#include <algorithm>

namespace kestrove::socketio::detail {

void UnjoinedRoom::track(const std::shared_ptr<Unjoined>& u) {
  if (limit_ == 0) return;
  while (full() && drop_oldest()) {
  }
  list_.push_back({u, Clock::now()});
}

void UnjoinedRoom::hand_on(const Unjoined* from, const std::shared_ptr<Unjoined>& to) {
  if (limit_ == 0) return;
  for (auto& k : list_) {
    if (k.u.lock().get() == from) {
      k.u = to;
      return;
    }
  }
  track(to);
}

bool UnjoinedRoom::full() {
  if (limit_ == 0) return false;
  std::erase_if(list_, [](const Kept& k) {
    auto p = k.u.lock();
    return !p || p->settled();
  });
  return list_.size() >= limit_;
}

std::deque<UnjoinedRoom::Kept>::iterator UnjoinedRoom::victim(Clock::duration least) {
  // Nothing tells a flood from the page before its token, and the page sends
  // its request at once and the token right after the answer: one that has
  // been there a while (the older half) and still has not sent a whole
  // request is the least likely to be it; else the oldest, which has had the
  // longest to join, a session's long poll last (a polling page's own, while
  // its connect is on its way over another connection). The newer half may
  // be the page's own request still on its way.
  std::erase_if(list_, [](const Kept& k) {
    auto p = k.u.lock();
    return !p || p->settled();
  });
  if (list_.empty()) return list_.end();
  const auto older_half = list_.begin() + static_cast<std::ptrdiff_t>(list_.size() / 2);
  auto it = std::find_if(list_.begin(), older_half, [](const Kept& k) { return !k.u.lock()->made_request(); });
  if (it != older_half) return it;
  const auto now = Clock::now();
  for (bool polls : {false, true}) {
    it = std::find_if(list_.begin(), list_.end(), [polls](const Kept& k) { return k.u.lock()->holding_poll() == polls; });
    if (it == list_.end()) continue;
    return now - it->since >= least ? it : list_.end();  // the oldest of them is still within its while
  }
  return list_.end();
}

bool UnjoinedRoom::drop_oldest() {
  auto it = victim(Clock::duration::zero());
  if (it == list_.end()) return false;
  auto p = it->u.lock();
  list_.erase(it);
  p->drop();
  return true;
}

UnjoinedRoom::Clock::duration UnjoinedRoom::accept_hold(std::size_t queued) {
  if (!full()) return {};
  // Each one kept is given a while to join before a newer one may push it
  // out: a flood that opens a new connection as soon as one of its own is
  // closed would otherwise turn the room over faster than a page can
  // answer. The while shrinks as the kernel's queue grows, so that the room
  // still takes the whole queue within QUEUE_TURNOVER, and the page at its
  // end gets in that soon, however large the flood. The pace holds for
  // QUEUE_TURNOVER after the queue was longest, so that whatever waited in
  // it then is through by the end.
  const auto now = Clock::now();
  if (queued >= queue_peak_ || now - queue_peak_at_ > QUEUE_TURNOVER) {
    queue_peak_ = queued;
    queue_peak_at_ = now;
  }
  Clock::duration given = JOIN_GRACE;
  if (queue_peak_ > 0)
    given = std::min<Clock::duration>(
        given, QUEUE_TURNOVER * static_cast<long>(limit_) / static_cast<long>(queue_peak_));
  if (victim(given) != list_.end()) return {};
  return std::max<Clock::duration>(list_.front().since + given - now, std::chrono::milliseconds(1));
}

}  // namespace kestrove::socketio::detail
