#pragma once
// What every page learns as it loads: the local API proxy's address (with
// its fetch patch) and, while the command-line program's local host runs,
// that host's address and token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::desktop::framework {
class Window;
enum class PageLoadEvent;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

/// ~/.kestrove/code-host.port; nullopt when the home folder is unknown.
std::optional<std::filesystem::path> code_host_port_path();

/// ~/.kestrove/code-host.token, the secret the local host admits clients with.
std::optional<std::filesystem::path> code_host_token_path();

/// The local host's port: the file's text without surrounding white space,
/// an optional "+", then decimal digits up to 65535. Read anew each call.
std::optional<std::uint16_t> read_code_host_port();

/// The local host's token: the file's first line when it is 1 to 256
/// visible ASCII characters. Read anew each call.
std::optional<std::string> read_code_host_token();

/// Parses a port file's text as read_code_host_port() does.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

/// The script that publishes the proxy's base and patches fetch once per
/// document (secret: the value of the proxy's key header).
std::string api_base_script(std::uint16_t port, const std::string& secret);

/// Whether a page gets the addresses and secrets: the main or update
/// window, showing an embedded page or a page of the product's origins.
bool page_gets_injection(std::string_view window_label, std::string_view url);

/// The page-load hook of every web view: on the start of a page (the view
/// committed to it) injects the proxy script and, when the port file holds
/// a port, the local host's address and token. Main thread.
void on_page_load(framework::Window& window, const std::string& url, framework::PageLoadEvent event);

}  // namespace kestrove::desktop
