#include "kestrove_cli/engine/exec_guard.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/shell_line.hpp"

namespace kestrove::engine {

namespace {

thread_local std::shared_ptr<const ExecGuardPolicy> current_policy;

std::string base_of(std::string_view path) {
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
    path.remove_suffix(deleted.size());
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Programs that cannot run under the guard: they trace, which a traced
// process may not, or they gain privileges through a set-user-id file,
// which a process under the guard's filter never does.
constexpr std::string_view TRACING_OR_PRIVILEGED[] = {
    "strace", "ltrace", "gdb", "gdbserver", "sudo", "sudoedit", "su", "doas", "pkexec", "newgrp", "sg",
};

bool set_id_file(const std::string& name) {
  const std::string file = common::which(name);  // the one that runs
  struct stat st {};
  return !file.empty() && ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
}

std::string digest_of(const std::string& open_path) {
  const int fd = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    char buf[1 << 16];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        ok = false;
        break;
      }
      EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) out.assign(reinterpret_cast<char*>(md), len);
  }
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return out;
}

bool loader_name(const std::string& name) {
  return name == "ld.so" || (name.rfind("ld-linux", 0) == 0 && name.find(".so") != std::string::npos) ||
         (name.rfind("ld-", 0) == 0 && name.find(".so") != std::string::npos);
}

// The program the dynamic loader is asked to load and its arguments, as
// it will run them; empty when it loads nothing (--list, --help, ...).
// argv0: the name it is to have, when given.
std::vector<std::string> loaded_program(const std::vector<std::string>& argv, std::optional<std::string>& argv0) {
  std::size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.rfind("--", 0) != 0) break;
    if (a == "--library-path" || a == "--inhibit-rpath" || a == "--audit" || a == "--preload" ||
        a == "--glibc-hwcaps-prefix" || a == "--glibc-hwcaps-mask" || a == "--argv0") {
      if (a == "--argv0" && i + 1 < argv.size()) argv0 = argv[i + 1];
      ++i;
    }
  }
  if (i >= argv.size()) return {};
  return std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
}

}  // namespace

ExecGuardScope::ExecGuardScope(std::shared_ptr<const ExecGuardPolicy> policy)
    : previous_(std::move(current_policy)) {
  current_policy = std::move(policy);
}

ExecGuardScope::~ExecGuardScope() { current_policy = std::move(previous_); }

const std::shared_ptr<const ExecGuardPolicy>& ExecGuardScope::current() { return current_policy; }

bool exec_guard_wanted(const std::vector<std::string>& deny, const std::vector<std::string>& ask) {
  return has_shell_rule(deny) || has_shell_rule(ask);
}

std::string exec_guard_unavailable(std::string_view command) {
  std::string why = common::exec_tracing_unavailable();
  if (!why.empty()) return why;
  for (const CommandRun& run : parse_shell_line(command).runs) {
    for (const std::string& text : run.texts) {
      const std::string word = text.substr(0, text.find_first_of(" \t\n"));
      const std::string name = base_of(word);
      for (std::string_view listed : TRACING_OR_PRIVILEGED) {
        if (name == listed)
          return name + " traces or gains privileges, which a command under the exec guard cannot";
      }
      if (!word.empty() && set_id_file(word))
        return name + " is a set-user-id program, which a command under the exec guard cannot use";
    }
  }
  return {};
}

std::string quoted_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%+,-./:=@_^", c) != nullptr;
    });
    if (plain) {
      out += word;
      continue;
    }
    out += '\'';
    for (char c : word) {
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

ExecGuard::ExecGuard(std::shared_ptr<const ExecGuardPolicy> policy, std::string command)
    : policy_(std::move(policy)), command_(std::move(command)) {
  // The files of the programs the rules name: a copy or a link of one
  // under another name is still that program.
  std::set<std::string> names;
  for (const auto* list : {&policy_->deny, &policy_->ask})
    for (const std::string& rule : *list) {
      // "touch*" names touch (and whatever begins so, which no file
      // identity decides); a wildcard inside the name names no one file.
      std::string name = shell_rule_program(rule);
      while (!name.empty() && name.back() == '*') name.pop_back();
      if (!name.empty() && name.find_first_of("*?[") == std::string::npos) names.insert(name);
    }
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (const std::string& name : names) {
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::string_view rest = dirs;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
      if (dir.empty() || dir.front() != '/') continue;
      const std::string file = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      FileId id;
      id.dev = st.st_dev;
      id.ino = st.st_ino;
      id.size = st.st_size;
      id.path = file;
      rule_files_.emplace_back(name, std::move(id));
    }
  }
}

bool ExecGuard::same_contents(FileId& rule_file, const std::string& open_path, std::int64_t size) {
  if (size != rule_file.size || size <= 0) return false;
  if (rule_file.digest.empty()) rule_file.digest = digest_of(rule_file.path);
  struct stat st {};
  if (::stat(open_path.c_str(), &st) != 0) return false;
  const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                          std::to_string(st.st_mtim.tv_nsec);
  auto it = digests_.find(key);
  if (it == digests_.end()) it = digests_.emplace(key, digest_of(open_path)).first;
  return !it->second.empty() && it->second == rule_file.digest;
}

std::vector<std::string> ExecGuard::names_of(const common::ExecStart& start, const std::string& path,
                                             const std::string& open_path) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  add(base_of(path));
  if (!start.argv.empty()) add(base_of(start.argv.front()));
  struct stat st {};
  if (!open_path.empty() && ::stat(open_path.c_str(), &st) == 0) {
    for (auto& [name, file] : rule_files_) {
      if ((file.dev == st.st_dev && file.ino == st.st_ino) || same_contents(file, open_path, st.st_size)) add(name);
    }
  }
  return names;
}

ExecGuard::Judgement ExecGuard::judge_argv(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& names) {
  Judgement out;
  out.program = quoted_line(argv);
  std::vector<std::string> lines;
  if (!argv.empty()) lines.push_back(out.program);
  for (const std::string& name : names) {
    std::vector<std::string> named = argv;
    if (named.empty())
      named.push_back(name);
    else
      named.front() = name;
    lines.push_back(quoted_line(named));
  }
  for (const std::string& line : lines) {
    for (const std::string& rule : policy_->deny) {
      if (auto hit = refusing_match(rule, line)) return {Verdict::deny, rule, out.program, *hit};
    }
  }
  for (const std::string& line : lines) {
    for (const std::string& rule : policy_->ask) {
      auto hit = refusing_match(rule, line);
      if (!hit || approved_.count({rule, *hit}) != 0) continue;
      if (out.verdict == Verdict::allow || (!out.declined && declined_.count({rule, *hit}) != 0))
        out = {Verdict::ask, rule, out.program, *hit, declined_.count({rule, *hit}) != 0};
    }
  }
  return out;
}

ExecGuard::Judgement ExecGuard::judge(const common::ExecStart& start) {
  std::lock_guard lock(mu_);
  auto stricter = [](const Judgement& a, const Judgement& b) {
    return static_cast<int>(a.verdict == Verdict::deny ? 2 : a.verdict == Verdict::ask ? 1 : 0) >
           static_cast<int>(b.verdict == Verdict::deny ? 2 : b.verdict == Verdict::ask ? 1 : 0);
  };
  const std::vector<std::string> names = names_of(start, start.path, start.open_path);
  Judgement out = judge_argv(start.argv, names);
  if (out.verdict == Verdict::deny) return out;
  const std::string proc = "/proc/" + std::to_string(start.pid);
  // A script as the kernel runs it: its interpreter, given the script.
  if (!start.interpreter.empty()) {
    std::vector<std::string> argv = start.interpreter;
    argv.push_back(start.path);
    if (start.argv.size() > 1) argv.insert(argv.end(), start.argv.begin() + 1, start.argv.end());
    common::ExecStart as_run;
    as_run.pid = start.pid;
    as_run.argv = argv;
    const std::string& interpreter = start.interpreter.front();
    Judgement j = judge_argv(argv, names_of(as_run, interpreter,
                                            interpreter.front() == '/' ? proc + "/root" + interpreter : ""));
    if (stricter(j, out)) out = j;
  }
  // The dynamic loader run as a program loads the program it is given in
  // place, without another exec.
  for (const std::string& name : names) {
    if (!loader_name(name)) continue;
    std::optional<std::string> argv0;
    std::vector<std::string> loaded = loaded_program(start.argv, argv0);
    if (loaded.empty() || loaded.front().empty()) break;
    common::ExecStart inner;
    inner.pid = start.pid;
    inner.argv = loaded;
    const std::string& file = loaded.front();
    const std::string open_path = file.front() == '/' ? proc + "/root" + file : proc + "/cwd/" + file;
    std::vector<std::string> inner_names = names_of(inner, file, open_path);
    if (argv0) inner_names.push_back(base_of(*argv0));
    Judgement j = judge_argv(loaded, inner_names);
    if (stricter(j, out)) out = j;
    break;
  }
  return out;
}

void ExecGuard::approve(const Judgement& judgement) {
  std::lock_guard lock(mu_);
  approved_.insert({judgement.rule, judgement.matched});
}

void ExecGuard::decline(const Judgement& judgement) {
  std::lock_guard lock(mu_);
  declined_.insert({judgement.rule, judgement.matched});
}

std::vector<std::string> ExecGuard::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

void ExecGuard::refused(const std::string& line) {
  std::lock_guard lock(mu_);
  if (std::find(refusals_.begin(), refusals_.end(), line) == refusals_.end()) refusals_.push_back(line);
}

}  // namespace kestrove::engine
