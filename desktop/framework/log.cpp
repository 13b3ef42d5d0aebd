#include "desktop/framework/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "common/paths.hpp"

namespace kestrove::desktop::framework {

namespace {

struct Pending {
  LogLevel level;
  std::string target, message;
};

// Lines written before the first configuration (the start's first steps
// run before the logging plugin) wait for it, a bounded number of them.
constexpr std::size_t MAX_PENDING = 256;

struct Logger {
  std::mutex mu;
  LogConfig config;
  std::vector<int> fds;  // per target; -1 until opened
  bool configured = false;
  std::vector<Pending> pending;
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: threads may log at exit
  return *l;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

int open_log_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes one line to every target; the logger's lock is held.
void write_line(Logger& l, LogLevel level, std::string_view target, std::string_view message) {
  if (level < l.config.level || l.config.targets.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += "[";
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  // One message is one line: a line break inside would split the record.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';

  for (std::size_t i = 0; i < l.config.targets.size(); ++i) {
    const LogTarget& t = l.config.targets[i];
    switch (t.kind) {
      case LogTarget::Kind::standard_output: write_all(STDOUT_FILENO, line); break;
      case LogTarget::Kind::standard_error: write_all(STDERR_FILENO, line); break;
      case LogTarget::Kind::file: {
        int& fd = l.fds[i];
        if (fd >= 0 && l.config.max_file_size > 0) {
          const off_t size = ::lseek(fd, 0, SEEK_END);
          if (size > 0 && static_cast<std::uintmax_t>(size) + line.size() > l.config.max_file_size) {
            ::close(fd);
            fd = -1;
            std::error_code ec;
            std::filesystem::rename(t.path, t.path.string() + ".1", ec);
          }
        }
        if (fd < 0) fd = open_log_file(t.path);
        if (fd >= 0) write_all(fd, line);
        break;
      }
    }
  }
}

}  // namespace

void log_configure(LogConfig config) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  for (int fd : l.fds)
    if (fd >= 0) ::close(fd);
  l.fds.assign(config.targets.size(), -1);
  l.config = std::move(config);
  if (l.configured) return;
  l.configured = true;
  for (const auto& p : l.pending) write_line(l, p.level, p.target, p.message);
  l.pending.clear();
  l.pending.shrink_to_fit();
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (!l.configured) {
    if (l.pending.size() < MAX_PENDING) l.pending.push_back({level, std::string(target), std::string(message)});
    return;
  }
  write_line(l, level, target, message);
}

std::filesystem::path log_dir_for(std::string_view identifier) {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base = state && *state && std::filesystem::path(state).is_absolute()
                                   ? std::filesystem::path(state)
                                   : common::home_dir() / ".local" / "state";
  return base / std::string(identifier) / "logs";
}

}  // namespace kestrove::desktop::framework
