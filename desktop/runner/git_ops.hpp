#pragma once
// runner.git: status, diff, log, checkpoint commits and reverts of the
// project folder's repository, through the git program. git runs only on
// the folder's own .git (never a repository it would find elsewhere or take
// the folder for), with every setting that names a program off (fsmonitor,
// hooks, external diff, text conversion, filters, merge drivers, signing
// and signature checks), so a crafted repository cannot make an operation
// run a command.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct LinkContext;

struct GitOutput {
  std::string out;
  std::string err;
  int exit_code = -1;
};

struct CommitRecord {
  std::string sha, author, date, subject;
};

struct StatusEntry {
  std::string status, path;
};

/// Runs git with args in folder (standard input empty), with the safety
/// switches above put first. Never fails: a failure to start reads as
/// stderr "git failed to start: {}" and exit code -1. Blocks.
GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

/// "-c", "user.name=Kestrove", "-c", "user.email=<agent address>".
std::vector<std::string> git_identity_args();

std::vector<CommitRecord> parse_git_log(const std::string& text);
std::vector<StatusEntry> parse_git_status(const std::string& text);

/// The runner.git handler: answers before it returns. Event thread.
void git_task(const LinkContext& ctx, const common::Json& payload);

}  // namespace kestrove::desktop::runner
