#include "kestrove_cli/agents/router.hpp"

#include <algorithm>
#include <array>

#include "kestrove_cli/engine/config.hpp"

namespace kestrove::agents {

namespace {

constexpr std::array<std::string_view, 6> kResearchHints{
    "research", "search the web", "look up", "find sources", "latest", "web"};
constexpr std::array<std::string_view, 6> kReviewHints{"review",   "audit", "verify",
                                                       "security", "bug",   "regression"};
constexpr std::array<std::string_view, 2> kFastModels{"glm-5.3-flash", "deepseek-v4.1-flash"};
constexpr std::array<std::string_view, 2> kReasoningModels{"kimi-k3", "deepseek-v4.1-flash"};

bool considered(std::string_view model) {
  const auto& m = engine::FIREWORKS_MODELS;
  return std::find(m.begin(), m.end(), model) != m.end();
}

template <std::size_t N>
bool any_hint(const std::string& haystack, const std::array<std::string_view, N>& hints) {
  return std::any_of(hints.begin(), hints.end(),
                     [&](std::string_view h) { return haystack.find(h) != std::string::npos; });
}

// The first listed model that is considered, else the session model.
template <std::size_t N>
std::string first_of(const std::array<std::string_view, N>& list, std::string_view session) {
  for (std::string_view m : list)
    if (considered(m)) return std::string(m);
  return std::string(session);
}

}  // namespace

std::string pick_model(std::string_view purpose, std::string_view text,
                       std::string_view session_model) {
  std::string haystack = std::string(purpose) + " " + std::string(text);
  for (char& c : haystack)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (any_hint(haystack, kResearchHints) || purpose == "web-researcher" || purpose == "research")
    return first_of(kFastModels, session_model);
  if (any_hint(haystack, kReviewHints) || purpose == "reviewer" || purpose == "review")
    return first_of(kReasoningModels, session_model);
  if (considered(session_model)) return std::string(session_model);
  return first_of(kReasoningModels, session_model);
}

}  // namespace kestrove::agents
