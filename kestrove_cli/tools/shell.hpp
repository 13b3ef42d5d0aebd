#pragma once
// The shell tool: one command in the foreground with a time-out, or in the
// background as a shell that is read with bash_output and stopped with
// kill_shell. Every command runs through /bin/sh -c in the run folder, in a
// process group of its own with standard input at end of file; a time-out or
// a kill ends the whole group.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// The most characters (code points) of one stream a foreground result keeps.
inline constexpr std::size_t MAX_OUTPUT_CHARS = 30000;
/// Foreground time-out, in seconds, when the call names none.
inline constexpr int DEFAULT_TIMEOUT = 120;

/// Arguments: `command` (string, required), `timeout` (seconds, default 120,
/// foreground only), `background` (bool, default false). Foreground: waits for
/// the command and answers its "$ <command>" line, exit status and output;
/// background: answers at once with the new shell's id. A foreground run
/// also ends, with its whole process group, as soon as the calling thread's
/// cancel test says so (engine::ThreadCancelScope; the agent sets it), and
/// answers "ERROR: command interrupted: <command>" followed by the output
/// read so far, in the stdout:/stderr: sections. Never throws: bad
/// arguments and failures come back as "ERROR..." text.
/// Thread-safe; a foreground run blocks only the calling thread.
std::string run_command(const std::string& cwd, const common::Json& args);

/// Arguments: `shell_id`. Answers "[<id>] running" or "[<id>] exited (code
/// <status>)" and the lines printed since the previous read. A shell started
/// from another run folder reads as unknown. Thread-safe; never throws.
std::string bash_output(const std::string& cwd, const common::Json& args);

/// Arguments: `shell_id`. Ends the shell's whole process group (SIGTERM, then
/// SIGKILL after 5 s), forgets the shell and answers "[<id>] killed".
/// Thread-safe; never throws.
std::string kill_shell(const std::string& cwd, const common::Json& args);

/// Stops and forgets every background shell started from run folder `cwd`
/// (the text exactly as given to run_command); other folders' shells keep
/// running. Thread-safe; never throws.
void reap_all(const std::string& cwd);

/// The foreground clipping rule: at most MAX_OUTPUT_CHARS code points kept
/// whole, else the first and last half around "… [output truncated] …".
std::string clip_output(std::string_view text);

}  // namespace kestrove::tools
