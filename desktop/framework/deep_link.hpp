#pragma once
// Addresses of the program's own URL schemes that the system hands to it (a
// `.desktop` file declares `x-scheme-handler/<scheme>`, and the system starts
// the program with the address as an argument). One instance runs per user:
// the first claims the application identifier as its name on the session
// bus; a later start hands its addresses to the first and exits.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/app.hpp"

namespace kestrove::desktop::framework {

/// Called on the main thread with the addresses of one start (possibly none:
/// a start without addresses only asks for the window).
using DeepLinkHandler = std::function<void(App& app, const std::vector<std::string>& urls)>;

/// The arguments of args whose scheme is one of schemes (case-insensitive),
/// in order.
std::vector<std::string> scheme_arguments(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes);

/// The deep-link plugin: reads the schemes from its settings
/// ({"desktop": {"schemes": [...]}}) and the program's own arguments; keeps
/// this start's addresses for deep_link_current(); then claims the
/// application identifier on the session bus, or, when another instance
/// holds it, hands that instance these addresses and ends this process with
/// status 0. Without a session bus the program runs on alone.
Plugin deep_link_plugin();

/// Registers the listener of later starts' addresses; addresses that came
/// before it are delivered to it at once. Main thread.
void on_deep_links(App& app, DeepLinkHandler handler);

/// The addresses this process was started with, or nullopt when none.
std::optional<std::vector<std::string>> deep_link_current();

}  // namespace kestrove::desktop::framework
