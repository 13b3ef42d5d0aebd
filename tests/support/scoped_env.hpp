#pragma once
// Environment changes undone at the end of a scope.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kestrove::testing {

/// Sets (value) or unsets (nullptr) environment variables until the end of
/// the scope, when each gets back the value it had before its first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const char* name, const char* value) { set(name, value); }
  ScopedEnv(const char* name, const std::string& value) { set(name, value.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  void set(const std::string& name, const std::string& value) { set(name.c_str(), value.c_str()); }
  void unset(const std::string& name) { set(name.c_str(), nullptr); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrove::testing
