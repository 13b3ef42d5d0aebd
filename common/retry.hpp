#pragma once
// When a failed request is worth repeating, and the repeating itself. The
// model clients repeat a request that failed before any answer arrived; the
// agent loop waits out a lost network. Both decide "temporary or not" here,
// so a status or a failure kind is never judged two ways.
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "common/clock.hpp"
#include "common/http.hpp"

namespace kestrove::common {

/// Statuses a repeat of the same request may get past: request time-out
/// (408), conflict (409), rate limit (429) and server failures (5xx).
bool retryable_status(long status);

/// Network failures a repeat may get past: those of reaching the host
/// (resolve, connect, tls, timeout), a connection lost before the answer
/// (dropped) and a cut answer. Never a cancel, an answer over its size
/// limit, a protocol or certificate failure or any other failure, which a
/// repeat would meet the same way.
bool retryable_network(NetworkError::Kind kind);

/// Whether error means the network is lost or unusable for now, so waiting
/// for it can mend the failure: a NetworkError that retryable_network
/// accepts; an HTTP answer of 408 or 5xx with an empty body (any other
/// status fails the same way again, and a body names a cause that waiting
/// does not mend); a system error with a connection
/// errno (ETIMEDOUT, ECONNREFUSED, ECONNRESET, EHOSTUNREACH, EIO...; never
/// a file error such as ENOENT or EACCES); and, for errors of other
/// libraries, a type name or message that names a time-out, connection,
/// network, name resolution or TLS failure. A filesystem error is never a
/// network failure. Pure.
bool is_network_failure(const std::exception_ptr& error);

/// The unqualified, lower-cased class name of e's dynamic type ("sslerror"
/// for a third-party ssl::SSLError): errors of libraries that carry no errno
/// are recognised by what they are called. Pure.
std::string error_kind_name(const std::exception& e);

/// How often, and how patiently, a request is repeated.
struct RetryPolicy {
  /// Repeats after the first attempt.
  int max_retries = 2;
  /// Wait before the first repeat; doubled for each further one.
  std::chrono::milliseconds delay{500};
};

/// The wait before the repeat that follows attempt number tried (0 for the
/// first attempt): delay * 2^min(tried, 10).
std::chrono::milliseconds retry_wait(const RetryPolicy& policy, int tried);

/// Runs attempt until it returns; rethrows at once whatever is not a
/// HttpStatusError or NetworkError worth repeating (retryable_status,
/// retryable_network), a NetworkError of kind cut (the server had the
/// request and may have acted on it), any failure after attempt set
/// delivered (part of an answer arrived, so a repeat would hand it over
/// twice), and the failure of the last allowed attempt. Between attempts it waits retry_wait on
/// clock in slices of at most 50 ms, asking cancel (may be empty) before
/// and between them: a cancel ends the wait with NetworkError{Cancelled}.
/// on_retry (may be empty) hears the failure's text before each repeat, so
/// that a request sent again is never sent again unsaid.
void run_with_retries(const RetryPolicy& policy, Clock& clock, const std::function<bool()>& cancel,
                      const std::function<void(bool& delivered)>& attempt,
                      const std::function<void(const std::string& why)>& on_retry = nullptr);

}  // namespace kestrove::common
