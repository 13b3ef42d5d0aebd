#pragma once
// Running the real program for end-to-end tests, signed in against the
// local stand-in service: headless with its output kept, or in a terminal
// with the terminal's settings saved before and after the run and the exit
// status kept, so a test can check that the terminal was restored.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::testing {

/// Why the program cannot be run against the stand-in service in tmux here
/// ("" when node and tmux are both installed).
inline std::string tmux_run_unavailable() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (!Tmux::available()) return "tmux is not installed";
  return {};
}

/// Writes an executable shell script dir/name (a stand-in for a program the
/// run looks up on PATH, such as a clipboard tool) and returns its path.
inline std::filesystem::path write_fake_program(const std::filesystem::path& dir, const std::string& name,
                                                const std::string& body) {
  const std::filesystem::path path = dir / name;
  write_text(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

/// What a finished run gave.
struct RunOutcome {
  int code = -1;  ///< exit status, -1 when it was killed or timed out
  std::string out;
  std::string err;
};

/// Runs argv (the program first) in cwd with env added to this process's
/// environment, input (when not empty) on its standard input, for at most
/// limit.
inline RunOutcome run_argv(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env, const std::string& input = "",
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  common::ProcessOptions opt;
  opt.argv = argv;
  opt.cwd = cwd.string();
  opt.env_add = env;
  if (!input.empty()) opt.stdin_data = input;
  opt.timeout = limit;
  auto r = common::run_process(opt);
  return {r.exit_code, r.out, r.err};
}

/// run_argv of program followed by args.
inline RunOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const std::map<std::string, std::string>& env,
                              const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, cwd, env, input, limit);
}

/// The environment of a run against service, as variables: the test HOME,
/// the service as backend and identity issuer, no browser (BROWSER a
/// command that opens nothing) and the device name "e2e box".
inline std::map<std::string, std::string> service_env_vars(const FakeService& service) {
  return {{"HOME", home().string()},
          {"KESTROVE_API_BASE", service.base_url()},
          {"KESTROVE_TWI_ISSUER", service.base_url()},
          {"KESTROVE_BROWSER", "off"},
          {"KESTROVE_DEVICE_NAME", "e2e box"},
          {"BROWSER", "true"}};
}

/// Writes a token file to the test HOME, so no sign-in is asked for.
inline void sign_in_for_tests() {
  write_text(home() / ".kestrove" / "auth.json",
             R"({"access_token": "t", "refresh_token": "r", "expires_at": 4102444800})");
}

/// The environment of a run against service, for `env`: the test HOME, the
/// service as backend and identity issuer, no browser, a fixed device name
/// and no update check; extra is appended as it is.
inline std::string service_env(const FakeService& service, const std::string& extra = {}) {
  return "HOME=" + shell_quote(home().string()) + " KESTROVE_API_BASE=" + shell_quote(service.base_url()) +
         " KESTROVE_TWI_ISSUER=" + shell_quote(service.base_url()) +
         " KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=e2e KESTROVE_DISABLE_AUTOUPDATE=1 TERM=xterm-256color" +
         (extra.empty() ? "" : " " + extra);
}

/// service_env for a run whose helper programs (the clipboard tool, npx)
/// are the stand-ins in bin, found first on PATH; with no Wayland display,
/// so the X11 clipboard tools are the ones asked.
inline std::string service_env_with_programs(const FakeService& service, const std::filesystem::path& bin) {
  return "-u WAYLAND_DISPLAY " + service_env(service, "PATH=" + shell_quote(bin.string() + ":" + std::getenv("PATH")));
}

/// The shell line that runs program with args in project: the terminal's
/// settings go to dir/before<tag> and dir/after<tag>, the exit status to
/// dir/code<tag>; then it sleeps so the pane stays to be read.
inline std::string program_run_line(const std::string& program, const std::filesystem::path& project,
                                    const std::string& env, const std::string& args, const std::filesystem::path& dir,
                                    const std::string& tag = {}) {
  auto file = [&](const char* name) { return shell_quote((dir / (name + tag)).string()); };
  return "cd " + shell_quote(project.string()) + "; stty -g > " + file("before") + "; env " + env + " " +
         shell_quote(program) + args + "; echo $? > " + file("code") + "; stty -g > " + file("after") + "; sleep 60";
}

/// Waits up to ms for a file to hold text; whether it does.
inline bool wait_file(const std::filesystem::path& p, int ms = 20000) {
  for (int i = 0; i < ms / 25; ++i) {
    if (!read_trimmed(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace kestrove::testing
