#pragma once
// Model routing for sub-agents whose type pins no model: research goes to a
// fast free model, review to a reasoning one, anything else stays on the
// session's model when that is a free cloud model.
#include <string>
#include <string_view>

namespace kestrove::agents {

/// The model for a sub-agent: purpose (usually the type's name), text (its
/// description and prompt) and the session's model. Research hints in the
/// lower-cased "<purpose> <text>" (or the purpose web-researcher/research)
/// pick the first free model of glm-5.3-flash, deepseek-v4.1-flash; else
/// review hints (or the purpose reviewer/review) the first of kimi-k3,
/// deepseek-v4.1-flash; else the session model when it is a free cloud
/// model, otherwise the first reasoning model. Pure.
std::string pick_model(std::string_view purpose, std::string_view text,
                       std::string_view session_model);

}  // namespace kestrove::agents
