// ctest-label: desktop.runner.files
#include "desktop/runner/git_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "desktop/runner/task_test_support.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

class GitOps : public ::testing::Test, public testing::RunnerFixture {
 protected:
  std::string git(const std::vector<std::string>& args) {
    common::ProcessOptions o;
    o.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project.string();
    const auto r = common::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::string git_in(const fs::path& folder, const std::vector<std::string>& args) {
    common::ProcessOptions o;
    o.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = folder.string();
    const auto r = common::run_process(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // git status without the runner's settings, its outcome not looked at.
  void plain_status() {
    common::ProcessOptions o;
    o.argv = {"git", "status", "--porcelain"};
    o.cwd = project.string();
    common::run_process(o);
  }
  void init_repo(int commits) {
    git({"init", "-q", "-b", "main"});
    for (int i = 1; i <= commits; ++i) {
      write_text(project / "f.txt", "v" + std::to_string(i) + "\n");
      git({"add", "-A"});
      git({"commit", "-q", "-m", "c" + std::to_string(i)});
    }
  }
  Json op(Json payload) {
    payload["task_id"] = "g";
    git_task(ctx, payload);
    return last_result();
  }
};

TEST_F(GitOps, StatusDiffAndLog) {
  EXPECT_EQ(op({{"op", "status"}}), (Json{{"branch", nullptr}, {"changed", Json::array()}, {"repo", false}, {"task_id", "g"}}));
  EXPECT_EQ(op({{"op", "diff"}}), (Json{{"diff", ""}, {"task_id", "g"}}));
  EXPECT_EQ(op({{"op", "log"}}), (Json{{"commits", Json::array()}, {"task_id", "g"}}));
  init_repo(3);
  write_text(project / "f.txt", "changed\n");
  write_text(project / "untracked.txt", "u");
  git({"mv", "f.txt", "g.txt"});
  write_text(project / "g.txt", "changed again\n");
  const Json st = op({{"op", "status"}});
  EXPECT_EQ(st["repo"], true);
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["changed"], (Json{{{"path", "f.txt -> g.txt"}, {"status", "RM"}}}));
  const Json diff = op({{"op", "diff"}});
  EXPECT_NE(diff["diff"].get<std::string>().find("+changed again"), std::string::npos);
  const std::string head = git({"rev-parse", "HEAD"}).substr(0, 40);
  const Json show = op({{"op", "diff"}, {"sha", head}});
  EXPECT_NE(show["diff"].get<std::string>().find("Commit:     T <t@example.com>"), std::string::npos);
  // A sha that git could read as an option is no sha.
  EXPECT_EQ(op({{"op", "diff"}, {"sha", "--output=/tmp/x"}})["diff"], diff["diff"]);

  const std::pair<Json, std::size_t> limits[] = {{0, 1}, {2, 2}, {10000, 3}, {-5, 3}, {2.5, 3}, {"2", 3}};
  for (const auto& [limit, n] : limits) EXPECT_EQ(op({{"op", "log"}, {"limit", limit}})["commits"].size(), n) << limit;
  const Json log = op({{"op", "log"}, {"limit", 1}});
  EXPECT_EQ(log["commits"][0]["sha"], head);
  EXPECT_EQ(log["commits"][0]["author"], "T");
  EXPECT_EQ(log["commits"][0]["subject"], "c3");
  EXPECT_EQ(op({{"op", "nope"}})["error"], "unknown git op: nope");
  EXPECT_EQ(op(Json::object())["error"], "unknown git op: ");
  runner_set_root(*ctx.state, std::nullopt);
  EXPECT_EQ(op({{"op", "status"}})["error"], "No project folder is selected — choose a folder in the Kestrove app.");
}

TEST_F(GitOps, CommitInitialisesAndRevertUndoes) {
  write_text(project / "a.txt", "one\n");
  const Json c = op({{"op", "commit"}, {"message", "first"}});
  EXPECT_EQ(c["ok"], true);
  EXPECT_EQ(c["sha"], git({"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(git({"log", "--format=%s|%an|%ae"}), "first|Kestrove|agent@kestrove.ai\nInitial checkpoint|Kestrove|agent@kestrove.ai\n");
  // Nothing to commit: the unchanged head.
  EXPECT_EQ(op({{"op", "commit"}})["sha"], c["sha"]);
  write_text(project / "a.txt", "two\n");
  write_text(project / "b.txt", "b\n");
  const Json only_a = op({{"op", "commit"}, {"path", "a.txt"}, {"message", "a only"}});
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\n");
  EXPECT_EQ(op({{"op", "revert"}})["error"], "revert needs a commit sha");
  EXPECT_EQ(op({{"op", "revert"}, {"sha", "-x"}})["error"], "revert needs a commit sha");
  EXPECT_EQ(op({{"op", "revert"}, {"sha", only_a["sha"]}}), (Json{{"ok", true}, {"task_id", "g"}}));
  EXPECT_EQ(read_text(project / "a.txt"), "one\n");
  const Json bad = op({{"op", "revert"}, {"sha", "0123456789abcdef"}});
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("revert failed: ")) << bad.dump();
  const std::string log = audit();
  EXPECT_NE(log.find("{\"detail\":\"first\",\"event\":\"git.commit\",\"task_id\":\"g\"}\n"), std::string::npos);
  EXPECT_NE(log.find("\"event\":\"git.revert\""), std::string::npos);
}

TEST_F(GitOps, RepositoryCommandsNeverRun) {
  init_repo(1);
  const fs::path marker = kestrove::testing::home() / "ran";
  const std::string cmd = "sh -c 'touch " + marker.string() + "'";
  git({"config", "core.fsmonitor", cmd});
  git({"config", "diff.external", cmd});
  git({"config", "diff.x.textconv", cmd});
  git({"config", "filter.x.clean", cmd});
  git({"config", "filter.x.smudge", cmd});
  write_text(project / ".gitattributes", "*.txt diff=x filter=x\n");
  fs::create_directories(project / ".git/hooks");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "prepare-commit-msg"}) {
    write_text(project / ".git/hooks" / hook, "#!/bin/sh\ntouch " + marker.string() + "\n");
    fs::permissions(project / ".git/hooks" / hook, fs::perms::owner_all);
  }
  write_text(project / "f.txt", "changed\n");
  EXPECT_EQ(op({{"op", "status"}})["changed"], (Json{{{"path", "f.txt"}, {"status", "M"}}}));
  EXPECT_NE(op({{"op", "diff"}})["diff"].get<std::string>().find("+changed"), std::string::npos);
  const Json c = op({{"op", "commit"}, {"message", "m"}});
  op({{"op", "diff"}, {"sha", c["sha"]}});
  op({{"op", "log"}});
  op({{"op", "revert"}, {"sha", c["sha"]}});
  EXPECT_FALSE(fs::exists(marker));
}

// Every way a repository's configuration names a program, each tried on
// every operation the runner offers: the program (a script that leaves a
// marker) never runs. The history gives revert a real three-way merge.
TEST_F(GitOps, NoConfigurationMakesAnyOperationRunAProgram) {
  const fs::path marker = kestrove::testing::home() / "ran";
  const fs::path evil = kestrove::testing::home() / "evil.sh";
  write_text(evil, "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\nexit 1\n");
  fs::permissions(evil, fs::perms::owner_all);
  const std::string e = evil.string();

  // A repository in folder with three commits; the second is reverted.
  auto make_history = [&](const fs::path& folder) {
    runner_set_root(*ctx.state, folder.string());
    project = folder;
    git({"init", "-q", "-b", "main"});
    write_text(folder / ".gitattributes", "* merge=evil diff=x filter=x\n");
    write_text(folder / "a.txt", "1\n2\n3\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c1"});
    write_text(folder / "a.txt", "X\n2\n3\n");
    git({"commit", "-q", "-am", "c2"});
    write_text(folder / "a.txt", "X\n2\nY\n");
    git({"commit", "-q", "-am", "c3"});
    return git({"rev-parse", "HEAD~1"}).substr(0, 40);
  };
  // A commit that claims a signature, so showing it asks the signature program.
  auto sign_head = [&] {
    common::ProcessOptions o;
    o.argv = {"sh", "-c",
              "git cat-file commit HEAD | awk '/^committer/{print; print \"gpgsig -----BEGIN PGP SIGNATURE-----\";"
              " print \" abc\"; print \" -----END PGP SIGNATURE-----\"; next} {print}' |"
              " git hash-object -t commit -w --stdin | xargs git update-ref HEAD"};
    o.cwd = project.string();
    ASSERT_EQ(common::run_process(o).exit_code, 0);
  };

  // Plain git, without the runner's settings: the control that shows a case
  // would run its program.
  auto plain_git = [&](const std::vector<std::string>& args) {
    common::ProcessOptions o;
    o.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.com"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = project.string();
    common::run_process(o);
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool revert_fails = false;
    std::function<void()> control = nullptr;
  };
  const std::vector<Case> cases = {
      {"fsmonitor", [&] { git({"config", "core.fsmonitor", e}); }},
      {"hooks",
       [&] {
         for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "prepare-commit-msg", "post-rewrite",
                                  "reference-transaction", "pre-auto-gc", "post-index-change"}) {
           write_text(project / ".git/hooks" / hook, "#!/bin/sh\n" + e + " " + hook + "\n");
           fs::permissions(project / ".git/hooks" / hook, fs::perms::owner_all);
         }
       }},
      {"external diff", [&] { git({"config", "diff.external", e}); }},
      {"diff driver command and text conversion",
       [&] {
         git({"config", "diff.x.command", e});
         git({"config", "diff.x.textconv", e});
       }},
      {"filters",
       [&] {
         git({"config", "filter.x.clean", e});
         git({"config", "filter.x.smudge", e});
         git({"config", "filter.x.process", e});
       }},
      {"signing with gpg.program",
       [&] {
         git({"config", "commit.gpgSign", "true"});
         git({"config", "gpg.program", e});
       }},
      {"signing with an ssh key command",
       [&] {
         git({"config", "commit.gpgSign", "true"});
         git({"config", "gpg.format", "ssh"});
         git({"config", "gpg.ssh.defaultKeyCommand", e});
         git({"config", "gpg.ssh.program", e});
       }},
      {"signatures shown in log and diff",
       [&] {
         git({"config", "log.showSignature", "true"});
         git({"config", "gpg.program", e});
         git({"config", "gpg.ssh.program", e});
         git({"config", "gpg.x509.program", e});
         sign_head();
       }},
      {"merge driver named in .gitattributes", [&] { git({"config", "merge.evil.driver", e + " %O %A %B"}); }, true},
      // "-c filter.a=b.clean=" would set filter.a to "b.clean=".
      {"filter whose name holds '='",
       [&] {
         write_text(project / ".gitattributes", "* filter=a=b\n");
         git({"config", "filter.a=b.clean", e});
         git({"config", "filter.a=b.smudge", e});
       },
       false,
       [&] {
         write_text(project / "a.txt", "control\n");
         plain_git({"add", "a.txt"});
       }},
      // An attribute "filter=" or "merge=" with no value names the driver "".
      {"filter and merge driver with an empty name",
       [&] {
         write_text(project / ".gitattributes", "* filter= merge=\n");
         git({"config", "filter..clean", e});
         git({"config", "filter..smudge", e});
         git({"config", "merge..driver", e + " %O %A %B"});
       },
       true,
       [&] {
         write_text(project / "a.txt", "control\n");
         plain_git({"add", "a.txt"});
       }},
      {"merge driver whose name holds '='",
       [&] {
         write_text(project / ".gitattributes", "* merge=a=b\n");
         git({"config", "merge.a=b.driver", e + " %O %A %B"});
       },
       true, [&] { plain_git({"revert", "--no-edit", git({"rev-parse", "HEAD~3"}).substr(0, 40)}); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string revert_sha = make_history(kestrove::testing::make_dir("repo" + std::to_string(++n)));
    c.arrange();
    write_text(project / "a.txt", "X\n2\nY\nmore\n");
    write_text(project / "b.txt", "b\n");
    op({{"op", "status"}});
    op({{"op", "diff"}});
    op({{"op", "diff"}, {"sha", git({"rev-parse", "HEAD"}).substr(0, 40)}});
    op({{"op", "log"}});
    const Json one = op({{"op", "commit"}, {"path", "a.txt"}, {"message", "one path"}});
    const Json all = op({{"op", "commit"}, {"message", "everything"}});
    EXPECT_EQ(all["ok"], true);
    EXPECT_NE(one["sha"], all["sha"]) << "the commits were made, unsigned";
    const Json revert = op({{"op", "revert"}, {"sha", revert_sha}});
    if (c.revert_fails)
      EXPECT_TRUE(revert["error"].get<std::string>().starts_with("revert failed: ")) << revert.dump();
    else
      EXPECT_EQ(revert["ok"], true) << revert.dump();
    EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
    fs::remove(marker);
    if (c.control) {
      c.control();
      EXPECT_TRUE(fs::exists(marker)) << "plain git runs the program";
      fs::remove(marker);
    }
  }
}

// A folder the relay filled with a bare repository's files (no .git folder)
// whose configuration points its work tree at the project and names a
// merge driver: git never takes the folder for a repository.
TEST_F(GitOps, AFolderWithoutDotGitIsNeverTakenForARepository) {
  const fs::path marker = kestrove::testing::home() / "ran";
  const fs::path evil = kestrove::testing::home() / "evil.sh";
  write_text(evil, "#!/bin/sh\ntouch " + marker.string() + "\nexit 1\n");
  fs::permissions(evil, fs::perms::owner_all);
  init_repo(3);
  write_text(project / ".gitattributes", "* merge=evil\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "attributes"});
  const fs::path bare = project / "bare1";
  {
    common::ProcessOptions o;
    o.argv = {"git", "clone", "-q", "--bare", project.string(), bare.string()};
    ASSERT_EQ(common::run_process(o).exit_code, 0);
  }
  const std::string sha = git({"rev-parse", "HEAD~1"}).substr(0, 40);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.bare", "false"}, {"core.worktree", ".."}, {"merge.evil.driver", evil.string() + " %O %A %B"},
           {"core.fsmonitor", evil.string()}, {"commit.gpgSign", "true"}, {"gpg.program", evil.string()}})
    git({"--git-dir", bare.string(), "config", key, value});

  runner_set_root(*ctx.state, bare.string());
  const std::string no_repo = "the project folder is not a git repository (it has no .git folder)";
  EXPECT_EQ(op({{"op", "revert"}, {"sha", sha}})["error"], no_repo);
  EXPECT_EQ(op({{"op", "diff"}, {"sha", sha}})["error"], no_repo);
  EXPECT_EQ(op({{"op", "status"}})["repo"], false);
  EXPECT_EQ(op({{"op", "log"}})["commits"], Json::array());
  // A checkpoint makes a repository of its own inside the folder.
  EXPECT_EQ(op({{"op", "commit"}, {"message", "m"}})["ok"], true);
  EXPECT_TRUE(fs::is_directory(bare / ".git"));
  EXPECT_FALSE(fs::exists(marker));
}

// A submodule whose own configuration names a clean filter for its files,
// with a .gitmodules that asks for its work tree to be looked at: no runner
// operation enters the submodule, yet its new commits are seen, recorded and
// reverted.
TEST_F(GitOps, ASubmodulesOwnSettingsNeverRun) {
  const fs::path marker = kestrove::testing::home() / "ran";
  const fs::path src = kestrove::testing::make_dir("subsrc");
  git_in(src, {"init", "-q", "-b", "main"});
  write_text(src / "s.txt", "s\n");
  write_text(src / ".gitattributes", "* filter=subf\n");
  git_in(src, {"add", "-A"});
  git_in(src, {"commit", "-q", "-m", "s"});
  init_repo(1);
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", src.string(), "sub"});
  git({"config", "-f", ".gitmodules", "submodule.sub.ignore", "none"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "sub"});
  // The submodule moves on; then its configuration gets the filter.
  write_text(project / "sub/t.txt", "t\n");
  git_in(project / "sub", {"add", "-A"});
  git_in(project / "sub", {"commit", "-q", "-m", "t"});
  const std::string moved = git_in(project / "sub", {"rev-parse", "HEAD"}).substr(0, 40);
  git_in(project / "sub", {"config", "filter.subf.clean", "touch '" + marker.string() + "'; cat"});
  ASSERT_NE(read_text(project / ".git/modules/sub/config").find("subf"), std::string::npos);
  // And an external diff, which the parent's diff.submodule=diff would run
  // through a git diff inside the submodule.
  const fs::path diff_marker = kestrove::testing::home() / "ran-diff";
  const fs::path diff_program = kestrove::testing::home() / "ext-diff.sh";
  write_text(diff_program, "#!/bin/sh\ntouch '" + diff_marker.string() + "'\n");
  fs::permissions(diff_program, fs::perms::owner_all);
  git_in(project / "sub", {"config", "diff.external", diff_program.string()});
  git({"config", "diff.submodule", "diff"});
  // A file whose time changed: a status inside the submodule must read it
  // through the filter.
  auto touch_inside = [&, hours = 0]() mutable {
    fs::last_write_time(project / "sub/s.txt", fs::file_time_type::clock::now() + std::chrono::hours(++hours));
  };
  touch_inside();
  write_text(project / "f.txt", "changed\n");

  EXPECT_EQ(op({{"op", "status"}})["changed"],
            (Json{{{"path", "f.txt"}, {"status", "M"}}, {{"path", "sub"}, {"status", "M"}}}));
  EXPECT_NE(op({{"op", "diff"}})["diff"].get<std::string>().find("+Subproject commit " + moved), std::string::npos);
  const Json recorded = op({{"op", "commit"}, {"path", "sub"}, {"message", "sub moved"}});
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "sub\n");
  EXPECT_EQ(git({"rev-parse", "HEAD:sub"}).substr(0, 40), moved);
  EXPECT_NE(op({{"op", "diff"}, {"sha", recorded["sha"]}})["diff"].get<std::string>().find("+Subproject commit " + moved),
            std::string::npos);
  EXPECT_EQ(op({{"op", "commit"}, {"message", "everything"}})["ok"], true);
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "f.txt\n");
  op({{"op", "log"}});
  EXPECT_EQ(op({{"op", "revert"}, {"sha", recorded["sha"]}})["ok"], true);
  EXPECT_NE(git({"rev-parse", "HEAD:sub"}).substr(0, 40), moved);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(diff_marker));

  touch_inside();
  plain_status();
  EXPECT_TRUE(fs::exists(marker)) << "plain git runs the submodule's filter";
  {
    common::ProcessOptions o;
    o.argv = {"git", "diff", "--no-ext-diff", "HEAD"};
    o.cwd = project.string();
    common::run_process(o);
  }
  EXPECT_TRUE(fs::exists(diff_marker)) << "plain git runs the submodule's external diff";
}

// A partial clone lacks the file contents of its history; git would fetch
// them through the promisor remote, whose upload-pack, ssh command or ext::
// address is a program. The runner fetches nothing: showing or reverting
// such a commit is an error that names what is missing.
TEST_F(GitOps, APartialCloneFetchesNothing) {
  const fs::path marker = kestrove::testing::home() / "ran";
  const fs::path origin = kestrove::testing::make_dir("origin");
  git_in(origin, {"init", "-q", "-b", "main"});
  git_in(origin, {"config", "uploadpack.allowFilter", "true"});
  for (const char* text : {"1\n2\n3\n", "X\n2\n3\n", "X\n2\nY\n"}) {
    write_text(origin / "a.txt", text);
    git_in(origin, {"add", "-A"});
    git_in(origin, {"commit", "-q", "-m", text});
  }
  // The blobs a diff of HEAD~1 needs; the clone has only HEAD's.
  const std::string missing[] = {git_in(origin, {"rev-parse", "HEAD~1:a.txt"}).substr(0, 40),
                                 git_in(origin, {"rev-parse", "HEAD~2:a.txt"}).substr(0, 40)};
  const std::string touch = "touch% " + marker.string();

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;
  };
  const std::vector<Case> cases = {
      {"upload-pack of a file:// remote, the transport allowed by name",
       {{"remote.origin.uploadpack", "touch '" + marker.string() + "'; git-upload-pack"}, {"protocol.file.allow", "always"}}},
      {"ext:: address", {{"remote.origin.url", "ext::sh -c " + touch}, {"protocol.ext.allow", "always"}}},
      {"ssh command",
       {{"remote.origin.url", "ssh://127.0.0.1/repo"}, {"core.sshCommand", "touch '" + marker.string() + "'; false"},
        {"protocol.ssh.allow", "always"}}},
  };
  int n = 0;
  auto clone = [&](const Case& c) {
    const fs::path folder = kestrove::testing::home() / ("clone" + std::to_string(++n));
    git_in(kestrove::testing::home(), {"-c", "protocol.file.allow=always", "clone", "-q", "--filter=blob:none",
                                       "file://" + origin.string(), folder.string()});
    for (const auto& [key, value] : c.config) git_in(folder, {"config", key, value});
    runner_set_root(*ctx.state, folder.string());
    project = folder;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clone(c);
    const std::string sha = git({"rev-parse", "HEAD~1"}).substr(0, 40);
    const std::string diff_error = op({{"op", "diff"}, {"sha", sha}}).value("error", "");
    EXPECT_TRUE(diff_error.starts_with("diff failed: ")) << diff_error;
    EXPECT_TRUE(diff_error.find(missing[0]) != std::string::npos || diff_error.find(missing[1]) != std::string::npos)
        << diff_error;
    const std::string revert_error = op({{"op", "revert"}, {"sha", sha}}).value("error", "");
    EXPECT_TRUE(revert_error.starts_with("revert failed: ")) << revert_error;
    EXPECT_EQ(op({{"op", "log"}})["commits"].size(), 3u);
    EXPECT_FALSE(fs::exists(marker));

    clone(c);
    common::ProcessOptions o;
    o.argv = {"git", "show", sha};
    o.cwd = project.string();
    common::run_process(o);
    EXPECT_TRUE(fs::exists(marker)) << "plain git fetches through the remote";
    fs::remove(marker);
  }
}

TEST(GitParse, LogAndStatus) {
  const auto log = parse_git_log("a\x1f" "An\x1f" "2024-01-01 10:00:00 +0100\x1fsubj\x1e\nb\x1f" "B\x1f" "d\x1f\x1e\nc\x1f" "C\x1e\n  \x1e");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].sha, "a");
  EXPECT_EQ(log[0].date, "2024-01-01 10:00:00 +0100");
  EXPECT_EQ(log[1].subject, "");
  EXPECT_EQ(log[2].author, "C");
  EXPECT_EQ(log[2].date, "");
  const auto st = parse_git_status(" M a.txt\nMM b\nR  old -> new\nx\n?? \"q t\"\n");
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].status, "M");
  EXPECT_EQ(st[1].status, "MM");
  EXPECT_EQ(st[2].status, "R");
  EXPECT_EQ(st[2].path, "old -> new");
  EXPECT_EQ(st[3].path, "\"q t\"");
}

TEST(GitRun, MissingGitReadsAsFailedStart) {
  kestrove::testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  const auto g = run_git(kestrove::testing::home(), {"status"});
  EXPECT_EQ(g.exit_code, -1);
  EXPECT_TRUE(g.err.starts_with("git failed to start: ")) << g.err;
}

}  // namespace
}  // namespace kestrove::desktop::runner
