// The `import` and `export-sessions` commands of the real program, and what
// an import leaves for `--resume`.
// ctest-label: interop.sessions
// ctest-label: e2e
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/claude_export.hpp"
#include "kestrove_cli/interop/json_lines.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"

extern char** environ;

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::source_dir;
using kestrove::testing::write_text;
using Args = std::vector<std::string>;

using Outcome = kestrove::testing::RunOutcome;

fs::path fixture(const std::string& name) { return source_dir() / "tests/fixtures/interop" / name; }

class InteropCmd : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home().string()}, {"KESTROVE_API_BASE", "http://127.0.0.1:9"},
            {"KESTROVE_BROWSER", "off"}, {"NO_COLOR", "1"}};
  }

  Outcome kestrove(const Args& args, std::map<std::string, std::string> extra = {}) {
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    return kestrove::testing::run_program(KESTROVE_PROGRAM, args, project_, vars, "", std::chrono::seconds(120));
  }

  fs::path project_ = fs::canonical(make_dir("project"));

  struct Measured {
    bool exited = false;
    int status = -1;
    std::string out;
    struct rusage usage {};
  };
  // `kestrove import path`, run directly to read the child's peak memory.
  Measured import_measured(const fs::path& path) {
    Measured m;
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return m;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env()) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = KESTROVE_PROGRAM, cmd = "import", arg = path.string();
    char* argv[] = {prog.data(), cmd.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      return m;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) m.out.append(buf, static_cast<std::size_t>(n));
    ::close(out_pipe[0]);
    int status = 0;
    if (::wait4(pid, &status, 0, &m.usage) != pid) return m;
    m.exited = WIFEXITED(status);
    m.status = m.exited ? WEXITSTATUS(status) : -1;
    return m;
  }
};

TEST_F(InteropCmd, ImportPrintsOnStandardOutput) {
  fs::copy_file(fixture("claude_export.json"), project_ / "conversations.json");
  Outcome r = kestrove({"import", "conversations.json", "--primary-only", "--other"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 Imported 2 Claude conversation(s) into local sessions.\n"
            "Run kestrove --resume (or /resume) to pick one and continue.\n");
  EXPECT_EQ(r.err, "");

  // Each path on its own; the status is the last failure.
  Outcome two = kestrove({"import", "missing.json", fixture("chatgpt_export.json").string()});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.out, "No such file: missing.json\n"
                     "\u2713 Imported 3 ChatGPT conversation(s) into local sessions.\n"
                     "Run kestrove --resume (or /resume) to pick one and continue.\n");

  Outcome usage = kestrove({"import", "--primary-only"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "Usage: kestrove import <export.zip | conversations.json> [--primary-only]\n");
}

TEST_F(InteropCmd, ImportedSessionsTakeTheirPlaceInTheResumeList) {
  ::setenv("HOME", home().c_str(), 1);
  // An own session from the day before the oldest conversation and one from now.
  auto write_own = [&](const std::string& id, double updated) {
    Json r = {{"id", id}, {"created", updated}, {"updated", updated}, {"model", "m"},
              {"provider", "fireworks"}, {"cwd", project_.string()}, {"branch", ""},
              {"parent", nullptr}, {"root", id},
              {"messages", Json::array({{{"role", "user"}, {"content", id}}})}};
    write_text(engine::session::sessions_dir() / (id + ".json"), r.dump());
  };
  write_own("20240430-120000-000001", 1714478400);  // 2024-04-30
  write_own("20990101-000000-000002", 4070908800);  // far ahead
  ASSERT_EQ(kestrove({"import", fixture("chatgpt_export.json").string()}).code, 0);
  ASSERT_EQ(kestrove({"import", fixture("claude_export.json").string()}).code, 0);

  std::vector<std::string> order;
  std::vector<double> times;
  for (const auto& r : engine::session::sessions_for_picker(project_.string())) {
    // Listing rows carry the head of a record; the title follows the conversation.
    const std::string title = engine::session::load(r.id)->title;
    order.push_back(title.empty() ? r.id : title);
    times.push_back(r.updated);
  }
  ASSERT_EQ(order.size(), 10u);
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
  // Branches of one conversation share its time; their order among
  // themselves follows the random part of their ids.
  auto group = [&](std::size_t from, std::size_t n) {
    std::vector<std::string> g(order.begin() + static_cast<long>(from),
                               order.begin() + static_cast<long>(from + n));
    std::sort(g.begin(), g.end());
    return g;
  };
  EXPECT_EQ(order[0], "20990101-000000-000002");
  // Saved just now: the conversations without a time of their own.
  EXPECT_EQ(group(1, 3), (std::vector<std::string>{"Empty first (branch 2)",
                                                   "Imported ChatGPT conversation",
                                                   "Imported Claude conversation"}));
  EXPECT_EQ(group(4, 3), (std::vector<std::string>{"Trip plan", "Trip plan (branch 2)",
                                                   "Trip plan (branch 3)"}));  // 2024-05-01 12:00
  EXPECT_EQ(group(7, 2), (std::vector<std::string>{"Regex help", "Regex help (branch 2)"}));  // 10:40
  EXPECT_EQ(order[9], "20240430-120000-000001");
}

// The archive is made here: a member of 600 MiB of zeros, about 600 KiB packed.
TEST_F(InteropCmd, ZipBombIsRefusedWithoutInflating) {
  const fs::path bomb = project_ / "export.zip";
  {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression-level=1");
    ASSERT_EQ(archive_write_open_filename(a, bomb.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "conversations.json");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    const std::size_t total = 600u << 20;
    archive_entry_set_size(e, static_cast<la_int64_t>(total));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    std::string chunk(4u << 20, ' ');
    chunk[0] = '[';
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      archive_write_data(a, chunk.data(), chunk.size());
      chunk[0] = ' ';
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  ASSERT_LT(fs::file_size(bomb), 8u << 20);

  const Measured m = import_measured(bomb);
  ASSERT_TRUE(m.exited);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.out, "Could not read the export: conversations.json in the archive is larger than 512 MiB\n");
  EXPECT_LT(m.usage.ru_maxrss, 100 * 1024) << "peak resident memory in KiB";
  EXPECT_TRUE(engine::session::list_sessions(10).empty());
}

// A small archive whose member is mostly empty conversations: what the text
// parses into is read one conversation at a time, never all at once.
TEST_F(InteropCmd, AMemberOfManyTinyValuesIsReadWithinBoundedMemory) {
  const fs::path zip = project_ / "export.zip";
  {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression-level=1");
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "conversations.json");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    const std::string head =
        R"([{"title": "Kept", "mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["hello"]}}, "children": []}}})";
    std::string chunk;
    for (int i = 0; i < (1 << 20); ++i) chunk += ",{}";
    const int chunks = 21;  // 63 MiB of empty objects
    archive_entry_set_size(e, static_cast<la_int64_t>(head.size() + chunk.size() * chunks + 1));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, head.data(), head.size());
    for (int i = 0; i < chunks; ++i) archive_write_data(a, chunk.data(), chunk.size());
    archive_write_data(a, "]", 1);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  ASSERT_LT(fs::file_size(zip), 2u << 20);

  const Measured m = import_measured(zip);
  ASSERT_TRUE(m.exited);
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_EQ(m.out.substr(0, m.out.find('\n')), "\u2713 Imported 1 ChatGPT conversation(s) into local sessions.");
  // The text and its decoded copy, not the 22 million values it holds.
  EXPECT_LT(m.usage.ru_maxrss, 400 * 1024) << "peak resident memory in KiB";
  ASSERT_EQ(engine::session::list_sessions(10).size(), 1u);
}

TEST_F(InteropCmd, ExportSessionsCommand) {
  ::setenv("HOME", home().c_str(), 1);
  Json r = {{"id", "20250101-120000-a1b2c3"}, {"created", 1735732800}, {"updated", 1735732800},
            {"model", "m"}, {"provider", "fireworks"}, {"cwd", project_.string()}, {"branch", ""},
            {"parent", nullptr}, {"root", "20250101-120000-a1b2c3"},
            {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  write_text(engine::session::sessions_dir() / "20250101-120000-a1b2c3.json", r.dump());
  const std::string root = (home() / ".claude" / "projects").string();

  Outcome dry = kestrove({"export-sessions", "-n"});
  EXPECT_EQ(dry.code, 0);
  EXPECT_EQ(dry.err, "Would mirror 1 session(s) into " + root + ".\n");
  EXPECT_FALSE(fs::exists(root));

  Outcome real = kestrove({"export-claude"});
  EXPECT_EQ(real.code, 0);
  EXPECT_EQ(real.err, "Mirrored 1 session(s) into " + root + ".\nRun `claude --resume` to see them.\n");
  EXPECT_TRUE(fs::exists(fs::path(root) / interop::peer_project_dir(project_.string()) /
                         (interop::claude_session_id("20250101-120000-a1b2c3") + ".jsonl")));

  Outcome off = kestrove({"export-sessions"}, {{"KESTROVE_NO_CLAUDE_COMPAT", "yes"}});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.err, "Claude Code interop is off (KESTROVE_NO_CLAUDE_COMPAT). Nothing to export.\n");
  EXPECT_EQ(off.out, "");
}

}  // namespace
}  // namespace kestrove::cli
