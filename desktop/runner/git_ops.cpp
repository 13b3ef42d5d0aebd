#include "desktop/runner/git_ops.hpp"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/utf8.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"

#ifndef KESTROVE_AGENT_COMMIT_EMAIL
#define KESTROVE_AGENT_COMMIT_EMAIL "agent@kestrove.ai"
#endif

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::string_view NO_FOLDER = "No project folder is selected — choose a folder in the Kestrove app.";
constexpr std::string_view NO_REPOSITORY = "the project folder is not a git repository (it has no .git folder)";

using Settings = std::vector<std::pair<std::string, std::string>>;

// Settings that hold on every call, whatever the repository says. They go
// through GIT_CONFIG_COUNT/KEY/VALUE rather than "-c": "-c" splits at the
// first "=", so a driver named "a=b" could not be switched off by name.
// - the file-system monitor, hooks, signing and signature checks, each with
//   a program of its own;
// - every transport (a partial clone would otherwise fetch a missing object
//   through its promisor remote, whose upload-pack, ssh command or ext::
//   address is a program);
// - submodules: git stays in this repository, so a submodule's own
//   configuration (its filters and drivers) never comes into play; a
//   submodule's change is shown as the two commit ids, since showing it
//   as a diff or a log runs git inside the submodule, with its own
//   external diff and without the options given here.
const Settings& fixed_settings() {
  static const Settings s = {
      {"core.fsmonitor", "false"},       {"core.hooksPath", "/dev/null"},   {"safe.bareRepository", "explicit"},
      {"commit.gpgSign", "false"},       {"tag.gpgSign", "false"},          {"log.showSignature", "false"},
      {"gpg.format", "openpgp"},         {"gpg.program", ""},               {"gpg.openpgp.program", ""},
      {"gpg.x509.program", ""},          {"gpg.ssh.program", ""},           {"gpg.ssh.defaultKeyCommand", ""},
      {"protocol.allow", "never"},       {"diff.ignoreSubmodules", "dirty"}, {"submodule.recurse", "false"},
      {"status.submoduleSummary", "false"}, {"fetch.recurseSubmodules", "false"}, {"diff.submodule", "short"}};
  return s;
}

GitOutput run_plain(const fs::path& folder, const std::vector<std::string>& args, const Settings& settings) {
  common::ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = folder.string();
  // git works on the folder's own .git and its files alone: it neither
  // looks further up nor takes the folder (or one of its sub-folders) for a
  // repository of the relay's making, whose core.worktree would point
  // anywhere.
  o.env_add["GIT_DIR"] = (folder / ".git").string();
  o.env_add["GIT_WORK_TREE"] = folder.string();
  // No transport at all: an empty list admits none, whatever
  // protocol.<name>.allow the repository sets; and no lazy fetch of a
  // partial clone's missing objects (a missing object is an error instead).
  o.env_add["GIT_ALLOW_PROTOCOL"] = "";
  o.env_add["GIT_NO_LAZY_FETCH"] = "1";
  o.env_add["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    o.env_add["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    o.env_add["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  const auto r = common::run_process(o);
  GitOutput g;
  if (r.spawn_failed) {
    g.err = "git failed to start: " + r.error;
    return g;
  }
  g.out = common::lossy_utf8(r.out);
  g.err = common::lossy_utf8(r.err);
  g.exit_code = r.term_signal != 0 ? -1 : r.exit_code;
  return g;
}

// The filter and merge drivers the configuration names: each is switched
// off by name (git has no switch for all of them). Names may hold any
// character but a line feed or NUL, "=" and "." included.
struct Drivers {
  std::set<std::string> filters, merges;
};

Drivers configured_drivers(const fs::path& folder) {
  Drivers d;
  const auto r = run_plain(folder, {"config", "-z", "--name-only", "--get-regexp", "^(filter|merge)\\."}, fixed_settings());
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\0', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string key = r.out.substr(start, end - start);
    start = end + 1;
    const std::size_t dot = key.rfind('.');
    // The name may be empty ("filter..clean"): an attribute "filter=" with
    // no value names that driver.
    if (key.rfind("filter.", 0) == 0 && dot != std::string::npos && dot >= 7) d.filters.insert(key.substr(7, dot - 7));
    if (key.rfind("merge.", 0) == 0 && dot != std::string::npos && dot >= 6) d.merges.insert(key.substr(6, dot - 6));
  }
  return d;
}

bool is_repository(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / ".git", ec);
}

std::string trim(const std::string& s) { return trim_white_space(s); }

bool has_head(const fs::path& folder) {
  return run_git(folder, {"rev-parse", "--verify", "-q", "HEAD"}).exit_code == 0;
}

// The paths of the index's submodules (entries of mode 160000), all or
// those the pathspec names.
std::vector<std::string> submodule_paths(const fs::path& folder, const std::optional<std::string>& pathspec) {
  std::vector<std::string> args = {"ls-files", "-s", "-z"};
  if (pathspec) {
    args.push_back("--");
    args.push_back(*pathspec);
  }
  const auto g = run_git(folder, args);
  std::set<std::string> paths;
  std::size_t start = 0;
  while (start < g.out.size()) {
    std::size_t end = g.out.find('\0', start);
    if (end == std::string::npos) end = g.out.size();
    const std::string entry = g.out.substr(start, end - start);
    start = end + 1;
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string::npos) paths.insert(entry.substr(tab + 1));
  }
  return {paths.begin(), paths.end()};
}

// sha counts only when it is a non-empty text that git cannot take as an option.
std::optional<std::string> usable_sha(const Json& payload) {
  auto sha = text_field(payload, "sha");
  if (!sha || sha->empty() || (*sha)[0] == '-') return std::nullopt;
  return sha;
}

int log_limit(const Json& payload) {
  const auto it = payload.find("limit");
  if (it == payload.end()) return 50;
  std::optional<std::uint64_t> n;
  if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) n = it->get<std::int64_t>();
  if (!n) return 50;
  if (*n == 0) return 1;
  return static_cast<int>(std::min<std::uint64_t>(*n, 500));
}

std::vector<std::string> with_identity(std::vector<std::string> args) {
  auto id = git_identity_args();
  id.insert(id.end(), args.begin(), args.end());
  return id;
}

Json run_op(const fs::path& folder, const std::string& task_id, const std::string& op, const Json& payload) {
  const bool repo = is_repository(folder);
  Json r = Json::object();
  if (op == "status") {
    if (!repo) {
      r["branch"] = nullptr;
      r["changed"] = Json::array();
      r["repo"] = false;
      r["task_id"] = task_id;
      return r;
    }
    const auto st = run_git(folder, {"status", "--porcelain", "--untracked-files=no", "--ignore-submodules=dirty"});
    const auto br = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    Json changed = Json::array();
    for (const auto& e : parse_git_status(st.out)) changed.push_back(Json{{"path", e.path}, {"status", e.status}});
    r["branch"] = trim(br.out);
    r["changed"] = changed;
    r["repo"] = true;
  } else if (op == "diff") {
    if (const auto sha = usable_sha(payload)) {
      if (!repo) return error_result(task_id, std::string(NO_REPOSITORY));
      const auto g = run_git(folder, {"show", "--no-color", "--no-ext-diff", "--no-textconv", "--no-show-signature",
                                      "--ignore-submodules=dirty", "--format=fuller", *sha});
      // A commit git cannot read whole (unknown, or objects a partial clone
      // never fetched) is an error, not an empty or cut-short diff.
      if (g.exit_code != 0) return error_result(task_id, "diff failed: " + trim(g.err));
      r["diff"] = g.out;
    } else if (repo) {
      const auto g =
          run_git(folder, {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "HEAD"});
      // Before the first commit there is no HEAD to compare with: the diff is empty.
      if (g.exit_code != 0 && has_head(folder)) return error_result(task_id, "diff failed: " + trim(g.err));
      r["diff"] = g.out;
    } else {
      r["diff"] = "";
    }
  } else if (op == "log") {
    Json commits = Json::array();
    if (repo) {
      const auto g = run_git(folder, {"log", "-n" + std::to_string(log_limit(payload)), "--no-show-signature", "--date=iso",
                                      "--pretty=format:%H%x1f%an%x1f%ad%x1f%s%x1e"});
      for (const auto& c : parse_git_log(g.out))
        commits.push_back(Json{{"author", c.author}, {"date", c.date}, {"sha", c.sha}, {"subject", c.subject}});
    }
    r["commits"] = commits;
  } else if (op == "commit") {
    if (!repo) {
      const auto init = run_git(folder, {"init"});
      if (init.exit_code != 0) return error_result(task_id, "git init failed: " + trim(init.err));
      run_git(folder, with_identity({"commit", "--no-gpg-sign", "-m", "Initial checkpoint", "--allow-empty"}));
    }
    const std::string message = text_field(payload, "message").value_or("Update");
    const auto path = text_field(payload, "path");
    const bool one_path = path && !path->empty();
    std::vector<std::string> add = {"add", "-A", "--", one_path ? *path : "."};
    // Staging looks inside every submodule's work tree (git runs a status
    // there, with the submodule's own filters), whatever the settings say.
    // So the submodules are left out of it, and their new commits are
    // recorded from their HEADs, which update-index reads without entering.
    const auto submodules = submodule_paths(folder, std::nullopt);
    for (const auto& sub : submodules) add.push_back(":(exclude,literal)" + sub);
    run_git(folder, add);
    std::vector<std::string> record = {"update-index", "--remove", "--"};
    for (const auto& sub : one_path ? submodule_paths(folder, *path) : submodules) record.push_back(sub);
    if (record.size() > 3) run_git(folder, record);
    run_git(folder, with_identity({"commit", "--no-gpg-sign", "-m", message}));
    const auto head = run_git(folder, {"rev-parse", "HEAD"});
    audit_event("git.commit", task_id, message);
    r["ok"] = true;
    r["sha"] = trim(head.out);
  } else if (op == "revert") {
    const auto sha = usable_sha(payload);
    if (!sha) return error_result(task_id, "revert needs a commit sha");
    if (!repo) return error_result(task_id, std::string(NO_REPOSITORY));
    const auto rev = run_git(folder, with_identity({"revert", "--no-edit", "--no-gpg-sign", *sha}));
    if (rev.exit_code != 0) {
      run_git(folder, {"revert", "--abort"});
      return error_result(task_id, "revert failed: " + trim(rev.err));
    }
    audit_event("git.revert", task_id, *sha);
    r["ok"] = true;
  } else {
    return error_result(task_id, "unknown git op: " + op);
  }
  r["task_id"] = task_id;
  return r;
}

}  // namespace

std::vector<std::string> git_identity_args() {
  return {"-c", "user.name=Kestrove", "-c", std::string("user.email=") + KESTROVE_AGENT_COMMIT_EMAIL};
}

GitOutput run_git(const fs::path& folder, const std::vector<std::string>& args) {
  // Besides the fixed settings, every filter and merge driver by name. A
  // blank merge driver makes a merge that needs it fail instead.
  Settings settings = fixed_settings();
  const Drivers drivers = configured_drivers(folder);
  for (const auto& name : drivers.filters) {
    for (const char* key : {"clean", "smudge", "process"}) settings.emplace_back("filter." + name + "." + key, "");
    settings.emplace_back("filter." + name + ".required", "false");
  }
  for (const auto& name : drivers.merges) settings.emplace_back("merge." + name + ".driver", "");
  return run_plain(folder, args, settings);
}

std::vector<CommitRecord> parse_git_log(const std::string& text) {
  std::vector<CommitRecord> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\x1e', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string piece = text.substr(start, end - start);
    const std::size_t skip = piece.find_first_not_of('\n');
    piece = skip == std::string::npos ? "" : piece.substr(skip);
    if (!trim(piece).empty()) {
      std::vector<std::string> fields;
      std::size_t f = 0;
      for (;;) {
        const std::size_t sep = piece.find('\x1f', f);
        fields.push_back(piece.substr(f, sep == std::string::npos ? std::string::npos : sep - f));
        if (sep == std::string::npos) break;
        f = sep + 1;
      }
      fields.resize(std::max<std::size_t>(fields.size(), 4));
      out.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::vector<StatusEntry> parse_git_status(const std::string& text) {
  std::vector<StatusEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.size() < 3) continue;
    out.push_back({trim(line.substr(0, 2)), line.substr(3)});
  }
  return out;
}

void git_task(const LinkContext& ctx, const Json& payload) {
  if (payload.is_null()) return;
  apply_payload_root(*ctx.state, payload);
  const std::string task_id = task_id_of(payload);
  const std::string op = text_field(payload, "op").value_or("");
  const auto root = ctx.state->root.with([](const auto& r) { return r; });
  if (!root) return send_result(*ctx.state, ctx.link.get(), error_result(task_id, std::string(NO_FOLDER)));
  const Json p = payload.is_object() ? payload : Json::object();
  send_result(*ctx.state, ctx.link.get(), run_op(*root, task_id, op, p));
}

}  // namespace kestrove::desktop::runner
