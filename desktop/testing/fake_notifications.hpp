#pragma once
// A stand-in for the desktop's notification service on the test session's
// bus: it owns org.freedesktop.Notifications, takes every notification and
// keeps what it was sent.
#include <memory>
#include <string>
#include <vector>

namespace kestrove::desktop::testing {

struct ReceivedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
};

class FakeNotificationService {
 public:
  /// Connects to the bus at address and owns the name (throws
  /// std::runtime_error when it cannot).
  explicit FakeNotificationService(const std::string& bus_address);
  ~FakeNotificationService();
  /// What arrived so far. Any thread.
  std::vector<ReceivedNotification> received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrove::desktop::testing
