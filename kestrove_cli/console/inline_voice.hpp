#pragma once
// Dictation for the inline front end: the microphone recorded until the
// user stops it, then transcribed in one request.
#include <memory>
#include <optional>
#include <string>

#include "kestrove_cli/console/inline_app.hpp"

namespace kestrove::console {

/// None when microphone capture is usable, else the reason. Thread-safe.
std::optional<std::string> microphone_unavailable();

/// Opens the default microphone and records until stop_and_transcribe.
/// Throws when the microphone cannot be opened.
std::unique_ptr<Recording> start_microphone_recording();

}  // namespace kestrove::console
