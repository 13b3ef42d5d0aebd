#include "kestrove_cli/agents/scheduler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_env.hpp"

// ctest-label: agents.scheduler

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using testing::home;
using testing::make_dir;
using testing::read_text;
using testing::write_text;

// 2026-01-01T00:00:00Z.
constexpr double kNow = 1767225600.0;

// A fixed time zone without summer time (five and a half hours east of
// UTC), so local dates have one known meaning.
class LocalZone {
 public:
  LocalZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string error_of(const std::string& when_text) {
  try {
    parse_when(when_text, kNow);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ParseWhen, AcceptedForms) {
  LocalZone zone;
  struct Case {
    std::string when_text;
    double due;
    std::optional<long long> interval;
  };
  const double local = -5.5 * 3600;  // local midnight is earlier than UTC's
  const std::vector<Case> cases = {
      {"in 90m", kNow + 5400, std::nullopt},
      {"IN 2H", kNow + 7200, std::nullopt},
      {"in 2 h", kNow + 7200, std::nullopt},
      {"  in\t30s  ", kNow + 30, std::nullopt},
      {"in 1d", kNow + 86400, std::nullopt},
      {"every 24h", kNow + 86400, 86400},
      {"every 0s", kNow, 0},
      {"every   15 m", kNow + 900, 900},
      {"at 2026-09-24T02:00", 1790208000.0 + local + 2 * 3600, std::nullopt},
      {"at 2026-09-24t02:00", 1790208000.0 + local + 2 * 3600, std::nullopt},
      {"at 2026-09-24 02:00", 1790208000.0 + local + 2 * 3600, std::nullopt},
      {"at 2026-09-24", 1790208000.0 + local, std::nullopt},
      {"at 2026-09-24T02", 1790208000.0 + local + 2 * 3600, std::nullopt},
      {"at 2026-09-24T02:00:30.25", 1790208000.0 + local + 2 * 3600 + 30.25, std::nullopt},
      {"at 2026-09-24T02:00Z", 1790208000.0 + 2 * 3600, std::nullopt},
      {"at 2026-09-24T02:00:00+02:00", 1790208000.0, std::nullopt},
      {"at 2026-09-24T02:00-0130", 1790208000.0 + 3.5 * 3600, std::nullopt},
      {"at 2024-02-29", 1709164800.0 + local, std::nullopt},
      {"at 2020-01-01", 1577836800.0 + local, std::nullopt},  // in the past: due at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when_text);
    WhenParsed w;
    ASSERT_NO_THROW(w = parse_when(c.when_text, kNow));
    EXPECT_DOUBLE_EQ(w.due, c.due);
    EXPECT_EQ(w.interval, c.interval);
  }
}

TEST(ParseWhen, RefusedForms) {
  LocalZone zone;
  const std::string usage(SCHEDULE_USAGE);
  for (std::string when_text : {"in 2 hours", "in -5m", "in 5", "in m", "in5m", "every", "every 2w",
                           "tomorrow", "", "at", "at tomorrow", "in 1.5h", "in 5m now",
                           "in 99999999999999999999d"}) {
    SCOPED_TRACE(when_text);
    EXPECT_EQ(error_of(when_text), usage);
  }
  // A date form that names no real moment gets the date reader's message.
  for (std::string when_text : {"at 2026-13-01", "at 2026-02-29", "at 2026-09-24T24:00",
                           "at 2026-09-24T02:60", "at 2026-9-24", "at 2026-09-24T02:00+25:00",
                           "at 2026-09-24x02:00", "at 2026-09-24T02:00 extra"}) {
    SCOPED_TRACE(when_text);
    std::string e = error_of(when_text);
    EXPECT_TRUE(e.starts_with("not a valid date or time: '")) << e;
  }
}

class SchedulerTest : public ::testing::Test {
 protected:
  double now_ = kNow;
  std::vector<std::string> notices_;
  Scheduler scheduler_{Scheduler::default_file(), [this] { return now_; },
                       [this](const std::string& n) { notices_.push_back(n); }};
  fs::path file() const { return home() / ".kestrove" / "schedule.json"; }
};

TEST_F(SchedulerTest, TheFileHoldsTheJobsInTheOrderAdded) {
  fs::path project = make_dir("project");
  ScheduledJob a = scheduler_.add_job(project, "nightly tests", "every 24h");
  ScheduledJob b = scheduler_.add_job(project / ".", "say hi", "in 90m");
  EXPECT_EQ(a.id.size(), 8u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);

  std::string text = read_text(file());
  auto list = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(), nlohmann::ordered_json({{"id", a.id},
                                                    {"cwd", fs::canonical(project).string()},
                                                    {"prompt", "nightly tests"},
                                                    {"next_run", kNow + 86400},
                                                    {"interval", 86400},
                                                    {"when", "every 24h"},
                                                    {"created", kNow},
                                                    {"last_run", nullptr}})
                                .dump());
  EXPECT_TRUE(list[1]["interval"].is_null());
  EXPECT_EQ(list[1]["cwd"], fs::canonical(project).string());
  EXPECT_NE(text.find("\n  {\n    \"id\""), std::string::npos) << text;  // indented by two

  // list_jobs orders by due time; the one-shot job comes first.
  auto listed = scheduler_.list_jobs(project);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(scheduler_.list_jobs().size(), 2u);
  EXPECT_TRUE(scheduler_.list_jobs(make_dir("elsewhere")).empty());

  // A bad time expression saves nothing.
  EXPECT_THROW(scheduler_.add_job(project, "x", "in 2 hours"), std::invalid_argument);
  EXPECT_EQ(read_text(file()), text);
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SchedulerTest, FiringFollowsTheInterval) {
  fs::path project = make_dir("project");
  ScheduledJob daily = scheduler_.add_job(project, "daily", "every 24h");
  ScheduledJob once = scheduler_.add_job(project, "once now", "every 0s");

  // Only the job due now; the first in file order at each check.
  auto due = scheduler_.due_jobs(project);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, once.id);
  auto fired = scheduler_.take_due_job(project);
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->id, once.id);
  EXPECT_FALSE(scheduler_.take_due_job(project));  // "every 0s" is gone after one firing
  EXPECT_EQ(scheduler_.list_jobs().size(), 1u);

  now_ = kNow + 86400 + 5;
  fired = scheduler_.take_due_job(project);
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->id, daily.id);
  auto jobs = scheduler_.list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].last_run, now_);
  EXPECT_DOUBLE_EQ(jobs[0].next_run, now_ + 86400);  // counted from the firing
  EXPECT_TRUE(scheduler_.due_jobs(project).empty());
}

TEST_F(SchedulerTest, TwoDueJobsFireAtTwoChecks) {
  fs::path project = make_dir("project");
  // Due at the same moment: file order decides.
  ScheduledJob first = scheduler_.add_job(project, "first", "in 0s");
  ScheduledJob second = scheduler_.add_job(project, "second", "in 0s");
  ASSERT_EQ(first.next_run, second.next_run);
  EXPECT_EQ(scheduler_.take_due_job(project)->id, first.id);
  EXPECT_EQ(scheduler_.take_due_job(project)->id, second.id);
  EXPECT_FALSE(scheduler_.take_due_job(project));

  // Otherwise the longest overdue goes first, whatever the file order.
  ScheduledJob later = scheduler_.add_job(project, "later", "in 1m");
  ScheduledJob sooner = scheduler_.add_job(project, "sooner", "in 1s");
  now_ += 120;
  auto due = scheduler_.due_jobs(project);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, sooner.id);
  EXPECT_EQ(scheduler_.take_due_job(project)->id, sooner.id);
  EXPECT_EQ(scheduler_.take_due_job(project)->id, later.id);
  EXPECT_FALSE(scheduler_.take_due_job(project));
  scheduler_.mark_ran("nothing-like-this");  // saves anyway, harmlessly
  EXPECT_EQ(read_text(file()), "[]\n");
}

// A short recurring job ahead in the file is due at every check; an
// overdue job after it must still get its turn.
TEST_F(SchedulerTest, AFrequentJobDoesNotStarveAnOverdueOne) {
  fs::path project = make_dir("project");
  ScheduledJob poll = scheduler_.add_job(project, "poll", "every 20s");
  ScheduledJob overdue = scheduler_.add_job(project, "overdue", "at 2020-01-01");
  std::vector<std::string> fired;
  for (int check = 0; check < 3; ++check) {
    now_ += 60;  // the front end's check interval
    if (auto job = scheduler_.take_due_job(project)) fired.push_back(job->id);
  }
  EXPECT_EQ(fired, (std::vector<std::string>{overdue.id, poll.id, poll.id}));
  EXPECT_EQ(scheduler_.list_jobs().size(), 1u);
}

TEST_F(SchedulerTest, FoldersAreComparedResolved) {
  fs::path real = make_dir("real");
  fs::path link = home() / "link";
  fs::create_directory_symlink(real, link);
  scheduler_.add_job(link, "through the link", "in 0s");
  ASSERT_EQ(scheduler_.list_jobs(real).size(), 1u);
  EXPECT_EQ(scheduler_.list_jobs(real)[0].cwd, fs::canonical(real).string());
  EXPECT_EQ(scheduler_.list_jobs(link).size(), 1u);
  EXPECT_EQ(scheduler_.due_jobs(link).size(), 1u);
}

TEST_F(SchedulerTest, RemovingAnUnknownIdLeavesTheFileUntouched) {
  fs::path project = make_dir("project");
  ScheduledJob job = scheduler_.add_job(project, "p", "in 5m");
  fs::file_time_type before = fs::last_write_time(file());
  std::string text = read_text(file());
  EXPECT_FALSE(scheduler_.remove_job("deadbeef"));
  EXPECT_FALSE(scheduler_.remove_job(job.id.substr(0, 4)));  // exact ids only
  EXPECT_EQ(read_text(file()), text);
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_TRUE(scheduler_.remove_job(job.id));
  EXPECT_TRUE(scheduler_.list_jobs().empty());
}

TEST_F(SchedulerTest, ABrokenFileReadsEmptyAndIsKeptAsideBeforeTheNextWrite) {
  fs::path project = make_dir("project");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"torn", [&] { write_text(file(), "[{\"id\": \"12345678\", "); }, "it is not valid JSON"},
      {"no list", [&] { write_text(file(), "{\"jobs\": []}"); }, "it does not hold a list of jobs"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "it is not a regular file"},
      {"huge",
       [&] {
         write_text(file(), "[]");
         fs::resize_file(file(), std::uintmax_t{2} << 30);
       },
       "it is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    fs::create_directories(file().parent_path());
    fs::remove_all(file());
    for (const auto& e : fs::directory_iterator(home() / ".kestrove"))
      if (e.path().filename().string().starts_with("schedule.json.broken-")) fs::remove(e.path());
    c.make();
    const auto made = fs::symlink_status(file()).type();
    EXPECT_TRUE(scheduler_.list_jobs().empty());
    EXPECT_TRUE(scheduler_.due_jobs(project, kNow + 1e9).empty());
    // Listing names the file; reading changes nothing.
    EXPECT_EQ(scheduler_.problem(), "Could not use " + file().string() + " (" + c.words +
                                        "); the next change keeps it aside and starts a new list.");
    EXPECT_EQ(fs::symlink_status(file()).type(), made);
    EXPECT_TRUE(notices_.empty());

    scheduler_.add_job(project, "after", "in 1m");
    EXPECT_EQ(scheduler_.list_jobs().size(), 1u);
    EXPECT_EQ(scheduler_.problem(), "");
    ASSERT_EQ(notices_.size(), 1u);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home() / ".kestrove"))
      if (e.path().filename().string().starts_with("schedule.json.broken-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), made);
    EXPECT_EQ(notices_[0], "Could not use " + file().string() + " (" + c.words + "); kept it as " +
                               aside[0].string() + " and started a new list.");
    fs::remove(file());
  }
  EXPECT_EQ(scheduler_.problem(), "");  // a missing file is no problem
}

TEST_F(SchedulerTest, FiredLineShowsTheFirstEightyCharacters) {
  ScheduledJob job;
  job.id = "0a1b2c3d";
  job.prompt = std::string(79, 'x') + "éé-more";
  EXPECT_EQ(fired_line(job), "⏰ scheduled task 0a1b2c3d: " + std::string(79, 'x') + "é");
}

TEST_F(SchedulerTest, EightProcessesAddingAtOnceLoseNothing) {
  fs::path project = make_dir("project");
  std::vector<pid_t> children;
  for (int p = 0; p < 8; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      try {
        Scheduler mine;
        for (int i = 0; i < 100; ++i) mine.add_job(project, "job " + std::to_string(p) + "-" + std::to_string(i), "in 1h");
      } catch (...) {
        failures = 1;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto jobs = scheduler_.list_jobs(project);
  EXPECT_EQ(jobs.size(), 800u);
  std::set<std::string> ids, prompts;
  for (const auto& j : jobs) {
    ids.insert(j.id);
    prompts.insert(j.prompt);
  }
  EXPECT_EQ(ids.size(), 800u);
  EXPECT_EQ(prompts.size(), 800u);
}

}  // namespace
}  // namespace kestrove::agents
