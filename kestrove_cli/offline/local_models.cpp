#include "kestrove_cli/offline/local_models.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/http.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/offline/unpack.hpp"

namespace kestrove::offline {
namespace fs = std::filesystem;
using common::Json;

namespace {

// The pinned files of the built-in table: each revision, size and digest
// describes exactly the file the table names.
struct Pin {
  std::string_view id, repo, revision, filename, sha256;
  std::uint64_t size;
  std::string_view mmproj_filename, mmproj_sha256;
  std::uint64_t mmproj_size;
};

constexpr Pin PINS[] = {
    {"qwen2.5-7b", "bartowski/Qwen2.5-7B-Instruct-GGUF", "8911e8a47f92bac19d6f5c64a2e2095bd2f7d031",
     "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
     "65b8fcd92af6b4fefa935c625d1ac27ea29dcb6ee14589c55a8f115ceaaa1423", 4683074240ULL, "", "", 0},
    {"qwen2.5-3b", "Qwen/Qwen2.5-3B-Instruct-GGUF", "7dabda4d13d513e3e842b20f0d435c732f172cbe",
     "qwen2.5-3b-instruct-q4_k_m.gguf",
     "626b4a6678b86442240e33df819e00132d3ba7dddfe1cdc4fbb18e0a9615c62d", 2104932768ULL, "", "", 0},
    {"qwen2.5-vl-3b", "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF",
     "5037fcf163dd95d1e41d1974465f0898ed108ca2", "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
     "d02fe9b69ad8cadbbd228e387667af66612c44bed29ffc8eb1e7caf9ac486c12", 1929901056ULL,
     "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf",
     "980c9b2f78c04e6cff93d277ada09e768394f112d75db3b4e9dea8a69f9fb904", 844757728ULL},
};

constexpr std::string_view ARCHIVE_EXTS[] = {".tar.gz", ".tgz", ".zip"};

bool is_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A name that stays a single file name when joined to a folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Applies one "models" entry of the settings file to a table entry.
void apply_override(ModelSpec& model_spec, const Json& o) {
  auto text = [&](const Json& obj, const char* key, std::string& out, bool digest) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    std::string value = it->get<std::string>();
    if (digest) {
      if (!is_digest(value)) return;
      value = common::to_lower(value);
    } else if (value.empty()) {
      return;
    }
    out = value;
  };
  auto size = [&](const Json& obj, std::uint64_t& out) {
    const auto it = obj.find("size");
    if (it != obj.end() && it->is_number_unsigned()) out = it->get<std::uint64_t>();
  };
  text(o, "repo", model_spec.repo, false);
  text(o, "revision", model_spec.revision, false);
  std::string filename = model_spec.filename;
  text(o, "filename", filename, false);
  if (is_plain_name(filename)) model_spec.filename = filename;
  text(o, "sha256", model_spec.sha256, true);
  size(o, model_spec.size);
  const auto mm = o.find("mmproj");
  if (model_spec.mmproj && mm != o.end() && mm->is_object()) {
    std::string name = model_spec.mmproj->filename;
    text(*mm, "filename", name, false);
    if (is_plain_name(name)) model_spec.mmproj->filename = name;
    text(*mm, "sha256", model_spec.mmproj->sha256, true);
    size(*mm, model_spec.mmproj->size);
  }
}

}  // namespace

std::string server_name() { return "llama-server"; }

std::vector<std::pair<std::string, ModelSpec>> builtin_models() {
  std::vector<std::pair<std::string, ModelSpec>> table;
  for (const engine::LocalModel& model : engine::LOCAL_MODELS) {
    ModelSpec model_spec;
    model_spec.ctx = model.ctx;
    model_spec.vision = model.vision;
    model_spec.license = model.license;
    model_spec.display = model.display;
    for (const Pin& pin : PINS) {
      if (pin.id != model.id) continue;
      model_spec.repo = pin.repo;
      model_spec.revision = pin.revision;
      model_spec.filename = pin.filename;
      model_spec.sha256 = pin.sha256;
      model_spec.size = pin.size;
      if (!pin.mmproj_filename.empty())
        model_spec.mmproj = ModelFile{std::string(pin.mmproj_filename), std::string(pin.mmproj_sha256),
                                pin.mmproj_size};
    }
    table.emplace_back(std::string(model.id), std::move(model_spec));
  }
  return table;
}

OfflineSettings load_offline_settings() {
  OfflineSettings s;
  s.home = engine::local_home();
  s.models = builtin_models();
  struct utsname names;
  if (::uname(&names) == 0) {
    s.system_name = common::to_lower(names.sysname);
    s.machine = common::to_lower(names.machine);
  }
  const Json root = engine::read_settings("user", {});
  const auto it = root.find("offline");
  if (it == root.end() || !it->is_object()) return s;
  const Json& o = *it;
  if (auto b = o.find("hub_base"); b != o.end() && b->is_string() && !b->get<std::string>().empty())
    s.hub_base = b->get<std::string>();
  if (auto b = o.find("release_api_base");
      b != o.end() && b->is_string() && !b->get<std::string>().empty())
    s.release_api_base = b->get<std::string>();
  if (auto d = o.find("server_digests"); d != o.end() && d->is_object()) {
    for (const auto& [name, value] : d->items()) {
      if (value.is_string() && is_digest(value.get<std::string>()))
        s.server_digests[name] = common::to_lower(value.get<std::string>());
    }
  }
  if (auto m = o.find("models"); m != o.end() && m->is_object()) {
    for (auto& [id, model_spec] : s.models) {
      const auto entry = m->find(id);
      if (entry != m->end() && entry->is_object()) apply_override(model_spec, *entry);
    }
  }
  return s;
}

std::string install_hint(std::string_view system_name) {
  std::string how;
  if (system_name == "darwin")
    how = "brew install llama.cpp";
  else if (system_name == "windows")
    how = "winget install llama.cpp  (or: scoop install llama-cpp)";
  else
    how = "your package manager (e.g. apt/brew) or build llama.cpp";
  return "llama-server (llama.cpp) is required to run local models and wasn't found.\n"
         "Install it with: " +
         how +
         "\n…or drop the binary at ~/.kestrove/bin/llama-server, or point KESTROVE_LLAMA_SERVER "
         "at it, then retry.";
}

std::vector<std::string> platform_asset_keys(std::string_view system_name, std::string_view machine) {
  const std::string sys = common::to_lower(system_name);
  const std::string cpu = common::to_lower(machine);
  const bool arm = cpu == "arm64" || cpu == "aarch64";
  if (sys == "darwin") return {arm ? "macos-arm64" : "macos-x64"};
  if (sys == "windows") {
    if (arm) return {"win-cpu-arm64"};
    return {"win-cpu-x64", "win-x64"};
  }
  if (arm) return {"ubuntu-arm64"};
  return {"ubuntu-x64", "linux-x64"};
}

std::optional<ReleaseAsset> find_release_asset(const std::string& listing,
                                               const std::vector<std::string>& keys) {
  Json releases;
  if (!common::try_parse(listing, releases) || !releases.is_array()) return std::nullopt;
  for (const Json& release : releases) {
    if (!release.is_object()) continue;
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    for (const std::string& key : keys) {
      for (const Json& asset : *assets) {
        if (!asset.is_object()) continue;
        const auto name_it = asset.find("name");
        const auto url_it = asset.find("browser_download_url");
        if (name_it == asset.end() || !name_it->is_string() || url_it == asset.end() ||
            !url_it->is_string())
          continue;
        const std::string name = name_it->get<std::string>();
        const bool archive = std::any_of(std::begin(ARCHIVE_EXTS), std::end(ARCHIVE_EXTS),
                                         [&](std::string_view ext) { return name.ends_with(ext); });
        // The name becomes a file name in the bin folder: nothing that
        // could lead elsewhere qualifies.
        if (archive && is_plain_name(name) && name.find(key) != std::string::npos &&
            name.find("cudart") == std::string::npos)
          return ReleaseAsset{name, url_it->get<std::string>()};
      }
    }
  }
  return std::nullopt;
}

// ---- ModelStore -------------------------------------------------------------------

ModelStore::ModelStore(OfflineSettings settings) : settings_(std::move(settings)) {}

fs::path ModelStore::models_dir() const { return settings_.home / "models"; }

fs::path ModelStore::bin_dir() const { return settings_.home / "bin"; }

const ModelSpec& ModelStore::spec_for(std::string_view id) const {
  const std::string resolved = engine::resolve_alias(id);
  for (const auto& [key, model_spec] : settings_.models)
    if (key == resolved) return model_spec;
  throw engine::UnknownLocalModel(std::string(id));
}

std::vector<ModelFile> ModelStore::files(const ModelSpec& model_spec) const {
  std::vector<ModelFile> out{{model_spec.filename, model_spec.sha256, model_spec.size}};
  if (model_spec.mmproj) out.push_back(*model_spec.mmproj);
  return out;
}

std::optional<fs::path> ModelStore::mmproj_path(std::string_view id) const {
  const ModelSpec& model_spec = spec_for(id);
  if (!model_spec.mmproj) return std::nullopt;
  return models_dir() / model_spec.mmproj->filename;
}

fs::path ModelStore::model_path(std::string_view id) const { return models_dir() / spec_for(id).filename; }

std::string ModelStore::hf_url(std::string_view id, std::string_view file) const {
  const ModelSpec& model_spec = spec_for(id);
  std::string base = settings_.hub_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + model_spec.repo + "/resolve/" + model_spec.revision + "/" +
         std::string(file.empty() ? std::string_view(model_spec.filename) : file);
}

bool ModelStore::is_downloaded(std::string_view id) const {
  const ModelSpec& model_spec = spec_for(id);
  for (const ModelFile& f : files(model_spec)) {
    const auto size = size_of(models_dir() / f.filename);
    if (!size || *size != f.size) return false;
  }
  return true;
}

std::uint64_t ModelStore::total_size(std::string_view id) const {
  std::uint64_t total = 0;
  for (const ModelFile& f : files(spec_for(id))) total += f.size;
  return total;
}

fs::path ModelStore::ensure_model(std::string_view id, const ProgressCb& progress, bool verify) {
  const ModelSpec& model_spec = spec_for(id);
  const fs::path main = models_dir() / model_spec.filename;
  if (is_downloaded(id)) return main;
  fs::create_directories(models_dir());
  const std::uint64_t grand_total = total_size(id);
  std::uint64_t base = 0;
  for (const ModelFile& f : files(model_spec)) {
    const fs::path target = models_dir() / f.filename;
    const fs::path part = target.string() + ".part";
    if (size_of(target) == f.size) {
      base += f.size;
      continue;
    }
    // Another download of this file (a thread, or another kestrove) may be
    // appending to the partial file: wait for it, then look again.
    PartLock lock(part);
    if (size_of(target) == f.size) {
      base += f.size;
      continue;
    }
    ProgressCb report;
    if (progress) report = [&](std::uint64_t done, std::uint64_t) { progress(base + done, grand_total); };
    download_resumable(hf_url(id, f.filename), part, f.size, report, settings_.download);
    const std::uint64_t got = size_of(part).value_or(0);
    if (got != f.size) {
      throw std::runtime_error("download incomplete for " + f.filename + ": got " +
                               std::to_string(got) + " of " + std::to_string(f.size) +
                               " bytes — re-run to resume.");
    }
    if (verify) {
      const std::string digest = sha256_file(part);
      if (digest != f.sha256) {
        remove_quietly(part);
        throw std::runtime_error("checksum mismatch for " + f.filename + " (expected " + f.sha256 +
                                 ", got " + digest + ") — the download was removed; re-run to retry.");
      }
    }
    fs::rename(part, target);
    base += f.size;
  }
  return main;
}

bool ModelStore::remove_model(std::string_view id) {
  bool removed = false;
  for (const ModelFile& f : files(spec_for(id))) {
    std::error_code ec;
    if (fs::remove(models_dir() / f.filename, ec)) removed = true;
  }
  return removed;
}

std::optional<fs::path> ModelStore::find_server_binary() const {
  return engine::find_server_binary(bin_dir());
}

namespace {

std::optional<ReleaseAsset> choose_asset(const OfflineSettings& s) {
  try {
    std::string base = s.release_api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    common::HttpRequest request;
    request.url = base + "/repos/ggml-org/llama.cpp/releases?per_page=10";
    request.headers = {{"User-Agent", "kestrove-cli"}, {"Accept", "application/vnd.github+json"}};
    request.timeout = s.listing_timeout;
    request.connect_timeout = s.listing_timeout;
    request.follow_redirects = true;
    request.max_body = 32u << 20;
    const common::HttpResponse response = common::http_send_checked(request);
    return find_release_asset(response.body, platform_asset_keys(s.system_name, s.machine));
  } catch (const std::exception&) {
    return std::nullopt;  // a listing that cannot be had means no asset
  }
}

// The first folder, parents before children and the top first, that
// directly holds the server program.
std::optional<fs::path> find_program_folder(const fs::path& top, const std::string& program) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(top / program, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return top;
  std::vector<fs::path> subs;
  for (const auto& entry : fs::directory_iterator(top, ec))
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) subs.push_back(entry.path());
  std::sort(subs.begin(), subs.end());
  for (const fs::path& sub : subs)
    if (auto found = find_program_folder(sub, program)) return found;
  return std::nullopt;
}

// Moves every entry of from into bin, replacing entries of the same name.
// On any failure everything moved is taken back and what was replaced is
// restored, so bin is as it was.
void move_into(const fs::path& from, const fs::path& bin, const fs::path& backup) {
  fs::create_directories(backup);
  struct Moved {
    std::string name;
    bool replaced = false;  // the old entry went to backup
    bool arrived = false;   // the new entry is in bin
  };
  std::vector<Moved> moved;
  try {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      moved.push_back({entry.filename().string()});
      const fs::path dest = bin / moved.back().name;
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dest, ec))) {
        fs::rename(dest, backup / moved.back().name);
        moved.back().replaced = true;
      }
      fs::rename(entry, dest);
      moved.back().arrived = true;
    }
  } catch (...) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::error_code ec;
      if (it->arrived) fs::rename(bin / it->name, from / it->name, ec);
      if (it->replaced) fs::rename(backup / it->name, bin / it->name, ec);
    }
    throw;
  }
}

}  // namespace

fs::path ModelStore::download_server_binary(const ProgressCb& progress) {
  const std::string hint = install_hint(settings_.system_name);
  const std::optional<ReleaseAsset> asset = choose_asset(settings_);
  if (!asset) throw std::runtime_error(hint);
  // Downloaded code is run: only an archive whose digest is known before
  // the download is fetched at all.
  const auto pinned = settings_.server_digests.find(asset->name);
  if (pinned == settings_.server_digests.end()) throw std::runtime_error(hint);
  const std::string expected = common::to_lower(pinned->second);

  const fs::path bin = bin_dir();
  fs::create_directories(bin);
  const fs::path archive = bin / asset->name;
  const fs::path part = archive.string() + ".part";
  PartLock lock(part);
  download_resumable(asset->url, part, 0, progress, settings_.download);
  fs::rename(part, archive);

  const std::string digest = sha256_file(archive);
  if (common::to_lower(digest) != expected) {
    remove_quietly(archive);
    throw std::runtime_error("checksum mismatch for " + asset->name + " (expected " + expected +
                             ", got " + digest + ") — the download was removed; re-run to retry.");
  }

  std::string pattern = (settings_.home / ".bin-install-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) {
    remove_quietly(archive);
    throw std::runtime_error("cannot create a folder in " + settings_.home.string());
  }
  const fs::path temp = made;
  const fs::path unpacked = temp / "unpacked";
  bool found = false;
  try {
    fs::create_directory(unpacked);
    unpack_archive(archive, unpacked, asset->name.ends_with(".zip"));
    if (const auto folder = find_program_folder(unpacked, server_name())) {
      move_into(*folder, bin, temp / "replaced");
      found = true;
    }
  } catch (...) {
    remove_quietly(archive);
    remove_quietly(temp);
    throw;
  }
  remove_quietly(archive);
  remove_quietly(temp);
  const fs::path program = bin / server_name();
  std::error_code ec;
  if (!found || !fs::exists(program, ec)) throw std::runtime_error(hint);
  fs::permissions(program,
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return program;
}

fs::path ModelStore::ensure_server_binary(const ProgressCb& progress) {
  if (auto found = find_server_binary()) return *found;
  return download_server_binary(progress);
}

}  // namespace kestrove::offline
