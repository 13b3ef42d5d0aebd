#pragma once
// The loopback listener of the browser sign-in: catches the identity
// service's redirect on 127.0.0.1 and hands its query to the waiting caller.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kestrove::account {

/// The query parameters of the callback, the first value of each name.
using CallbackParams = std::map<std::string, std::string>;

/// An HTTP listener on 127.0.0.1 (IPv4 loopback only) on a port the system
/// chooses, serving on a background thread from construction until stop().
/// The first GET of "/callback" is the result: it is answered 200 with the
/// confirmation page and wakes wait(). Every other request (other paths,
/// other methods, later callbacks) is answered 404 with no body and changes
/// nothing, so a stray request (a favicon, a probe) cannot end the sign-in.
/// Nothing is logged. wait() and stop() are for the one owning thread.
class CallbackServer {
 public:
  /// Binds and starts serving. Throws engine::AuthError when no port can be
  /// bound on 127.0.0.1.
  CallbackServer();
  ~CallbackServer();  // stops
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const;
  /// "http://127.0.0.1:<port>/callback".
  std::string redirect_uri() const;

  /// Waits up to timeout for the callback; its parameters, or nullopt when
  /// the time ran out. Returns at once once a result has arrived.
  std::optional<CallbackParams> wait(std::chrono::milliseconds timeout);

  /// Closes the listener and joins the serving thread (idempotent).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The self-contained HTML page shown in the browser after the callback:
/// "You're signed in" when the callback carried a code, else "Sign-in didn't
/// complete". It holds no text taken from the request. Thread-safe.
std::string confirmation_page(bool signed_in);

}  // namespace kestrove::account
