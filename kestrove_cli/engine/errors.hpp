#pragma once
// Typed errors raised inside the engine and turned into one styled line and
// an exit code at the top.
#include <stdexcept>
#include <string>

namespace kestrove::engine {

/// A model call refused for rate or quota; the message is one line.
class RateLimited : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The model provider answered, and what it said is a failure: an error
/// event inside a stream, or a stream that breaks the protocol. Never a
/// network failure, whatever its text says ("timeout", "ssl"): waiting for
/// the network cannot mend it.
class ProviderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A sign-in error; its message is shown to the user as it is.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The kind of AuthError raised when nobody is signed in.
class NotLoggedIn : public AuthError {
 public:
  using AuthError::AuthError;
};

}  // namespace kestrove::engine
