#pragma once
// Reading an app command's arguments and answering it.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::desktop::framework {
struct Invocation;
}

namespace kestrove::desktop {

/// The call's arguments; an empty object when they are not one.
nlohmann::json args_of(const framework::Invocation& call);

/// Argument key as text. When it is missing or not text the call is
/// answered with the argument error and nullopt returned (absent_ok: a
/// missing key or null gives "").
std::optional<std::string> text_arg(framework::Invocation& call, const nlohmann::json& args, const char* key,
                                    bool absent_ok = false);

/// Answers the call with a JSON string.
void answer_text(framework::Invocation& call, const std::string& text);

}  // namespace kestrove::desktop
