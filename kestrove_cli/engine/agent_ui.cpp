#include "kestrove_cli/engine/agent_ui.hpp"

#include <nlohmann/json.hpp>

namespace kestrove::engine {

namespace {

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The model sends flags loosely ("true", 1); anything non-empty and non-zero counts.
bool truthy(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return *it != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

}  // namespace

std::string ask_question_text(const Json& question) {
  if (question.is_string()) return question.get<std::string>();
  return text_of(question, "question");
}

bool ask_multi_select(const Json& question) { return truthy(question, "multiSelect"); }

bool ask_needs_person(const Json& question) { return truthy(question, ASK_NEEDS_PERSON); }

std::vector<AskOption> ask_options(const Json& question) {
  std::vector<AskOption> out;
  if (!question.is_object()) return out;
  auto it = question.find("options");
  if (it == question.end() || !it->is_array()) return out;
  for (const auto& opt : *it) {
    AskOption o;
    if (opt.is_object()) {
      o.label = text_of(opt, "label");
      o.description = text_of(opt, "description");
      o.recommended = truthy(opt, "recommended");
    } else if (opt.is_string()) {
      o.label = opt.get<std::string>();
    } else if (!opt.is_null()) {
      o.label = opt.dump();
    } else {
      continue;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<Json> ask_question_list(const Json& questions) {
  if (!questions.is_array()) return {};
  return std::vector<Json>(questions.begin(), questions.end());
}

Json ask_answers_to_json(const std::vector<AskAnswer>& answers) {
  Json out = Json::array();
  for (const auto& a : answers) out.push_back({{"question", a.question}, {"answers", a.answers}});
  return out;
}

std::vector<AskAnswer> ask_answers_from_json(const Json& value) {
  std::vector<AskAnswer> out;
  if (!value.is_array()) return out;
  for (const auto& rec : value) {
    AskAnswer a;
    a.question = text_of(rec, "question");
    if (rec.is_object()) {
      auto it = rec.find("answers");
      if (it != rec.end() && it->is_array())
        for (const auto& ans : *it)
          a.answers.push_back(ans.is_string() ? ans.get<std::string>() : ans.dump());
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace kestrove::engine
