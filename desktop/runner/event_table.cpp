#include "desktop/runner/event_table.hpp"

#include "desktop/runner/approval.hpp"
#include "desktop/runner/exec_ops.hpp"
#include "desktop/runner/file_ops.hpp"
#include "desktop/runner/git_ops.hpp"
#include "desktop/runner/search_ops.hpp"
#include "desktop/runner/terminals.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"

namespace kestrove::desktop::runner {

const std::vector<std::pair<std::string, RelayHandler>>& runner_event_handlers() {
  static const std::vector<std::pair<std::string, RelayHandler>> table = {
      {"runner.result_ack", [](const LinkContext& c, const common::Json& p) { on_result_ack(*c.state, p); }},
      {"runner.run_code", on_run_code_event},
      {"runner.run_command", on_run_command_event},
      {"runner.read_file", read_file_task},
      {"runner.list_dir", list_dir_task},
      {"runner.glob", glob_task},
      {"runner.grep", grep_task},
      {"runner.materialize", materialize_task},
      {"runner.git", git_task},
      {"runner.fs.read_bytes", read_bytes_task},
      {"runner.fs.write_bytes", write_bytes_task},
      {"runner.write_file", on_write_file_event},
      {"runner.edit_file", on_edit_file_event},
      {"runner.term.open", on_term_open},
      {"runner.term.input", on_term_input},
      {"runner.term.resize", on_term_resize},
      {"runner.term.close", on_term_close},
      {"runner.term.attach", on_term_attach},
      {"runner.browse", browse_task},
      {"runner.approve", [](const LinkContext& c, const common::Json& p) { on_approve_event(*c.state, p); }},
      {"runner.kill", on_kill_event},
  };
  return table;
}

}  // namespace kestrove::desktop::runner
