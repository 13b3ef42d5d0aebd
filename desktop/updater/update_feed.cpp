#include "desktop/updater/update_feed.hpp"

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"

namespace kestrove::desktop::updater {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::nullopt_t fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

std::string text_of(const nlohmann::ordered_json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> platform_keys() {
  const std::string base = std::string(FEED_TARGET) + "-" + std::string(FEED_ARCH);
  return {base + "-" + std::string(FEED_BUNDLE_KIND), base};
}

std::string fill_endpoint(std::string url, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> fills[] = {{"current_version", current_version},
                                                                  {"target", FEED_TARGET},
                                                                  {"arch", FEED_ARCH},
                                                                  {"bundle_type", FEED_BUNDLE_KIND}};
  for (const auto& [name, value] : fills) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

std::optional<FeedRelease> parse_manifest(std::string_view body, const std::vector<std::string>& keys,
                                          std::string* error) {
  nlohmann::ordered_json doc;
  std::string why;
  if (!common::try_parse_explained(std::string(body), doc, &why))
    return fail(error, "the update manifest is not JSON: " + why);
  if (!doc.is_object()) return fail(error, "the update manifest is not a JSON object");
  FeedRelease r;
  r.version = text_of(doc, "version");
  if (r.version.empty()) return fail(error, "the update manifest has no `version`");
  r.notes = text_of(doc, "notes");
  r.pub_date = text_of(doc, "pub_date");
  const nlohmann::ordered_json* entry = &doc;
  if (const auto p = doc.find("platforms"); p != doc.end()) {
    if (!p->is_object()) return fail(error, "the update manifest's `platforms` is not an object");
    entry = nullptr;
    for (const auto& key : keys) {
      const auto it = p->find(key);
      if (it != p->end() && it->is_object()) {
        entry = &*it;
        break;
      }
    }
    if (!entry)
      return fail(error, "the platform `" + (keys.empty() ? std::string() : keys.back()) +
                             "` was not found in the update manifest's `platforms`");
  }
  r.url = text_of(*entry, "url");
  r.signature = text_of(*entry, "signature");
  if (r.url.empty()) return fail(error, "the update manifest has no `url` for this platform");
  if (r.signature.empty()) return fail(error, "the update manifest has no `signature` for this platform");
  return r;
}

}  // namespace kestrove::desktop::updater
