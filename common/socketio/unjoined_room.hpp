#pragma once
// The server's bounded rooms of clients that have not joined yet
// (connections, WebSockets, polling sessions): which one goes to make room
// for a newer one, and how long accepting waits while none may go yet.
// Network thread only.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace kestrove::socketio::detail {

/// A connection or session that has not shown it belongs to a joined client.
class Unjoined {
 public:
  virtual ~Unjoined() = default;
  /// Joined, handed on or closed: no longer counted.
  virtual bool settled() const = 0;
  /// Closes it to make room.
  virtual void drop() = 0;
  /// Whether it has sent a whole request yet (for a polling session: polled
  /// or posted since its handshake).
  virtual bool made_request() const { return true; }
  /// Whether it holds a session's long poll.
  virtual bool holding_poll() const { return false; }
};

/// One described by two functions: a WebSocket on its way to a session, or
/// a polling session's upgrade probe.
class UnjoinedBy : public Unjoined {
 public:
  UnjoinedBy(std::function<bool()> settled, std::function<void()> drop)
      : settled_(std::move(settled)), drop_(std::move(drop)) {}
  bool settled() const override { return settled_(); }
  void drop() override { drop_(); }

 private:
  std::function<bool()> settled_;
  std::function<void()> drop_;
};

class UnjoinedRoom {
 public:
  using Clock = std::chrono::steady_clock;

  /// While the room is full, how long each one kept is given to join before
  /// a newer one may push it out: at most JOIN_GRACE, less as the kernel's
  /// queue of connections grows, so that the whole queue is taken within
  /// QUEUE_TURNOVER.
  static constexpr std::chrono::milliseconds JOIN_GRACE{160};
  static constexpr std::chrono::milliseconds QUEUE_TURNOVER{750};

  /// limit 0: no limit (nothing is counted).
  explicit UnjoinedRoom(std::size_t limit) : limit_(limit) {}

  /// Counts a new one, making room first.
  void track(const std::shared_ptr<Unjoined>& u);
  /// Counts `to` in the place (and with the age) of `from`, which it carries
  /// on (a connection become a WebSocket, a WebSocket a session); as a new
  /// one when `from` is no longer counted.
  void hand_on(const Unjoined* from, const std::shared_ptr<Unjoined>& to);
  /// Whether the room is at its limit (never without one).
  bool full();
  /// Closes the one that goes first (see victim); whether there was one.
  bool drop_oldest();
  /// How long to hold off accepting a newer connection, given `queued`
  /// connections waiting in the kernel's queue: zero when the room is not
  /// full or one may go now.
  Clock::duration accept_hold(std::size_t queued);

 private:
  struct Kept {
    std::weak_ptr<Unjoined> u;
    Clock::time_point since;
  };
  /// The one that goes first, when it has been kept at least `least`
  /// (list_.end() when none may go yet).
  std::deque<Kept>::iterator victim(Clock::duration least);

  std::deque<Kept> list_;  // oldest first
  std::size_t limit_;
  // The longest the kernel's queue was of late, and when.
  std::size_t queue_peak_ = 0;
  Clock::time_point queue_peak_at_{};
};

}  // namespace kestrove::socketio::detail
