#pragma once
// Voice input in the full-screen application: the composer's dictation
// keys backed by the dictation controller (voice/dictation.hpp), the
// level-meter title on the composer, the record-then-transcribe dialog and
// /voice. A thin layer: the rules live in the controller.
#include <memory>
#include <string>

#include "kestrove_cli/tui/composer.hpp"

namespace kestrove::tui {

class KestroveApp;

/// The dictation keys bound to app. kitty_hold: the terminal reports key
/// releases (read once, when the application is built). UI thread.
std::unique_ptr<DictationKeys> make_voice_dictation(KestroveApp& app, bool kitty_hold);

/// /voice with its argument text; the caller refuses it while a task runs.
/// Says so when the application has no dictation keys. UI thread.
void voice_command(KestroveApp& app, const std::string& arg);

}  // namespace kestrove::tui
