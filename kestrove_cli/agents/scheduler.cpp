#include "kestrove_cli/agents/scheduler.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/json_depth.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/agents/text.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
// Far enough for any real schedule; beyond it the seconds lose their
// meaning as a date.
constexpr double kMaxSeconds = 1e11;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void usage() { throw std::invalid_argument(std::string(SCHEDULE_USAGE)); }

[[noreturn]] void bad_date(const std::string& text) {
  throw std::invalid_argument("not a valid date or time: '" + text +
                              "' (use YYYY-MM-DD, optionally with THH:MM[:SS] and a UTC offset "
                              "such as Z or +02:00)");
}

// "<n><blanks><unit>" as seconds.
long long amount(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  if (i == 0) usage();
  std::string_view number = rest.substr(0, i);
  while (i < rest.size() && common::is_space(rest[i])) ++i;
  if (i + 1 != rest.size()) usage();
  long long unit = 0;
  switch (rest[i]) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: usage();
  }
  long long n = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || ptr != number.data() + number.size()) usage();
  if (static_cast<double>(n) * static_cast<double>(unit) > kMaxSeconds) usage();
  return n * unit;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

// A fixed run of digits at pos, advancing it; -1 when they are not there.
int digits(std::string_view s, std::size_t& pos, std::size_t count) {
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_digit(s[pos + i])) return -1;
    v = v * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return v;
}

// An ISO 8601 date or date and time (already lower-cased) as epoch seconds.
double parse_iso(const std::string& text) {
  std::string_view s = text;
  std::size_t p = 0;
  int year = digits(s, p, 4);
  if (year < 0 || p >= s.size() || s[p++] != '-') bad_date(text);
  int month = digits(s, p, 2);
  if (month < 0 || p >= s.size() || s[p++] != '-') bad_date(text);
  int day = digits(s, p, 2);
  if (day < 0 || year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    bad_date(text);

  int hour = 0, minute = 0, second = 0;
  double fraction = 0;
  std::optional<int> offset;  // seconds east of UTC
  if (p < s.size()) {
    if (s[p] == 't') {
      ++p;
    } else if (common::is_space(s[p])) {
      while (p < s.size() && common::is_space(s[p])) ++p;
    } else {
      bad_date(text);
    }
    hour = digits(s, p, 2);
    if (hour < 0 || hour > 23) bad_date(text);
    if (p < s.size() && s[p] == ':') {
      ++p;
      minute = digits(s, p, 2);
      if (minute < 0 || minute > 59) bad_date(text);
      if (p < s.size() && s[p] == ':') {
        ++p;
        second = digits(s, p, 2);
        if (second < 0 || second > 59) bad_date(text);
        if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
          ++p;
          std::size_t start = p;
          double scale = 0.1;
          while (p < s.size() && is_digit(s[p])) {
            fraction += (s[p] - '0') * scale;
            scale /= 10;
            ++p;
          }
          if (p == start || p - start > 9) bad_date(text);
        }
      }
    }
    if (p < s.size()) {
      if (s[p] == 'z') {
        ++p;
        offset = 0;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p++] == '-' ? -1 : 1;
        int oh = digits(s, p, 2), om = 0;
        if (oh < 0 || oh > 23) bad_date(text);
        if (p < s.size()) {
          if (s[p] == ':') ++p;
          om = digits(s, p, 2);
          if (om < 0 || om > 59) bad_date(text);
        }
        offset = sign * (oh * 3600 + om * 60);
      }
    }
    if (p != s.size()) bad_date(text);
  }

  if (offset) {
    double utc = static_cast<double>(days_from_civil(year, month, day)) * 86400 + hour * 3600 +
                 minute * 60 + second - *offset;
    return utc + fraction;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone's rules decide summer time
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) bad_date(text);
  return static_cast<double>(t) + fraction;
}

std::string random_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static constexpr char hex[] = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string id;
  for (int i = 0; i < 8; ++i) id += hex[(v >> (i * 4)) & 0xf];
  return id;
}

double number_or(const Json& job, const char* key, double fallback) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

std::string text_or_empty(const Json& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<long long> interval_of(const Json& job) {
  auto it = job.find("interval");
  if (it == job.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<long long>(v);
}

ScheduledJob to_job(const Json& j) {
  ScheduledJob job;
  job.id = text_or_empty(j, "id");
  job.cwd = text_or_empty(j, "cwd");
  job.prompt = text_or_empty(j, "prompt");
  job.next_run = number_or(j, "next_run", 0);
  job.interval = interval_of(j);
  job.when = text_or_empty(j, "when");
  job.created = number_or(j, "created", 0);
  if (auto it = j.find("last_run"); it != j.end() && it->is_number()) job.last_run = it->get<double>();
  return job;
}

Json to_json(const ScheduledJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["cwd"] = job.cwd;
  j["prompt"] = job.prompt;
  j["next_run"] = job.next_run;
  j["interval"] = job.interval ? Json(*job.interval) : Json(nullptr);
  j["when"] = job.when;
  j["created"] = job.created;
  j["last_run"] = job.last_run ? Json(*job.last_run) : Json(nullptr);
  return j;
}

std::string resolved(const fs::path& cwd) { return common::resolve_path(cwd.string()).string(); }

// The file's list, or why it could not be used.
struct Loaded {
  Json list = Json::array();
  bool exists = false;
  std::string broken;  // empty when the list is usable
};

/// Schedules are small records; a file larger than this is refused unread.
constexpr std::size_t MAX_SCHEDULE_FILE_BYTES = 16 << 20;

Loaded load(const fs::path& file) {
  Loaded out;
  std::error_code ec;
  out.exists = fs::exists(fs::symlink_status(file, ec)) && !ec;
  if (!out.exists) return out;
  std::string text;
  std::string error;
  if (!common::read_file_capped(file, text, MAX_SCHEDULE_FILE_BYTES, &error)) {
    out.broken = common::read_failure_words(file, error, MAX_SCHEDULE_FILE_BYTES);
    return out;
  }
  Json parsed;
  std::string why;
  if (!common::try_parse_explained(text, parsed, &why)) {
    out.broken = "it is not valid JSON";
    return out;
  }
  if (!parsed.is_array()) {
    out.broken = "it does not hold a list of jobs";
    return out;
  }
  out.list = std::move(parsed);
  return out;
}

std::mutex& process_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

double epoch_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

WhenParsed parse_when(std::string_view when_text, double now) {
  std::string s = lower_ascii(trim(when_text));
  std::size_t word = 0;
  while (word < s.size() && s[word] >= 'a' && s[word] <= 'z') ++word;
  std::size_t rest = word;
  while (rest < s.size() && common::is_space(s[rest])) ++rest;
  if (rest == word || rest == s.size()) usage();  // the keyword needs blanks and something after
  const std::string keyword = s.substr(0, word);
  const std::string_view tail = std::string_view(s).substr(rest);
  WhenParsed out;
  if (keyword == "in") {
    out.due = now + static_cast<double>(amount(tail));
  } else if (keyword == "every") {
    long long interval = amount(tail);
    out.interval = interval;
    out.due = now + static_cast<double>(interval);
  } else if (keyword == "at") {
    if (tail.empty() || !is_digit(tail[0])) usage();
    out.due = parse_iso(std::string(tail));
  } else {
    usage();
  }
  return out;
}

std::string fired_line(const ScheduledJob& job) {
  return "⏰ scheduled task " + job.id + ": " + common::cp_prefix(job.prompt, 80);
}

Scheduler::Scheduler(fs::path file, EpochClock now, std::function<void(const std::string&)> notice)
    : file_(std::move(file)), now_(now ? std::move(now) : EpochClock(epoch_now)),
      notice_(std::move(notice)) {}

fs::path Scheduler::default_file() { return common::state_dir() / "schedule.json"; }

namespace {

// One read-change-write under the lock. change returns whether to write.
template <typename Change>
void update(const fs::path& file, const std::function<void(const std::string&)>& notice,
            Change&& change) {
  fs::path lock_path = file;
  lock_path += ".lock";
  common::FileLock lock(process_mutex(), lock_path, kLockWait);
  Loaded loaded = load(file);
  if (!change(loaded.list)) return;
  if (!loaded.broken.empty()) {
    // Keep what could not be read; the user may want it back.
    std::string why;
    const auto aside = common::keep_aside(file, &why);
    if (!aside)
      throw std::runtime_error("could not save " + file.string() + ": " + loaded.broken +
                               " and it could not be moved aside (" + why + ")");
    if (notice)
      notice("Could not use " + file.string() + " (" + loaded.broken + "); kept it as " +
             aside->string() + " and started a new list.");
  }
  std::string error;
  if (!common::atomic_write(file, common::dump_indent2(loaded.list) + "\n", std::nullopt, &error))
    throw std::runtime_error("could not save " + file.string() + ": " + error);
}

std::vector<ScheduledJob> jobs_of(const Json& list, const std::optional<std::string>& cwd) {
  std::vector<ScheduledJob> out;
  for (const Json& j : list) {
    if (!j.is_object()) continue;
    ScheduledJob job = to_job(j);
    if (cwd && job.cwd != *cwd) continue;
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace

ScheduledJob Scheduler::add_job(const fs::path& cwd, const std::string& prompt,
                                const std::string& when_text) {
  const double now = now_();
  WhenParsed when = parse_when(when_text, now);
  ScheduledJob job;
  job.cwd = resolved(cwd);
  job.prompt = prompt;
  job.next_run = when.due;
  job.interval = when.interval;
  job.when = when_text;
  job.created = now;
  update(file_, notice_, [&](Json& list) {
    // Ids are short: draw again on the rare clash, so remove and mark_ran
    // never touch two jobs.
    auto taken = [&](const std::string& id) {
      return std::any_of(list.begin(), list.end(), [&](const Json& j) {
        return j.is_object() && text_or_empty(j, "id") == id;
      });
    };
    do job.id = random_id();
    while (taken(job.id));
    list.push_back(to_json(job));
    return true;
  });
  return job;
}

bool Scheduler::remove_job(const std::string& id) {
  bool removed = false;
  update(file_, notice_, [&](Json& list) {
    Json kept = Json::array();
    for (Json& j : list) {
      if (j.is_object() && text_or_empty(j, "id") == id)
        removed = true;
      else
        kept.push_back(std::move(j));
    }
    list = std::move(kept);
    return removed;
  });
  return removed;
}

std::string Scheduler::problem() const {
  const Loaded loaded = load(file_);
  if (loaded.broken.empty()) return "";
  return "Could not use " + file_.string() + " (" + loaded.broken +
         "); the next change keeps it aside and starts a new list.";
}

std::vector<ScheduledJob> Scheduler::list_jobs(const std::optional<fs::path>& cwd) const {
  std::optional<std::string> folder;
  if (cwd) folder = resolved(*cwd);
  std::vector<ScheduledJob> jobs = jobs_of(load(file_).list, folder);
  std::stable_sort(jobs.begin(), jobs.end(), [](const ScheduledJob& a, const ScheduledJob& b) {
    return a.next_run < b.next_run;
  });
  return jobs;
}

std::vector<ScheduledJob> Scheduler::due_jobs(const fs::path& cwd, std::optional<double> now) const {
  const double at = now ? *now : now_();
  std::vector<ScheduledJob> jobs = jobs_of(load(file_).list, resolved(cwd));
  std::erase_if(jobs, [&](const ScheduledJob& j) { return j.next_run > at; });
  // Longest overdue first: a short recurring job ahead in the file would
  // otherwise be due at every check and starve the jobs after it.
  std::stable_sort(jobs.begin(), jobs.end(), [](const ScheduledJob& a, const ScheduledJob& b) {
    return a.next_run < b.next_run;
  });
  return jobs;
}

void Scheduler::mark_ran(const std::string& id) {
  const double now = now_();
  update(file_, notice_, [&](Json& list) {
    Json kept = Json::array();
    for (Json& j : list) {
      if (j.is_object() && text_or_empty(j, "id") == id) {
        std::optional<long long> interval = interval_of(j);
        if (!interval || *interval == 0) continue;  // a one-shot job is done
        j["last_run"] = now;
        j["next_run"] = now + static_cast<double>(*interval);
      }
      kept.push_back(std::move(j));
    }
    list = std::move(kept);
    return true;
  });
}

std::optional<ScheduledJob> Scheduler::take_due_job(const fs::path& cwd) {
  // Finding and marking happen under one lock, so two front ends open in
  // one folder never both fire the same job.
  const std::string folder = resolved(cwd);
  const double now = now_();
  std::optional<ScheduledJob> taken;
  try {
    update(file_, notice_, [&](Json& list) {
      // The due job of the folder with the earliest next_run (the first in
      // file order among equals), as due_jobs orders them.
      std::optional<std::size_t> pick;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) continue;
        ScheduledJob job = to_job(list[i]);
        if (job.cwd != folder || job.next_run > now) continue;
        if (!taken || job.next_run < taken->next_run) {
          taken = std::move(job);
          pick = i;
        }
      }
      if (!pick) return false;
      Json kept = Json::array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == *pick) {
          if (!taken->interval || *taken->interval == 0) continue;  // a one-shot job is done
          list[i]["last_run"] = now;
          list[i]["next_run"] = now + static_cast<double>(*taken->interval);
        }
        kept.push_back(std::move(list[i]));
      }
      list = std::move(kept);
      return true;
    });
  } catch (...) {
    // The job still runs; it may fire again at a later check.
  }
  return taken;
}

}  // namespace kestrove::agents
