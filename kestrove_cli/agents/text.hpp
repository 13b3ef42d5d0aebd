#pragma once
// Small text helpers shared by the sub-agent modules.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::agents {

/// s without blanks (space, tab, line breaks, form feed, vertical tab) at
/// either end. Pure.
std::string trim(std::string_view s);

/// s with ASCII letters lower-cased. Pure.
std::string lower_ascii(std::string s);

/// text with every occurrence of from replaced by to, left to right; a
/// replacement is not searched again. Pure.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

/// The items joined by sep. Pure.
std::string join(const std::vector<std::string>& items, std::string_view sep);

/// The message of a caught failure ("unknown error" when it carries none).
std::string error_text(const std::exception_ptr& error);

}  // namespace kestrove::agents
