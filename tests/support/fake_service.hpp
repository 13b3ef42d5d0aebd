#pragma once
// The local stand-in for the maker's service (tests/fake_service/server.js),
// run as a child process for the life of one object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::common {
class Child;
}

namespace kestrove::testing {

/// Starts `node tests/fake_service/server.js` on an ephemeral port of
/// 127.0.0.1 and stops it on destruction. The child also exits by itself when
/// this process dies (it watches its standard input). Not thread-safe: use
/// one instance from one thread (requests made by the code under test may
/// come from any thread).
class FakeService {
 public:
  /// Starts the service and waits (up to 10 s) until it listens; extra_args
  /// are passed to server.js. Throws std::runtime_error when it cannot start.
  explicit FakeService(std::vector<std::string> extra_args = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string base_url() const;
  int port() const { return port_; }

  /// Replaces the queue of scripted chat turns (a JSON list; the turn format
  /// is described at the top of server.js).
  void set_script(const common::Json& turns);
  /// Appends turns to the queue.
  void append_script(const common::Json& turns);
  /// Every request received so far (control requests excluded), oldest
  /// first: [{method, path, query, headers, body}].
  common::Json requests();
  /// Empties the turn queue and the request list.
  void reset();

  /// A request to the control API (path begins with "/__control/"); body
  /// is sent as JSON. Returns the parsed answer (null when it is not JSON);
  /// throws on a status of 400 or more.
  common::Json control_json(const std::string& method, const std::string& path, const common::Json& body);
  /// The same without a body.
  common::Json control_json(const std::string& method, const std::string& path);

  /// The relay's record ({events: [{event, data}], handshakes, ...}).
  common::Json relay_log();
  /// The data of every event the relay received under name, oldest first.
  std::vector<common::Json> relay_events(const std::string& name);
  /// Has the relay send event with data to its clients.
  void relay_emit(const std::string& event, const common::Json& data);

  /// The JSON-lines file holding every request body.
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body);
  std::filesystem::path dir_;
  std::unique_ptr<common::Child> child_;
  int port_ = 0;
};

}  // namespace kestrove::testing
