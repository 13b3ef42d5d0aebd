#pragma once
// Test support (header only): a runner with a project folder and a
// recording link, and the answers it sent, decoded.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
#include "desktop/runner/test_link.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner::testing {

class RunnerFixture {
 public:
  RunnerFixture() {
    ctx.state = std::make_shared<RunnerState>();
    link = std::make_shared<RecordingLink>();
    ctx.link = link;
    project = kestrove::testing::make_dir("proj");
    runner_set_root(*ctx.state, project.string());
    runner_set_mode(*ctx.state, "free");
  }

  /// The last runner.result: decoded from b64 when wrapped, else as sent.
  common::Json last_result() {
    const auto sent = link->sent("runner.result");
    if (sent.empty()) return nullptr;
    const auto& d = sent.back().data;
    if (d.contains("b64") && d.size() == 2)
      return common::Json::parse(std::get<std::string>(b64_decode_strict(d["b64"].get<std::string>())));
    return d;
  }
  /// The last result's stdout, or "ERROR: <error>".
  std::string out() {
    const auto r = last_result();
    if (r.contains("error")) return "ERROR: " + r["error"].get<std::string>();
    return r.value("stdout", std::string("<no stdout>"));
  }
  std::size_t results() { return link->sent("runner.result").size(); }
  std::string audit() { return kestrove::testing::read_text(kestrove::testing::home() / ".kestrove/agent-audit.log"); }

  LinkContext ctx;
  std::shared_ptr<RecordingLink> link;
  std::filesystem::path project;
};

}  // namespace kestrove::desktop::runner::testing
