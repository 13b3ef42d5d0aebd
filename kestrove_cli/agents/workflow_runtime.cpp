#include "kestrove_cli/agents/workflow_runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/json_depth.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/agents/workflow_cache.hpp"
#include "kestrove_cli/agents/workflow_sandbox.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using engine::Json;

namespace {

// What is kept of the interpreter's error output for a crash message.
constexpr std::size_t kMaxStderr = 16u << 10;

std::string sha1_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 0xf];
  }
  return out;
}

std::optional<long long> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string t = trim(v);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(t.c_str(), &end, 10);
  if (errno || *end) return std::nullopt;
  return n;
}

// Lines for the interpreter, written as far as its input takes them at the
// moment. The program never waits on a full pipe: the interpreter may be
// waiting for the program to read at the same time. Owned by one thread.
class Outbox {
 public:
  void push(std::string line) {
    if (!gone_) lines_.push_back(std::move(line));
  }
  bool empty() const { return lines_.empty(); }

  /// Writes what a non-blocking descriptor takes now. A reader that is gone
  /// drops the rest: the interpreter's end comes through its output.
  void flush(int fd) {
    if (lines_.empty()) return;
    // SIGPIPE is held back on this thread so a dead interpreter cannot end
    // the program.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    while (!lines_.empty()) {
      const std::string& line = lines_.front();
      const ssize_t n = ::write(fd, line.data() + offset_, line.size() - offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        gone_ = true;
        lines_.clear();
        offset_ = 0;
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        break;
      }
      offset_ += static_cast<std::size_t>(n);
      if (offset_ == line.size()) {
        lines_.pop_front();
        offset_ = 0;
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  std::deque<std::string> lines_;
  std::size_t offset_ = 0;  // of the first line, written already
  bool gone_ = false;
};

// Splits the relay's output into lines. Every byte is looked at once for a
// line end, so a long line costs time in proportion to its length, and a
// line over the limit is caught while it arrives.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_(max_line) {}

  void append(const char* data, std::size_t n) {
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    buf_.append(data, n);
  }

  /// The next whole line, without its line end; false when no line is
  /// complete yet or the current one is over the limit.
  bool next(std::string& line) {
    if (too_long_) return false;
    const char* base = buf_.data();
    const void* hit = std::memchr(base + scanned_, '\n', buf_.size() - scanned_);
    if (!hit) {
      scanned_ = buf_.size();
      too_long_ = scanned_ - start_ > max_;
      return false;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (end - start_ > max_) {
      too_long_ = true;
      return false;
    }
    line.assign(base + start_, end - start_);
    start_ = scanned_ = end + 1;
    return true;
  }

  bool too_long() const { return too_long_; }

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line end between start_ and here
  bool too_long_ = false;
};

// The most strings, and bytes outside strings, a line of the relay may
// hold: a message has a few of each, and a line of millions of tiny values
// would cost the parser far more memory than its length.
constexpr std::size_t kMostStrings = 32;
constexpr std::size_t kMostOther = 1024;

// True when a line holds no more values than a message may; looked at once
// per byte, before the parse.
bool few_values(std::string_view line) {
  std::size_t strings = 0, other = 0;
  bool inside = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inside) {
      if (c == '\\') ++i;
      else if (c == '"') inside = false;
    } else if (c == '"') {
      inside = true;
      if (++strings > kMostStrings) return false;
    } else if (++other > kMostOther) {
      return false;
    }
  }
  return true;
}

// A line from the relay as a message object; false when it is none. A
// script's text cut inside a surrogate pair comes as a lone "\udc80": read
// as U+FFFD, so the step, the status line or the report still arrives.
bool parse_message(const std::string& line, Json& out) {
  return few_values(line) && common::parse_outside_json(line, out) && out.is_object();
}

// True when a message has no key but these.
bool only_keys(const Json& message, std::initializer_list<std::string_view> keys) {
  for (const auto& item : message.items())
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) return false;
  return true;
}

const std::string* string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An integer field within [0, most]; none when missing, of another type or
// out of range.
std::optional<long long> count_field(const Json& message, const char* key, long long most) {
  auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(most)) return static_cast<long long>(v);
  } else if (it->is_number_integer()) {
    const auto v = it->get<long long>();
    if (v >= 0 && v <= most) return v;
  }
  return std::nullopt;
}

// An integer field that may be negative (an exit status).
std::optional<long long> int_field(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 1u << 20) return std::nullopt;
  return it->get<long long>();
}

// What a step held here costs besides its texts (its job, its input and
// bookkeeping), counted against the bytes held for waiting steps so that
// many empty steps are bounded too.
constexpr std::size_t kStepOverhead = 1024;

// What this program holds for a step handed to it, as the interpreter counts
// it too.
constexpr std::size_t held_cost(std::size_t text_bytes) {
  return HELD_STEP_COPIES * text_bytes + kStepOverhead;
}

// Step numbers as the interpreter keeps them.
constexpr long long kMaxStepId = 1LL << 53;
constexpr long long kMaxStepIndex = (1LL << 31) - 2;

// One agent step handed to the pool, and its outcome.
struct Job {
  long long id = 0;
  int index = 0;
  std::string digest;
  Json input;
};
struct Outcome {
  long long id = 0;
  int index = 0;
  std::string digest;
  std::string report;
  std::string error;       // non-empty: the step failed
  std::string error_kind;  // "workflow" or "RateLimited" or another type name
};

class Run {
 public:
  Run(const StepRunner& runner, const RuntimeOptions& options)
      : runner_(runner), options_(options), status_([this](const std::string& line) {
          if (options_.status) options_.status(line);
        }) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  }
  ~Run() {
    stop_workers();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string go(const fs::path& cwd, const std::string& script, const std::string& args);

 private:
  void submit(Job job);
  void worker();
  void stop_workers();
  void reply(const Json& message);
  void status(const std::string& line) { status_.line(line); }
  std::string ended(const Json& message, const std::string& err_buf);
  bool handle(Json& message);
  bool valid_end(const Json& message) const;
  void finish_step(const Outcome& outcome);

  const StepRunner& runner_;
  const RuntimeOptions& options_;
  StatusThrottle status_;
  std::unique_ptr<common::Child> child_;
  Outbox outbox_;  // to the interpreter's input
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};  // running sub-agents stop; queued ones never start

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;         // guarded by mu_
  std::deque<Outcome> outcomes_;  // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  std::size_t idle_ = 0;          // guarded by mu_
  std::vector<std::thread> pool_;

  std::unordered_map<std::string, Json> resume_;  // the previous run's steps not taken yet
  std::optional<ResumeCacheWriter> cache_;        // none: no resume cache
  std::set<int> indices_;         // every step index the interpreter sent
  std::map<long long, std::size_t> held_;  // the steps on the pool: id -> bytes
  std::size_t held_bytes_ = 0;
  std::optional<Json> end_;       // the interpreter's last word
};

void Run::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && pool_.size() < static_cast<std::size_t>(std::max(1, options_.concurrency)))
      pool_.emplace_back([this] { worker(); });
  }
  cv_.notify_one();
}

void Run::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Outcome out{job.id, job.index, job.digest, {}, {}, {}};
    if (stop_.load()) {
      out.error = "workflow interrupted";
      out.error_kind = "workflow";
    } else {
      try {
        out.report = runner_(job.input, [this] { return stop_.load(); });
      } catch (const engine::RateLimited& e) {
        out.error = e.what();
        out.error_kind = "RateLimited";
      } catch (const std::exception& e) {
        out.error = e.what();
        out.error_kind = "RuntimeError";
      } catch (...) {
        out.error = "unknown error";
        out.error_kind = "RuntimeError";
      }
    }
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(out));
    }
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
}

void Run::stop_workers() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  pool_.clear();
}

void Run::reply(const Json& message) {
  if (!child_) return;
  outbox_.push(common::dump_compact(message) + "\n");
  outbox_.flush(child_->stdin_fd());
}

void Run::finish_step(const Outcome& outcome) {
  if (auto it = held_.find(outcome.id); it != held_.end()) {
    held_bytes_ -= it->second;
    held_.erase(it);
  }
  if (!outcome.error.empty()) {
    reply({{"op", "reply"}, {"id", outcome.id}, {"error", outcome.error}, {"kind", outcome.error_kind}});
    return;
  }
  if (cache_) cache_->add(outcome.index, outcome.digest, outcome.report, true);
  reply({{"op", "reply"}, {"id", outcome.id}, {"report", outcome.report}});
}

bool Run::valid_end(const Json& message) const {
  const std::string* op = string_field(message, "op");
  if (*op == "done") return string_field(message, "report") != nullptr;
  const std::string* kind = string_field(message, "kind");
  if (!kind) return false;
  for (const char* key : {"message", "type"})
    if (message.contains(key) && !string_field(message, key)) return false;
  for (const char* key : {"signal", "exit"})
    if (message.contains(key) && !int_field(message, key)) return false;
  return true;
}

// One message of the interpreter; false when it breaks the protocol.
bool Run::handle(Json& message) {
  const std::string* op = string_field(message, "op");
  if (!op) return false;
  // The relay passes on only the fields it knows: any other key means the
  // channel is not what it should be.
  if (*op == "status") {
    if (!only_keys(message, {"op", "text"})) return false;
    const std::string* text = string_field(message, "text");
    if (!text || common::cp_count(*text) > MAX_STATUS_TEXT) return false;
    status(*text);
    return true;
  }
  if (*op == "done" || *op == "fail") {
    if (*op == "done" ? !only_keys(message, {"op", "report"})
                      : !only_keys(message, {"op", "kind", "message", "type", "signal", "exit"}))
      return false;
    if (!valid_end(message)) return false;
    end_ = std::move(message);
    return true;
  }
  if (*op != "step" || !only_keys(message, {"op", "id", "index", "type", "verify", "prompt", "description"}))
    return false;

  const auto id = count_field(message, "id", kMaxStepId);
  const auto index_field = count_field(message, "index", kMaxStepIndex);
  const std::string* type_field = string_field(message, "type");
  const std::string* prompt_field = string_field(message, "prompt");
  const std::string* description_field = string_field(message, "description");
  auto verify_field = message.find("verify");
  if (!id || !index_field || !type_field || !prompt_field || !description_field ||
      verify_field == message.end() || !verify_field->is_boolean() || held_.count(*id) ||
      !indices_.insert(static_cast<int>(*index_field)).second)
    return false;
  // The relay holds the script to these bounds: a step past them here
  // means the channel is not what it should be.
  std::size_t size = prompt_field->size() + type_field->size() + description_field->size();
  if (size > options_.step_bytes) return false;
  size = held_cost(size);
  // One step always fits, as the script only waits while steps are held.
  if (held_bytes_ > 0 && held_bytes_ + size > options_.held_step_bytes) return false;

  const int index = static_cast<int>(*index_field);
  const std::string type = *type_field;
  const bool verify = verify_field->get<bool>();
  if (options_.cancelled && options_.cancelled()) stop_ = true;
  if (stop_.load()) {
    reply({{"op", "reply"}, {"id", *id}, {"error", "workflow interrupted"}, {"kind", "workflow"}});
    return true;
  }
  const std::string digest = step_digest(type, verify, *prompt_field);
  auto hit = resume_.find(std::to_string(index));
  if (hit != resume_.end() && hit->second.value("h", "") == digest) {
    status("↺ step " + std::to_string(index + 1) + " resumed from cache");
    auto r = hit->second.find("report");
    const std::string report = r != hit->second.end() && r->is_string() ? r->get<std::string>() : std::string();
    resume_.erase(hit);  // an index comes once in a run
    if (cache_) cache_->add(index, digest, report, false);
    reply({{"op", "reply"}, {"id", *id}, {"report", report}});
    return true;
  }
  Json input = {{"description", *description_field},
                {"prompt", std::move(message["prompt"])},
                {"subagent_type", type},
                {"verify", verify}};
  held_[*id] = size;
  held_bytes_ += size;
  submit({*id, index, digest, std::move(input)});
  return true;
}

std::string Run::go(const fs::path& cwd, const std::string& script, const std::string& args) {
  std::string filter;
  try {
    filter = interpreter_filter();
  } catch (const std::exception& e) {
    return std::string("ERROR: could not confine the workflow interpreter: ") + e.what();
  }
  if (options_.cache_path) {
    resume_ = read_resume_cache(*options_.cache_path);
    cache_.emplace(*options_.cache_path);
  }

  common::ProcessOptions po;
  po.argv = {options_.python, "-I", "-S", "-B", "-c", WORKFLOW_DRIVER};
  po.env = std::map<std::string, std::string>{};  // nothing of ours reaches the script
  po.cwd = "/";
  po.new_session = true;  // no controlling terminal to type into
  std::string error;
  child_ = common::Child::spawn(po, {true, true, true, false}, &error);
  if (!child_) return "ERROR running workflow: OSError: cannot start " + options_.python + ": " + error;
  auto cancelled_now = [&] {
    if (!options_.cancelled || !options_.cancelled()) return false;
    child_->kill_group(SIGKILL);
    return true;
  };
  const int to_child = child_->stdin_fd();
  if (const int flags = ::fcntl(to_child, F_GETFL); flags < 0 || ::fcntl(to_child, F_SETFL, flags | O_NONBLOCK) != 0)
    return "ERROR running workflow: OSError: cannot set up the channel to the workflow interpreter";

  Json init = {{"script", script},
               {"args", args},
               {"cwd", cwd.string()},
               {"ceiling", options_.ceiling > 0 ? options_.ceiling : 0},
               {"cpu_seconds", options_.cpu_seconds},
               {"memory_bytes", options_.memory_bytes},
               {"step_bytes", options_.step_bytes},
               {"held_bytes", options_.held_step_bytes},
               {"status_chars", MAX_STATUS_TEXT},
               {"step_overhead", kStepOverhead},
               {"step_copies", HELD_STEP_COPIES},
               {"parent", static_cast<long long>(::getpid())},
               {"filter", to_hex(filter)},
               {"testing",
                {{"real_modules", options_.testing.real_modules},
                 {"without_seccomp", options_.testing.without_seccomp},
                 {"without_landlock", options_.testing.without_landlock},
                 {"landlock_missing", options_.testing.landlock_missing},
                 {"mount_namespace_missing", options_.testing.mount_namespace_missing}}}};
  reply(init);

  LineSplitter lines(MAX_PROTOCOL_LINE);
  std::string line, err_buf;
  bool out_open = true, err_open = true, interrupted = false, broken = false;
  while (out_open && !end_) {
    pollfd fds[4] = {{child_->stdout_fd(), POLLIN, 0},
                     {err_open ? child_->stderr_fd() : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {outbox_.empty() ? -1 : to_child, POLLOUT, 0}};
    int n = ::poll(fds, 4, 50);
    if (n < 0 && errno != EINTR) break;
    // At once, whatever the script is doing: a loop that never awaits
    // would not see a refused step.
    if (cancelled_now()) {
      interrupted = true;
      break;
    }
    if (fds[3].revents) outbox_.flush(to_child);
    char buf[65536];
    if (fds[2].revents & POLLIN) {
      (void)!::read(wake_[0], buf, sizeof buf);
      std::deque<Outcome> ready;
      {
        std::lock_guard lock(mu_);
        ready.swap(outcomes_);
      }
      for (const Outcome& o : ready) finish_step(o);
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t r = ::read(child_->stderr_fd(), buf, sizeof buf);
      if (r <= 0) {
        if (r == 0 || errno != EINTR) err_open = false;
      } else if (err_buf.size() < kMaxStderr) {
        err_buf.append(buf, static_cast<std::size_t>(std::min<ssize_t>(r, kMaxStderr - err_buf.size())));
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t r = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (r == 0) {
        out_open = false;
      } else if (r > 0) {
        lines.append(buf, static_cast<std::size_t>(r));
        // What the script sent after a cancel does not count, its end
        // included.
        if (cancelled_now()) {
          interrupted = true;
          break;
        }
        // A line that cannot be read ends the run: dropping it would leave
        // the script waiting for a reply that never comes.
        while (!end_ && !broken && lines.next(line)) {
          Json message;
          broken = !parse_message(line, message) || !handle(message);
        }
        if (broken || lines.too_long()) {
          broken = true;
          break;
        }
      }
    }
  }

  const bool ok = !interrupted && !broken && end_ && end_->value("op", "") == "done";
  if (!ok) stop_ = true;  // running sub-agents stop at their next check
  stop_workers();         // and are waited for: nothing merges after we return
  child_->terminate_group(std::chrono::milliseconds(200));
  child_->wait();
  // What the interpreter said last on its error output, for a crash message.
  for (int i = 0; err_open && i < 20; ++i) {
    pollfd pfd{child_->stderr_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 10) <= 0) break;
    char buf[4096];
    ssize_t r = ::read(child_->stderr_fd(), buf, sizeof buf);
    if (r <= 0) break;
    if (err_buf.size() < kMaxStderr) err_buf.append(buf, static_cast<std::size_t>(r));
  }

  status_.finish();
  if (interrupted) return "ERROR: workflow interrupted";
  if (broken) return std::string(WORKFLOW_PROTOCOL_ERROR);
  if (ok) {
    if (cache_) cache_->remove();
    return end_->value("report", "");
  }
  if (!end_) {
    std::string why = trim(err_buf);
    if (why.size() > 2000) why = "…" + why.substr(why.size() - 2000);
    int sig = child_->term_signal();
    return "ERROR running workflow: InterpreterError: the workflow interpreter ended unexpectedly" +
           (sig ? " (signal " + std::to_string(sig) + ")" : std::string()) +
           (why.empty() ? std::string() : ": " + why);
  }
  const std::string kind = end_->value("kind", "other");
  const std::string message = end_->value("message", "");
  if (kind == "workflow") return "ERROR: " + message;
  if (kind == "syntax") return "ERROR: workflow script has a syntax error: " + message;
  if (kind == "confine") return "ERROR: could not confine the workflow interpreter: " + message;
  if (kind == "ended") return ended(*end_, err_buf);
  return "ERROR running workflow: " + end_->value("type", "Exception") + ": " + message;
}

std::string Run::ended(const Json& message, const std::string& err_buf) {
  const int sig = message.value("signal", 0);
  if (sig == SIGXCPU) {
    return "ERROR: the workflow script used up its CPU time limit of " +
           std::to_string(options_.cpu_seconds) + " s";
  }
  std::string why = trim(err_buf);
  if (why.size() > 2000) why = "…" + why.substr(why.size() - 2000);
  std::string how;
  if (sig) how = " (signal " + std::to_string(sig) + ")";
  else if (message.contains("exit")) how = " (exit " + std::to_string(message.value("exit", -1)) + ")";
  return "ERROR running workflow: InterpreterError: the workflow interpreter ended unexpectedly" + how +
         (why.empty() ? std::string() : ": " + why);
}

}  // namespace

void StatusThrottle::line(const std::string& text, Clock::time_point now) {
  if (!started_ || now - window_ >= std::chrono::seconds(1)) {
    started_ = true;
    window_ = now;
    shown_ = 0;
    if (skipped_ > 0) {
      ++shown_;
      finish();
    }
  }
  if (shown_ >= MAX_STATUS_PER_SECOND) {
    ++skipped_;
    return;
  }
  ++shown_;
  if (common::cp_count(text) > MAX_STATUS_CHARS)
    out_(common::cp_prefix(text, MAX_STATUS_CHARS - 1) + "…");
  else
    out_(text);
}

void StatusThrottle::finish() {
  if (skipped_ == 0) return;
  const long long n = skipped_;
  skipped_ = 0;
  out_("… " + std::to_string(n) + " status lines skipped");
}

WorkflowSettings WorkflowSettings::from_env() {
  WorkflowSettings s;
  if (auto c = env_int("KESTROVE_WORKFLOW_CONCURRENCY")) s.concurrency = *c < 1 ? 1 : static_cast<int>(std::min(*c, 1000LL));
  if (auto m = env_int("KESTROVE_WORKFLOW_MAX_AGENTS")) s.max_agents = *m;
  if (const char* v = std::getenv("KESTROVE_WORKFLOW_NO_RESUME")) {
    std::string t = v;
    s.no_resume = t == "1" || t == "true" || t == "on";
  }
  return s;
}

std::string resume_key(std::string_view script, std::string_view args, const fs::path& cwd) {
  std::string data = common::lossy_utf8(script);
  data += '\0';
  data += common::lossy_utf8(args);
  data += '\0';
  data += cwd.string();
  return sha1_hex(data).substr(0, 16);
}

fs::path resume_cache_path(const std::string& key) {
  return common::state_dir() / "workflow_runs" / (key + ".json");
}

std::string step_digest(std::string_view type, bool verify, std::string_view prompt) {
  std::string data = common::lossy_utf8(type);
  data += '\0';
  data += verify ? "1" : "0";
  data += '\0';
  data += common::lossy_utf8(prompt);
  return sha1_hex(data);
}

std::string run_workflow_script(const StepRunner& runner, const fs::path& cwd,
                                const std::string& script, const std::string& args,
                                const RuntimeOptions& options) {
  try {
    Run run(runner, options);
    return run.go(cwd, script, args);
  } catch (const std::exception& e) {
    return std::string("ERROR running workflow: RuntimeError: ") + e.what();
  }
}

std::string run_dynamic_workflow(const StepRunner& runner, const fs::path& cwd,
                                 const std::string& script, const std::string& args,
                                 const std::function<void(const std::string&)>& status,
                                 const engine::CancelCheck& cancelled) {
  WorkflowSettings settings = WorkflowSettings::from_env();
  RuntimeOptions options;
  options.status = status;
  options.cancelled = cancelled;
  options.concurrency = settings.concurrency;
  options.ceiling = settings.max_agents;
  if (!settings.no_resume) options.cache_path = resume_cache_path(resume_key(script, args, cwd));
  return run_workflow_script(runner, cwd, script, args, options);
}

}  // namespace kestrove::agents
