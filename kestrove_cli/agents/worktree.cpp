#include "kestrove_cli/agents/worktree.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#include <unistd.h>
#include <utf8proc.h>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/engine/git_facts.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSlugLength = 24;
constexpr std::size_t kMessageLength = 300;

common::ProcessResult git(const fs::path& dir, std::vector<std::string> args,
                          std::optional<std::string> input = std::nullopt,
                          std::map<std::string, std::string> env_add = {}) {
  common::ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIMEOUT);
  o.stdin_data = std::move(input);
  o.env_add = std::move(env_add);
  o.env_add["GIT_TERMINAL_PROMPT"] = "0";
  return common::run_process(o);
}

// Why a git run did not even finish, or "" when it did.
std::string run_failure(const common::ProcessResult& r) {
  if (r.spawn_failed) return r.error.empty() ? "git could not be started" : r.error;
  if (r.timed_out) return "git timed out after " + std::to_string(GIT_TIMEOUT.count()) + " s";
  return {};
}

std::string git_message(const common::ProcessResult& r) {
  std::string text = trim(r.err);
  if (text.empty()) text = trim(r.out);
  return common::cp_prefix(text, kMessageLength);
}

std::string random_hex(std::size_t digits) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += kHex[rng() % 16];
  return out;
}

std::optional<fs::path> make_temp_dir(const std::string& prefix) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return std::nullopt;
  return fs::path(templ);
}

MergeResult not_applied(const Worktree& wt, const std::string& patch, std::string message) {
  MergeResult out;
  out.kept_patch = agents::keep_patch(wt, patch);
  out.message = std::move(message);
  if (out.kept_patch)
    out.message += " — changes kept in " + out.kept_patch->string();
  else
    out.message += " — the changes could not be kept";
  return out;
}


// The commit changes are counted from.
std::string base_of(const Worktree& wt) { return wt.base_commit.empty() ? "HEAD" : wt.base_commit; }

// NUL-separated git output as a list.
std::vector<std::string> split_nul(const std::string& out) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\0', pos);
    if (end == std::string::npos) end = out.size();
    if (end > pos) parts.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// ---- owners of checkouts ----

constexpr std::string_view kOwnerTag = "kestrove sub-agent";

std::string host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

// A process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat), which tells a live owner from a later process that
// reuses its id; none when it is gone or a zombie.
std::optional<std::string> process_start(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;
    if (i == 22) return field;
  }
  return std::nullopt;
}

// The lock reason that names this process as the checkout's owner.
std::string owner_reason(const std::string& base_commit) {
  const long pid = static_cast<long>(::getpid());
  return std::string(kOwnerTag) + " pid=" + std::to_string(pid) +
         " start=" + process_start(pid).value_or("0") + " host=" + host_name() + " base=" + base_commit;
}

// key=value fields of a lock reason of ours; empty for any other reason.
std::map<std::string, std::string> owner_fields(const std::string& reason) {
  std::map<std::string, std::string> out;
  if (!reason.starts_with(kOwnerTag)) return out;
  std::istringstream words(reason.substr(kOwnerTag.size()));
  std::string word;
  while (words >> word)
    if (auto eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  return out;
}

// Whether the checkout's recorded owner may still use it. A checkout of
// another host cannot be judged from here: it counts as live.
bool owner_alive(const std::map<std::string, std::string>& owner) {
  auto pid = owner.find("pid");
  auto start = owner.find("start");
  auto host = owner.find("host");
  if (pid == owner.end() || start == owner.end()) return false;
  if (host != owner.end() && host->second != host_name()) return true;
  try {
    const long id = std::stol(pid->second);
    if (id <= 0) return false;
    const auto now = process_start(id);
    return now && *now == start->second;
  } catch (...) {
    return false;
  }
}

MergeResult merge_error(const std::string& why) { return {false, "merge error: " + why, {}, {}}; }

// Whether a three-way apply of the patch would end without conflicts,
// tried on a copy of the index so that nothing of the project changes.
// The failure output, or none when it would apply cleanly.
std::optional<std::string> three_way_conflicts(const Worktree& wt, const std::string& patch) {
  auto where = git(wt.top, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!run_failure(where).empty() || where.exit_code != 0) return git_message(where);
  auto dir = make_temp_dir("kst-idx-");
  if (!dir) return std::string("cannot make a temporary folder");
  fs::path copy = *dir / "index";
  std::error_code ec;
  fs::path index = trim(where.out);
  if (fs::exists(index, ec)) fs::copy_file(index, copy, ec);
  std::optional<std::string> result;
  if (ec) {
    result = "cannot copy the index: " + ec.message();
  } else {
    auto r = git(wt.top, {"apply", "--cached", "--3way", "-"}, patch,
                 {{"GIT_INDEX_FILE", copy.string()}});
    if (!run_failure(r).empty()) result = run_failure(r);
    else if (r.exit_code != 0) result = git_message(r);
  }
  fs::remove_all(*dir, ec);
  return result;
}

// Applies patch to the project (see merge_back); no ignored files.
MergeResult merge_patch(const Worktree& wt, const std::string& patch,
                        const std::function<void(const std::vector<fs::path>&)>& before_apply) {
  if (trim(patch).empty()) return {true, "no changes", {}, {}};

  std::vector<fs::path> touched;
  auto names = git(wt.path, {"diff", "--cached", "--name-only", "--no-renames", "-z", base_of(wt)});
  if (run_failure(names).empty() && names.exit_code == 0)
    for (const std::string& name : split_nul(names.out)) touched.push_back(wt.top / name);
  auto apply = [&](std::vector<std::string> args) {
    if (before_apply) before_apply(touched);
    return git(wt.top, std::move(args), patch);
  };

  // A plain apply first: a three-way apply demands that every touched
  // file match the index, so an unstaged edit elsewhere in such a file
  // would fail it although the patch fits.
  auto plain = git(wt.top, {"apply", "--check", "-"}, patch);
  if (auto why = run_failure(plain); !why.empty()) return merge_error(why);
  if (plain.exit_code == 0) {
    auto r = apply({"apply", "-"});
    if (auto why = run_failure(r); !why.empty()) return merge_error(why);
    if (r.exit_code != 0) return not_applied(wt, patch, "apply failed: " + git_message(r));
    return {true, "merged", {}, {}};
  }

  auto check = git(wt.top, {"apply", "--check", "--3way", "-"}, patch);
  if (auto why = run_failure(check); !why.empty()) return merge_error(why);
  if (check.exit_code != 0)
    return not_applied(wt, patch,
                       "changes conflict with the main tree — not applied: " + git_message(check));
  // The check passes patches that a three-way apply then writes with
  // conflict markers into the user's files; find those first.
  if (auto conflicts = three_way_conflicts(wt, patch))
    return not_applied(wt, patch,
                       "changes conflict with the main tree — not applied: " + *conflicts);
  auto r = apply({"apply", "--3way", "-"});
  if (auto why = run_failure(r); !why.empty()) return merge_error(why);
  if (r.exit_code != 0) return not_applied(wt, patch, "apply failed: " + git_message(r));
  return {true, "merged", {}, {}};
}

}  // namespace

std::string branch_slug(std::string_view label) {
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < label.size() && count < kSlugLength) {
    char32_t cp = common::decode_cp(label, pos);
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    bool keep = cp == U'-' || cp == U'_';
    switch (category) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        keep = true;
        break;
      default:
        break;
    }
    if (!keep) continue;
    common::append_utf8(out, static_cast<char32_t>(
                                 utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    ++count;
  }
  return out.empty() ? "agent" : out;
}

std::string branch_name(std::string_view label) {
  return "kst/subagent/" + branch_slug(label) + "-" + random_hex(6);
}

bool is_git_repo(const fs::path& folder) {
  try {
    auto r = git(folder, {"rev-parse", "--is-inside-work-tree"});
    return run_failure(r).empty() && r.exit_code == 0 && trim(r.out) == "true";
  } catch (...) {
    return false;
  }
}

namespace {

// git takes its repository-wide locks (refs, config, the worktree list)
// without waiting: two sub-agents adding or removing checkouts of one
// repository at the same moment make one of them fail. Within the program
// these few administrative commands take turns.
std::mutex& worktree_admin() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<Worktree> create(const fs::path& project, std::string_view label) {
  try {
    if (!is_git_repo(project)) return std::nullopt;
    auto top = git(project, {"rev-parse", "--show-toplevel"});
    if (!run_failure(top).empty() || top.exit_code != 0 || trim(top.out).empty())
      return std::nullopt;
    auto head = git(project, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (!run_failure(head).empty() || head.exit_code != 0 || trim(head.out).empty())
      return std::nullopt;
    Worktree wt;
    wt.base = project;
    wt.top = trim(top.out);
    wt.branch = branch_name(label);
    wt.base_commit = trim(head.out);
    auto dir = make_temp_dir("kst-wt-");
    if (!dir) return std::nullopt;
    wt.path = *dir;
    // Locked with its owner from the start: a later run can tell a checkout
    // whose process was killed from one still in use.
    std::unique_lock admin(worktree_admin());
    auto add = git(project, {"worktree", "add", "--lock", "--reason", owner_reason(wt.base_commit), "-b",
                             wt.branch, wt.path.string(), wt.base_commit});
    std::error_code ec;
    if (!run_failure(add).empty() || add.exit_code != 0) {
      fs::remove_all(wt.path, ec);
      // A branch made before the checkout failed must not stay behind.
      git(project, {"branch", "-D", wt.branch});
      return std::nullopt;
    }
    admin.unlock();
    // A sub-agent started in a sub-folder works in the same sub-folder of
    // its checkout, and its patch still applies at the top.
    fs::path rel = fs::weakly_canonical(project, ec).lexically_relative(wt.top);
    wt.run_dir = wt.path;
    if (!ec && !rel.empty() && rel != "." && !rel.string().starts_with("..")) {
      wt.run_dir = wt.path / rel;
      fs::create_directories(wt.run_dir, ec);
    }
    return wt;
  } catch (...) {
    return std::nullopt;
  }
}

MergeResult merge_back(const Worktree& wt,
                       const std::function<void(const std::vector<fs::path>&)>& before_apply) {
  try {
    Changes changes = collect_changes(wt);
    // Changes that could not be read would read as "no changes" and drop
    // the work.
    if (changes.error) return merge_error(*changes.error);
    MergeResult result = merge_patch(wt, changes.patch, before_apply);
    result.ignored = std::move(changes.ignored);
    if (!result.ignored.empty()) {
      if (result.ok) result.message = result.message == "no changes" ? "nothing merged" : "partly merged";
      result.message += " — " + ignored_note(result.ignored);
    }
    return result;
  } catch (const std::exception& e) {
    return merge_error(e.what());
  } catch (...) {
    return merge_error("unknown error");
  }
}

Changes collect_changes(const Worktree& wt) {
  Changes out;
  try {
    git(wt.path, {"add", "-A"});
    auto diff = git(wt.path, {"diff", "--cached", "--binary", base_of(wt)});
    if (auto why = run_failure(diff); !why.empty()) {
      out.error = why;
      return out;
    }
    if (diff.exit_code != 0) {
      out.error = "git diff failed: " + git_message(diff);
      return out;
    }
    out.patch = std::move(diff.out);
    // What `add -A` left out: new files the project's ignore rules cover. A
    // wholly ignored folder is one entry, not its thousands of files.
    auto ignored = git(wt.path, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory",
                                 "--full-name"});
    if (run_failure(ignored).empty() && ignored.exit_code == 0) out.ignored = split_nul(ignored.out);
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown error";
  }
  return out;
}

std::string ignored_note(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string note = "not merged: ";
  const std::size_t named = std::min(paths.size(), MAX_NAMED_IGNORED);
  for (std::size_t i = 0; i < named; ++i) note += (i ? ", " : "") + paths[i];
  if (paths.size() > named) note += " and " + std::to_string(paths.size() - named) + " more";
  return note + " (ignored by git)";
}

std::optional<fs::path> keep_patch(const Worktree& wt, const std::string& patch) {
  try {
    std::string name = wt.branch;
    for (char& c : name)
      if (c == '/') c = '-';
    name += ".patch";
    std::vector<fs::path> dirs;
    auto r = git(wt.top, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (run_failure(r).empty() && r.exit_code == 0 && !trim(r.out).empty())
      dirs.push_back(fs::path(trim(r.out)) / "kestrove-patches");
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    dirs.push_back((ec ? fs::path("/tmp") : tmp) / "kestrove-patches");
    for (const fs::path& dir : dirs) {
      std::error_code ec2;
      fs::create_directories(dir, ec2);
      if (common::atomic_write(dir / name, patch)) return dir / name;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::string keep_changes(const Worktree& wt) {
  Changes changes = collect_changes(wt);
  std::string note;
  if (changes.error) {
    note = "not merged — its changes could not be read: " + *changes.error;
  } else if (!trim(changes.patch).empty()) {
    auto kept = keep_patch(wt, changes.patch);
    note = kept ? "not merged — its changes were kept in " + kept->string()
                : std::string("not merged — its changes could not be kept");
  }
  if (!changes.ignored.empty()) note += (note.empty() ? "" : "; ") + ignored_note(changes.ignored);
  return note;
}

void cleanup(const Worktree& wt) {
  try {
    std::lock_guard admin(worktree_admin());
    // Twice forced: the checkout is locked with its owner.
    auto r = git(wt.base, {"worktree", "remove", "--force", "--force", wt.path.string()});
    std::error_code ec;
    if (r.spawn_failed) {
      fs::remove_all(wt.path, ec);
    } else if (r.exit_code != 0 && fs::exists(wt.path, ec)) {
      // A checkout git would not remove still goes, and git forgets it.
      fs::remove_all(wt.path, ec);
      git(wt.base, {"worktree", "unlock", wt.path.string()});
      git(wt.base, {"worktree", "prune"});
    }
    git(wt.base, {"branch", "-D", wt.branch});
  } catch (...) {
  }
}

namespace {

// Whether the repository whose git folder is git_dir may hold a checkout on
// a scratch branch: git keeps each linked checkout's HEAD in
// <common git folder>/worktrees/<name>/HEAD. Checked before asking git for
// the list, so a run in a repository without one starts no git child for it;
// anything unreadable is left to git.
bool may_hold_scratch_worktree(const std::string& git_dir) {
  try {
    fs::path common = git_dir;
    std::error_code ec;
    if (fs::exists(common / "commondir", ec)) {
      std::ifstream in(common / "commondir");
      std::string line;
      if (!in || !std::getline(in, line)) return true;
      fs::path named = trim(line);
      common = named.is_absolute() ? named : common / named;
    }
    const fs::path worktrees = common / "worktrees";
    if (!fs::exists(worktrees, ec)) return static_cast<bool>(ec);
    for (const auto& entry : fs::directory_iterator(worktrees)) {
      std::ifstream in(entry.path() / "HEAD");
      std::string head;
      if (!in) {
        if (fs::exists(entry.path() / "HEAD", ec)) return true;
        continue;
      }
      std::getline(in, head);
      if (trim(head).starts_with("ref: refs/heads/kst/subagent/")) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

}  // namespace

StaleRecovery recover_stale_worktrees(const fs::path& project) {
  StaleRecovery out;
  try {
    // The top folder and git folder are the run's shared answer: no child
    // of its own.
    const engine::GitFacts facts = engine::git_facts(project.string());
    if (facts.top.empty()) return out;
    if (!facts.git_dir.empty() && !may_hold_scratch_worktree(facts.git_dir)) return out;
    auto list = git(project, {"worktree", "list", "--porcelain", "-z"});
    if (!run_failure(list).empty() || list.exit_code != 0) return out;

    // Entries: "worktree <path>", "branch refs/heads/<name>", "locked
    // <reason>", …, each ended by NUL; an empty field ends an entry.
    struct Entry {
      std::string path, branch, reason;
    };
    std::vector<Entry> entries(1);
    std::size_t pos = 0;
    const std::string& text = list.out;
    while (pos < text.size()) {
      std::size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      const std::string field = text.substr(pos, end - pos);
      pos = end + 1;
      if (field.empty()) {
        entries.emplace_back();
      } else if (field.starts_with("worktree ")) {
        entries.back().path = field.substr(9);
      } else if (field.starts_with("branch refs/heads/")) {
        entries.back().branch = field.substr(18);
      } else if (field.starts_with("locked")) {
        entries.back().reason = field.size() > 7 ? field.substr(7) : "";
      }
    }

    for (const Entry& e : entries) {
      if (e.path.empty() || !e.branch.starts_with("kst/subagent/")) continue;
      const auto owner = owner_fields(e.reason);
      if (owner_alive(owner)) continue;
      Worktree wt;
      wt.path = e.path;
      wt.branch = e.branch;
      wt.base = project;
      wt.top = facts.top;
      if (auto base = owner.find("base"); base != owner.end()) wt.base_commit = base->second;

      std::string patch;
      std::error_code ec;
      if (fs::is_directory(wt.path, ec)) {
        Changes changes = collect_changes(wt);
        if (changes.error) {
          ++out.left;
          continue;
        }
        patch = std::move(changes.patch);
      } else if (!wt.base_commit.empty()) {
        // The checkout is gone (a cleaned temporary folder): what the
        // scratch branch committed is all that is left.
        auto diff = git(project, {"diff", "--binary", wt.base_commit, "refs/heads/" + wt.branch});
        if (run_failure(diff).empty() && diff.exit_code == 0) patch = std::move(diff.out);
      }
      if (!trim(patch).empty()) {
        auto kept = keep_patch(wt, patch);
        if (!kept) {
          ++out.left;  // never removed before its work is safe
          continue;
        }
        out.patches.push_back(*kept);
      }
      cleanup(wt);
      ++out.removed;
    }
  } catch (...) {
  }
  return out;
}

std::string stale_recovery_note(const StaleRecovery& r) {
  std::string note;
  if (r.removed > 0) {
    note = "removed " + std::to_string(r.removed) + " sub-agent worktree" + (r.removed == 1 ? "" : "s") +
           " left by a run that ended without cleaning up";
    if (r.patches.empty()) {
      note += " (no changes in them)";
    } else {
      note += "; their changes were kept in ";
      for (std::size_t i = 0; i < r.patches.size(); ++i) note += (i ? ", " : "") + r.patches[i].string();
    }
  }
  if (r.left > 0)
    note += std::string(note.empty() ? "" : "; ") + std::to_string(r.left) + " stale sub-agent worktree" +
            (r.left == 1 ? " was" : "s were") + " left in place: the changes could not be saved";
  return note;
}

}  // namespace kestrove::agents
