// ctest-label: socketio.flood
// A page holding the token gets in while connections that never present
// one flood the server: thousands of them, of every kind, queued before it
// in the kernel's listen queue, or still arriving while it connects.
//
// With a room of 32 unjoined connections, a server that waited 5 ms before
// each accept while the room was full served the page only after every
// connection queued before it: 3,000 of them meant 15 s at the very least
// (and never, with connections arriving faster than one per 5 ms). The
// bound below is far under that and far over the join time without a flood.
#include "common/socketio/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/socketio/flood_peer.hpp"

namespace kestrove::socketio {
namespace {

using namespace std::chrono_literals;
using testing::Flood;
using testing::FloodKind;

constexpr auto PAGE_JOIN_BOUND = 8s;

// The local Code host's limits: 32 unjoined connections, 256 polling
// sessions apart, and the token as its admission.
ServerOptions guarded(std::size_t room = 32) {
  ServerOptions o;
  o.max_unjoined = room;
  o.max_unjoined_polling = 256;
  o.connect_timeout = 10s;
  o.admit = [](const Handshake& h) { return !h.auth || h.auth->value("token", "") == "ours"; };
  return o;
}

// Connections the flood may open before the page: 3,000 when the
// descriptor limit allows, fewer otherwise.
std::size_t flood_size(std::size_t arriving) {
  const std::size_t limit = testing::raise_descriptor_limit(3000 + arriving + 512);
  return std::min<std::size_t>(3000, limit > arriving + 512 ? limit - arriving - 512 : 0);
}

struct Case {
  FloodKind kind;
  int arriving_per_second;  // 0: the whole flood came before the page
};

TEST(ServerFlood, APageWithTheTokenGetsInUnderATokenlessFlood) {
  std::vector<Case> cases = {
      {FloodKind::polling, 0},      {FloodKind::websocket, 0}, {FloodKind::slowloris, 0},
      {FloodKind::half_headers, 0}, {FloodKind::mixed, 0},
      // Arriving faster than one per 5 ms, the pace that used to lock the
      // page out for good.
      {FloodKind::slowloris, 1000}, {FloodKind::half_headers, 1000},
      {FloodKind::websocket, 1000}, {FloodKind::polling, 1000},
  };
  if (getenv("FLOODCASE")) cases = {{FloodKind::polling, 1000}};
  const std::vector<std::vector<Transport>> pages = {{Transport::websocket},
                                                     {Transport::polling, Transport::websocket}};
  for (const Case& c : cases) {
    for (const auto& transports : pages) {
      const bool polling = transports.front() == Transport::polling;
      const std::string name = std::string(testing::flood_kind_name(c.kind)) +
                               (c.arriving_per_second ? ", still arriving" : "") +
                               (polling ? ", polling page" : ", websocket page");
      SCOPED_TRACE(name);
      Server s(guarded());
      s.start();
      const std::size_t n = flood_size(c.arriving_per_second ? 1000 : 0);
      ASSERT_GE(n, 500u) << "too few descriptors for a flood";
      Flood flood(s.port(), c.kind, n, c.arriving_per_second);
      ASSERT_GE(flood.opened(), n * 9 / 10);
      auto joined = testing::join_page(s.port(), "ours", transports, PAGE_JOIN_BOUND);
      ASSERT_TRUE(joined) << "not in after " << PAGE_JOIN_BOUND.count() << " s, behind " << flood.opened()
                          << " tokenless connections";
      std::printf("  %s: joined in %lld ms\n", name.c_str(), static_cast<long long>(joined->took.count()));
      // Once in, the page stays in while the flood goes on.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(joined->page->connected());
      EXPECT_EQ(s.clients().size(), 1u);
    }
  }
}

// Whether the server closed fd (reading what it sent first).
bool closed_by_server(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Making room, the server closes connections that have been kept a while
// (the older half) and never finished a request before any that did,
// oldest first: a page's connection (its request sent at once) outlives any
// number of slow or stalled headers.
TEST(ServerFlood, ConnectionsThatNeverFinishARequestGoFirst) {
  constexpr std::size_t ROOM = 8;
  Server s(guarded(ROOM));
  s.start();
  // Two whole handshakes, answered, kept open: the oldest of all.
  Flood answered(s.port(), FloodKind::polling, 2);
  std::this_thread::sleep_for(300ms);
  constexpr int STALLED = 20;
  std::vector<int> halves;
  for (int i = 0; i < STALLED; ++i) {
    halves.push_back(testing::open_connection(s.port(), "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHo"));
    ASSERT_GE(halves.back(), 0);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  for (int fd : answered.fds()) EXPECT_FALSE(closed_by_server(fd)) << "a whole request outlives the stalled";
  // The room's other places hold the newest of the stalled.
  const int kept = static_cast<int>(ROOM) - 2;
  for (int i = 0; i < STALLED; ++i) EXPECT_EQ(closed_by_server(halves[i]), i < STALLED - kept) << i;
  for (int fd : halves) ::close(fd);
}

}  // namespace
}  // namespace kestrove::socketio
