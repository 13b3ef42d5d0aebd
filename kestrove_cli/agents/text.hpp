#pragma once
// Small text helpers shared by the sub-agent modules.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace kestrove::agents {

using common::trim;

/// s with ASCII letters lower-cased. Pure.
inline std::string lower_ascii(std::string_view s) { return common::to_lower(s); }

/// text with every occurrence of from replaced by to, left to right; a
/// replacement is not searched again. Pure.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

using common::join;

/// The message of a caught failure ("unknown error" when it carries none).
std::string error_text(const std::exception_ptr& error);

}  // namespace kestrove::agents
