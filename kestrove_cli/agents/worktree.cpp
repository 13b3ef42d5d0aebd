#include "kestrove_cli/agents/worktree.hpp"

#include <cstdlib>
#include <map>
#include <random>
#include <system_error>

#include <unistd.h>
#include <utf8proc.h>

#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/agents/text.hpp"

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

// Keeps a patch that could not be applied: beside the repository's own
// state (never in the working tree), else in the temporary folder.
std::optional<fs::path> keep_patch(const Worktree& wt, const std::string& patch) {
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
  return std::nullopt;
}

MergeResult not_applied(const Worktree& wt, const std::string& patch, std::string message) {
  MergeResult out;
  out.kept_patch = keep_patch(wt, patch);
  out.message = std::move(message);
  if (out.kept_patch)
    out.message += " — changes kept in " + out.kept_patch->string();
  else
    out.message += " — the changes could not be kept";
  return out;
}

MergeResult merge_error(const std::string& why) { return {false, "merge error: " + why, {}}; }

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

std::optional<Worktree> create(const fs::path& project, std::string_view label) {
  try {
    if (!is_git_repo(project)) return std::nullopt;
    auto top = git(project, {"rev-parse", "--show-toplevel"});
    if (!run_failure(top).empty() || top.exit_code != 0 || trim(top.out).empty())
      return std::nullopt;
    Worktree wt;
    wt.base = project;
    wt.top = trim(top.out);
    wt.branch = branch_name(label);
    auto dir = make_temp_dir("kst-wt-");
    if (!dir) return std::nullopt;
    wt.path = *dir;
    auto add = git(project, {"worktree", "add", "-b", wt.branch, wt.path.string(), "HEAD"});
    std::error_code ec;
    if (!run_failure(add).empty() || add.exit_code != 0) {
      fs::remove_all(wt.path, ec);
      // A branch made before the checkout failed must not stay behind.
      git(project, {"branch", "-D", wt.branch});
      return std::nullopt;
    }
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
    git(wt.path, {"add", "-A"});
    auto diff = git(wt.path, {"diff", "--cached", "--binary", "HEAD"});
    if (auto why = run_failure(diff); !why.empty()) return merge_error(why);
    // A diff that failed would read as "no changes" and drop the work.
    if (diff.exit_code != 0) return merge_error("git diff failed: " + git_message(diff));
    const std::string& patch = diff.out;
    if (trim(patch).empty()) return {true, "no changes", {}};

    std::vector<fs::path> touched;
    auto names = git(wt.path, {"diff", "--cached", "--name-only", "--no-renames", "-z", "HEAD"});
    if (run_failure(names).empty() && names.exit_code == 0) {
      std::size_t pos = 0;
      while (pos < names.out.size()) {
        std::size_t end = names.out.find('\0', pos);
        if (end == std::string::npos) end = names.out.size();
        if (end > pos) touched.push_back(wt.top / names.out.substr(pos, end - pos));
        pos = end + 1;
      }
    }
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
      return {true, "merged", {}};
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
    return {true, "merged", {}};
  } catch (const std::exception& e) {
    return merge_error(e.what());
  } catch (...) {
    return merge_error("unknown error");
  }
}

void cleanup(const Worktree& wt) {
  try {
    auto r = git(wt.base, {"worktree", "remove", "--force", wt.path.string()});
    std::error_code ec;
    if (r.spawn_failed) {
      fs::remove_all(wt.path, ec);
    } else if (r.exit_code != 0 && fs::exists(wt.path, ec)) {
      // A checkout git would not remove still goes, and git forgets it.
      fs::remove_all(wt.path, ec);
      git(wt.base, {"worktree", "prune"});
    }
    git(wt.base, {"branch", "-D", wt.branch});
  } catch (...) {
  }
}

}  // namespace kestrove::agents
