#pragma once
// Scheduled prompts: prompts to run later in a given folder, once after a
// delay, once at a date and time, or again at a fixed interval. The jobs live
// in one per-user file (~/.kestrove/schedule.json). Nothing runs in the
// background: an interactive front end that is open and idle in the folder
// picks up a due job (take_due_job) and runs its prompt as a normal task.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::agents {

/// The usage text of a time expression parse_when cannot read.
inline constexpr std::string_view SCHEDULE_USAGE =
    "use: 'in 2h' | 'every 24h' | 'at 2026-09-24T02:00'";

/// Seconds since the epoch, with a fraction.
using EpochClock = std::function<double()>;

/// The system's wall clock as an EpochClock.
double epoch_now();

/// When a time expression is due.
struct WhenParsed {
  double due = 0;                    ///< seconds since the epoch
  std::optional<long long> interval;  ///< seconds between runs; none: one-shot
};

/// Reads a time expression, trimmed and lower-cased, as a whole:
///   "in <n><unit>"    one-shot, due now + n units
///   "every <n><unit>" recurring every n units, first due now + n units
///   "at <ISO date>"   one-shot at that moment (local time unless an offset
///                     is given)
/// with blanks allowed between the number and the unit (s, m, h, d). The
/// date forms: YYYY-MM-DD (its midnight), or the date, "T" or blanks, and
/// HH, HH:MM, HH:MM:SS or HH:MM:SS.fraction, optionally followed by "Z",
/// ±HH, ±HHMM or ±HH:MM. Throws std::invalid_argument with SCHEDULE_USAGE
/// for any other form, and with a message naming the date for an "at" form
/// whose date or time does not exist. Reads the TZ setting; thread-safe.
WhenParsed parse_when(std::string_view when_text, double now);

/// One scheduled prompt, as stored.
struct ScheduledJob {
  std::string id;      ///< 8 lower-case hexadecimal digits
  std::string cwd;     ///< the working folder, absolute, links resolved
  std::string prompt;
  double next_run = 0;
  std::optional<long long> interval;  ///< none for a one-shot job
  std::string when;                   ///< the time expression as given
  double created = 0;
  std::optional<double> last_run;
};

/// The first line a front end shows when it fires job: "⏰ scheduled task
/// <id>: " and the prompt's first 80 characters. Pure.
std::string fired_line(const ScheduledJob& job);

/// The job file and its operations. Every operation reads the whole file,
/// changes the list in memory and writes it back whole (a unique temporary
/// sibling renamed over it) under a lock file beside it, so processes that
/// add or fire jobs at the same time lose nothing. A missing or unreadable
/// file, or one that is not a JSON array, reads as an empty list; before a
/// write would replace such a file, it is moved aside and the notice says
/// where. Thread-safe; safe across processes.
class Scheduler {
 public:
  /// file: the job file; now: the clock; notice: told of a broken file
  /// that was moved aside (may be empty).
  explicit Scheduler(std::filesystem::path file = default_file(), EpochClock now = epoch_now,
                     std::function<void(const std::string&)> notice = {});

  /// ~/.kestrove/schedule.json (HOME read at each call).
  static std::filesystem::path default_file();

  /// Parses when_text (a failure saves nothing and propagates as
  /// std::invalid_argument), appends a new job for the resolved folder and
  /// saves. Throws std::runtime_error when the file cannot be written.
  ScheduledJob add_job(const std::filesystem::path& cwd, const std::string& prompt,
                       const std::string& when_text);

  /// Removes the jobs whose id equals id exactly and saves; false, without
  /// writing, when there is none. Throws std::runtime_error when the file
  /// cannot be written.
  bool remove_job(const std::string& id);

  /// The jobs of the resolved folder (all jobs when none), by next_run
  /// ascending (a missing value counts as 0; ties keep file order).
  std::vector<ScheduledJob> list_jobs(const std::optional<std::filesystem::path>& cwd = std::nullopt) const;

  /// The jobs of the resolved folder due at now (the clock's now when
  /// absent), the earliest next_run first (ties keep file order).
  std::vector<ScheduledJob> due_jobs(const std::filesystem::path& cwd,
                                     std::optional<double> now = std::nullopt) const;

  /// A recurring job (non-zero interval) gets last_run = now and next_run =
  /// now + interval; any other job with that id is removed. Saves in every
  /// case. Throws std::runtime_error when the file cannot be written.
  void mark_ran(const std::string& id);

  /// The firing step of a front end that is idle in cwd with an agent: the
  /// first of due_jobs (the earliest next_run, so no job starves another),
  /// marked as ran as mark_ran
  /// does, in one step under the lock (so two front ends never take the
  /// same job), or none. A failure to save is ignored: the job is still
  /// returned. The caller shows fired_line and runs the prompt.
  std::optional<ScheduledJob> take_due_job(const std::filesystem::path& cwd);

  /// "" when the job file is missing or usable; else one line naming it and
  /// what is wrong with it ("Could not use <file> (it is not valid JSON);
  /// the next change keeps it aside and starts a new list."), for a front
  /// end that lists the jobs. Reads the file; thread-safe.
  std::string problem() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  EpochClock now_;
  std::function<void(const std::string&)> notice_;
};

}  // namespace kestrove::agents
