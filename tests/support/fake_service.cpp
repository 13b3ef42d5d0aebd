#include "tests/support/fake_service.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/process.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::testing {
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/kestrove-fake-" +
                      std::to_string(::getpid()) + "-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("FakeService: mkdtemp failed");
  return templ;
}

}  // namespace

FakeService::FakeService(std::vector<std::string> extra_args) : dir_(make_temp_dir()) {
  const fs::path port_file = dir_ / "port";
  const fs::path errors = dir_ / "server.err";
  const fs::path script = source_dir() / "tests" / "fake_service" / "server.js";

  // Through the shell only to send the server's own errors to a file, which
  // nobody has to drain while it runs.
  std::string cmd = "exec node " + shell_quote(script.string()) + " --port-file " +
                    shell_quote(port_file.string()) + " --log " + shell_quote(log_path().string()) +
                    " --watch-stdin";
  for (const auto& a : extra_args) cmd += " " + shell_quote(a);
  cmd += " 2>" + shell_quote(errors.string()) + " >&2";

  common::ProcessOptions options;
  options.shell_command = cmd;
  common::Child::Pipes pipes;
  pipes.stdin_pipe = true;  // closed when this process dies, so the server follows it
  pipes.stdout_pipe = false;
  pipes.stderr_pipe = false;
  std::string error;
  child_ = common::Child::spawn(options, pipes, &error);
  if (!child_) throw std::runtime_error("FakeService: cannot start node: " + error);

  // Ends when the server writes its port; the limit only catches a server
  // that never starts, and allows for node starting on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_text(port_file);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      if (port_ > 0) return;
    }
    if (!child_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string why = read_text(errors);
  child_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  throw std::runtime_error("FakeService: server did not start" + (why.empty() ? "" : ": " + why));
}

FakeService::~FakeService() {
  if (child_) {
    child_->terminate_group(std::chrono::milliseconds(1000));
    child_->wait();
    child_.reset();
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeService::control(const std::string& method, const std::string& path,
                                 const std::string& body) {
  common::HttpRequest request;
  request.method = method;
  request.url = base_url() + path;
  request.body = body;
  request.timeout = std::chrono::seconds(10);
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  return common::http_send_checked(request).body;
}

void FakeService::set_script(const common::Json& turns) { control("POST", "/__control/script", turns.dump()); }

void FakeService::append_script(const common::Json& turns) {
  control("POST", "/__control/script?append=1", turns.dump());
}

common::Json FakeService::requests() {
  return common::Json::parse(control("GET", "/__control/requests", ""));
}

common::Json FakeService::relay_log() { return control_json("GET", "/__control/relay"); }

std::vector<common::Json> FakeService::relay_events(const std::string& name) {
  std::vector<common::Json> out;
  const common::Json log = relay_log();
  for (const common::Json& e : log["events"])
    if (e["event"] == name) out.push_back(e["data"]);
  return out;
}

void FakeService::relay_emit(const std::string& event, const common::Json& data) {
  control_json("POST", "/__control/relay/emit", common::Json{{"event", event}, {"data", data}});
}

void FakeService::reset() { control("POST", "/__control/reset", ""); }

common::Json FakeService::control_json(const std::string& method, const std::string& path,
                                       const common::Json& body) {
  common::Json out;
  const std::string text = control(method, path, body.dump());
  if (!common::try_parse(text, out)) out = nullptr;
  return out;
}

common::Json FakeService::control_json(const std::string& method, const std::string& path) {
  common::Json out;
  if (!common::try_parse(control(method, path, ""), out)) out = nullptr;
  return out;
}

}  // namespace kestrove::testing
