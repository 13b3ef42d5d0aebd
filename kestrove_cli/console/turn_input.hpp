#pragma once
// What the user types while a turn of the inline front end runs. No line
// editor reads then, so the terminal itself would echo the keys into the
// agent's output and keep them line by line for the composer, which then
// sent each line (and each piece of a long paste) as a prompt of its own.
// Instead the keys are read as they come, unechoed, and gather into one
// entry that the composer gets when the turn ends: a paste stays one text,
// and nothing is sent that was not ended with Enter.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <termios.h>

#include "kestrove_cli/termkit/input.hpp"

namespace kestrove::console {

/// The entry gathered during a turn.
struct TypedAhead {
  std::string text;
  /// The last key was Enter: the user sent it.
  bool sent = false;
};

/// Gathers typed keys into one entry. Pure; one thread at a time.
class TypedAheadBuilder {
 public:
  void add(const termkit::Event& event);
  TypedAhead take();
  bool empty() const { return entry_.text.empty(); }

 private:
  TypedAhead entry_;
};

/// The turn's keys on the terminal fd. While alive (and fd is a terminal),
/// the terminal neither echoes nor collects lines, Ctrl+C still interrupts
/// and pastes arrive bracketed. pump runs on the thread that waits for the
/// turn; a question asked by the turn (any thread) holds the reader with
/// Question. The destructor puts the terminal back as it found it.
class TurnInput {
 public:
  explicit TurnInput(int fd);
  ~TurnInput();
  TurnInput(const TurnInput&) = delete;
  TurnInput& operator=(const TurnInput&) = delete;

  /// Whether fd is a terminal whose mode was changed.
  bool active() const { return active_; }

  /// Waits up to wait for keys and takes them in; nothing while a question
  /// holds the terminal. Thread-safe.
  void pump(std::chrono::milliseconds wait);

  /// The entry so far, emptied. Thread-safe.
  TypedAhead take();

  /// While alive, a question owns the terminal: what was typed before it
  /// joins the entry; the question then shows itself, calls settle, and
  /// reads its answer in line mode. The turn's mode comes back at the end.
  class Question {
   public:
    explicit Question(TurnInput& input);
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;
    /// After the question is on screen: keys that come within grace of it
    /// (each key starts the grace again) join the entry, not the answer;
    /// then the terminal is put in line mode with echo for the answer.
    void settle(std::chrono::milliseconds grace);

   private:
    TurnInput& input_;
  };

 private:
  /// Takes in what is waiting without blocking. Caller holds mu_.
  bool drain_locked();
  void set_mode(bool line_mode);

  int fd_;
  bool active_ = false;
  termios saved_{};
  std::mutex mu_;
  bool asking_ = false;
  termkit::InputDecoder decoder_;
  TypedAheadBuilder entry_;
};

}  // namespace kestrove::console
