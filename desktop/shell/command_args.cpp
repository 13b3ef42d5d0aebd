#include "desktop/shell/command_args.hpp"

#include <nlohmann/json.hpp>

#include "desktop/framework/app.hpp"

namespace kestrove::desktop {

using nlohmann::json;

json args_of(const framework::Invocation& call) {
  json args = json::parse(call.args_json, nullptr, false);
  return args.is_object() ? args : json::object();
}

std::optional<std::string> text_arg(framework::Invocation& call, const json& args, const char* key, bool absent_ok) {
  const auto it = args.find(key);
  if ((it == args.end() || it->is_null()) && absent_ok) return std::string();
  if (it == args.end() || !it->is_string()) {
    call.responder->reject("invalid args `" + std::string(key) + "` for command `" + call.command +
                           "`: command " + call.command + " missing required key " + key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

void answer_text(framework::Invocation& call, const std::string& text) { call.responder->resolve(json(text).dump()); }

}  // namespace kestrove::desktop
