#pragma once
// The permission mode a Code surface may choose for a run on this machine.
// The user's own choice (the mode the program was started with, or in the
// full-screen UI the one the user picked there) is the loosest a surface
// may ask for: a surface may tighten the checks, never lift them.
#include <string>
#include <string_view>

namespace kestrove::link {

/// A surface's request, as this program applies it.
struct SurfaceMode {
  std::string mode;      ///< the mode to run in (the request itself when unknown)
  bool lowered = false;  ///< looser than the user's mode: the user's mode runs instead
  bool unknown = false;  ///< not a permission mode's name; nothing is applied
};

/// Applies the rule to a request: plan, default, acceptEdits, auto and
/// bypassPermissions run from strictest to loosest; a request at least as
/// strict as user_mode runs as asked, a looser one runs as user_mode. A
/// user_mode that is not a mode's name counts as "default". Pure.
SurfaceMode surface_mode(std::string_view asked, std::string_view user_mode);

/// The notice for a lowered request: "Permission mode <asked> can't be
/// chosen from the web; running in <applied> mode." Pure.
std::string lowered_mode_notice(std::string_view asked, std::string_view applied);

/// A mode the user named (KESTROVE_MODE): mode is the one to run in, and
/// unknown tells that the name was no mode's.
struct NamedMode {
  std::string mode;
  bool unknown = false;
};

/// Reads a mode the user named: trimmed, matched in any letter case. None,
/// or only blanks, is "auto"; a name that is still no mode's runs as
/// "default", never looser. Pure.
NamedMode named_mode(const char* text);

/// The notice for an unknown name: "Ignoring unknown KESTROVE_MODE "<name>";
/// using default." Pure.
std::string unknown_mode_notice(std::string_view given);

/// The mode the user started a host with: named_mode of KESTROVE_MODE.
/// Thread-safe.
std::string started_mode();

/// Outside text echoed in a notice: one line, cut to at most limit code
/// points with "…" after a cut. Pure.
std::string bounded_echo(std::string_view text, std::size_t limit = 120);

}  // namespace kestrove::link
