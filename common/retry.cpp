#include "common/retry.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "common/text.hpp"

namespace kestrove::common {

namespace {

constexpr std::chrono::milliseconds CANCEL_POLL{50};

bool any_in(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool connection_errno(int value) {
  switch (value) {
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case EIO:
      return true;
    default:
      return false;
  }
}

bool file_errno(int value) {
  return value == ENOENT || value == EISDIR || value == ENOTDIR || value == EACCES || value == EPERM;
}

}  // namespace

bool retryable_status(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

bool retryable_network(NetworkError::Kind kind) {
  using K = NetworkError::Kind;
  switch (kind) {
    case K::resolve:
    case K::connect:
    case K::tls:
    case K::timeout:
    case K::dropped:
    case K::cut:
      return true;
    case K::too_large:
    case K::cancelled:
    case K::other:
    case K::protocol:
    case K::certificate:
      return false;
  }
  return false;
}

std::string error_kind_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return to_lower(name);
}

bool is_network_failure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  } catch (const NetworkError& e) {
    return retryable_network(e.kind());
  } catch (const HttpStatusError& e) {
    // The server answered: only its time-out or a failure it gives no
    // reason for may pass; a body that names the cause is an error to show.
    return (e.status() == 408 || e.status() >= 500) && trim_view(e.body()).empty();
  } catch (const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
      const auto& cat = se->code().category();
      if (cat == std::generic_category() || cat == std::system_category()) {
        if (file_errno(se->code().value())) return false;
        if (connection_errno(se->code().value())) return true;
      }
    }
    if (any_in(error_kind_name(e), {"timeout", "connect", "connection", "network", "protocol", "pool", "ssl"}))
      return true;
    return any_in(to_lower(e.what()),
                  {"timed out", "timeout", "temporary failure in name resolution", "name or service not known",
                   "network is unreachable", "network is down", "no route to host", "connection reset",
                   "connection refused", "connection aborted", "connection error", "failed to establish",
                   "offline", "could not connect", "ssl", "eof occurred"});
  } catch (...) {
    return false;
  }
}

std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int tried) {
  return policy.delay * (1 << std::clamp(tried, 0, 10));
}

void run_with_retries(const RetryPolicy& policy, Clock& clock, const std::function<bool()>& cancel,
                      const std::function<void(bool& delivered)>& attempt,
                      const std::function<void(const std::string& why)>& on_retry) {
  auto cancelled = [&] { return cancel && cancel(); };
  for (int tried = 0;; ++tried) {
    bool delivered = false;
    try {
      attempt(delivered);
      return;
    } catch (const HttpStatusError& e) {
      if (tried >= policy.max_retries || delivered || !retryable_status(e.status())) throw;
      if (on_retry) on_retry(e.what());
    } catch (const NetworkError& e) {
      // A cut means the server had the request: a repeat here could make it
      // act twice, which is the caller's to decide and to say.
      if (tried >= policy.max_retries || delivered || e.kind() == NetworkError::Kind::cut ||
          !retryable_network(e.kind()))
        throw;
      if (on_retry) on_retry(e.what());
    }
    // A stop is never held up by the back-off.
    const auto until = clock.now() + retry_wait(policy, tried);
    for (;;) {
      if (cancelled()) throw NetworkError(NetworkError::Kind::cancelled, "request cancelled");
      const auto now = clock.now();
      if (now >= until) break;
      clock.sleep_for(std::min<Clock::Duration>(CANCEL_POLL, until - now));
    }
  }
}

}  // namespace kestrove::common
