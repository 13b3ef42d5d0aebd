#include "kestrove_cli/browser/chrome_cmd.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/browser/chrome_bridge.hpp"
#include "kestrove_cli/browser/chrome_install.hpp"

namespace kestrove::browser {

namespace fs = std::filesystem;
using common::Span;

namespace {

bool left_out(const fs::path& rel) {
  for (const auto& part : rel)
    if (part == "store") return true;
  const std::string name = rel.filename().string();
  for (const char* ext : {".pem", ".crx", ".md"})
    if (name.size() >= std::strlen(ext) && name.ends_with(ext)) return true;
  return false;
}

}  // namespace

void package_extension(const fs::path& ext_dir, const fs::path& out) {
  std::error_code ec;
  std::vector<fs::path> files;
  // Links are neither followed nor packed: the zip holds the folder's own
  // files only.
  for (fs::recursive_directory_iterator it(ext_dir, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) files.push_back(it->path().lexically_relative(ext_dir));
  }
  if (ec) throw std::runtime_error(ext_dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });

  common::make_dirs(out.parent_path());
  const fs::path tmp = out.string() + ".tmp";
  struct archive* a = archive_write_new();
  if (!a) throw std::runtime_error("cannot create the zip writer");
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + (archive_error_string(a) ? archive_error_string(a) : "error");
    archive_write_free(a);
    fs::remove(tmp, ec);
    throw std::runtime_error(msg);
  };
  if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK)
    fail("zip");
  if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK) fail(tmp.string());
  for (const fs::path& rel : files) {
    if (left_out(rel)) continue;
    std::ifstream in(ext_dir / rel, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) fail((ext_dir / rel).string());
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, rel.generic_string().c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) fail(rel.string());
    if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) fail(rel.string());
  }
  if (archive_write_close(a) != ARCHIVE_OK) fail(tmp.string());
  archive_write_free(a);
  fs::rename(tmp, out, ec);
  if (ec) throw std::runtime_error(out.string() + ": " + ec.message());
}

namespace {

void usage(common::StyledWriter& out) {
  out.line({{"kestrove chrome", "bold", ""}, {" <install|status|test|path|package>", "", ""}});
  out.line({{"install \u2014 set up the native host (pass the extension id) \u00b7 status \u2014 show "
             "install state \u00b7 test \u2014 verify the live connection \u00b7 path \u2014 print the "
             "extension folder to load unpacked \u00b7 package \u2014 build the Web Store upload zip",
             "dim", ""}});
}

int install(const std::vector<std::string>& args, common::StyledWriter& out) {
  const std::string id = args.size() > 1 ? args[1] : "";
  if (id.empty()) {
    out.line({{"Install the Kestrove Chrome bridge", "bold", ""}});
    out.line({});
    out.line({{"1. Open ", "", ""},
              {"chrome://extensions", "cyan", ""},
              {", enable ", "", ""},
              {"Developer mode", "bold", ""},
              {", click ", "", ""},
              {"Load unpacked", "bold", ""},
              {", and choose:", "", ""}});
    out.line({{"   ", "", ""}, {extension_dir().string(), "cyan", ""}});
    out.line({{"2. Copy the extension's ", "", ""}, {"ID", "bold", ""}, {" shown on that page, then run:", "", ""}});
    out.line({{"   ", "", ""}, {"kestrove chrome install <extension-id>", "cyan", ""}});
    return 0;
  }
  // The id becomes part of the manifest the browser trusts: only the
  // browser's own form (32 letters a-p) is written.
  if (!is_extension_id(id)) {
    out.line({{"Not an extension id: ", "yellow", ""},
              {common::lossy_utf8(id), "", ""},
              {" (32 letters a\u2013p, as chrome://extensions shows it).", "", ""}});
    return 1;
  }
  std::vector<fs::path> written = install_native_host(id);
  if (written.empty()) {
    out.line({{"No Chromium browser config dirs found to install into.", "yellow", ""},
              {" Is Chrome/Edge/Brave installed and run at least once?", "", ""}});
    return 0;
  }
  out.line({{"\u2713 native host installed", "green", ""},
            {" for " + std::to_string(written.size()) + " browser(s):", "", ""}});
  for (const auto& p : written) out.line({{"  " + p.string(), "dim", ""}});
  out.line({});
  out.line({{"Restart your browser, then in Kestrove run ", "", ""},
            {"/chrome on", "cyan", ""},
            {" and ask it to open a site.", "", ""}});
  return 0;
}

int status(common::StyledWriter& out) {
  std::vector<fs::path> present;
  std::error_code ec;
  for (const auto& p : manifest_paths())
    if (fs::exists(p, ec)) present.push_back(p);
  out.line({{"Chrome bridge", "bold", ""},
            {": native host installed for " + std::to_string(present.size()) + " browser(s).", "", ""}});
  for (const auto& p : present) out.line({{"  " + p.string(), "dim", ""}});
  out.line({{"Extension folder: " + extension_dir().string(), "dim", ""}});
  out.line({{"Socket: " + default_socket_path().string(), "dim", ""}});
  return 0;
}

int test(common::StyledWriter& out) {
  out.line({{"Starting bridge; open Chrome with the Kestrove extension loaded\u2026", "dim", ""}});
  ChromeBridge bridge;
  bridge.start();
  struct Closer {
    ChromeBridge& b;
    ~Closer() { b.close(); }
  } closer{bridge};
  if (!bridge.wait_connected(30)) {
    out.line({{"No extension connected within 30s.", "yellow", ""},
              {" Load the extension + run `kestrove chrome install <id>`, then retry.", "", ""}});
    return 1;
  }
  try {
    auto text = [](const Json& reply, const char* key) -> std::string {
      if (!reply.value("ok", false)) return {};
      auto r = reply.find("result");
      if (r == reply.end() || !r->is_object()) return {};
      auto v = r->find(key);
      return v != r->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    Json st = bridge.call("status");
    out.line({{"\u2713 connected", "green", ""},
              {" \u2014 active tab: ", "", ""},
              {common::lossy_utf8(text(st, "url")), "cyan", ""}});
    Json page = bridge.call("read_page");
    out.line({{"\u2713 read_page", "green", ""},
              {" \u2014 " + std::to_string(common::cp_count(text(page, "text"))) + " chars of visible text", "", ""}});
    Json shot = bridge.call("screenshot");
    if (shot.value("ok", false)) {
      std::optional<std::string> png = common::base64_decode(text(shot, "image_base64"));
      if (!png) throw std::runtime_error("the screenshot is not valid Base64");
      const fs::path path = common::state_dir() / "chrome-test.png";
      std::string error;
      if (!common::atomic_write(path, *png, std::nullopt, &error)) throw std::runtime_error(error);
      out.line({{"\u2713 screenshot", "green", ""}, {" \u2014 saved " + path.string(), "", ""}});
    }
    out.line({});
    out.line({{"Chrome control is working.", "green", ""},
              {" Enable it in a session with ", "", ""},
              {"/chrome on", "cyan", ""},
              {".", "", ""}});
    return 0;
  } catch (const ChromeBridgeError& e) {
    out.line({{e.what(), "red", ""}});
    return 1;
  }
}

int package(common::StyledWriter& out, const std::string& version) {
  const fs::path dir = extension_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    out.line({{"extension folder not found in this build", "yellow", ""}});
    return 1;
  }
  const fs::path zip = common::state_dir() / ("kestrove-chrome-extension-v" + version + ".zip");
  package_extension(dir, zip);
  out.line({{"\u2713 packaged", "green", ""}, {" " + zip.string(), "", ""}});
  out.line({{"Upload this zip at the Chrome Web Store Developer Dashboard. See " + (dir / "PUBLISHING.md").string() +
                 " for the full submission checklist.",
             "dim", ""}});
  return 0;
}

}  // namespace

int chrome_cmd(const std::vector<std::string>& args, common::StyledWriter& out, const std::string& version) {
  const std::string action = args.empty() ? "" : args[0];
  if (action == "path") {
    std::error_code ec;
    const fs::path dir = extension_dir();
    if (fs::is_directory(dir, ec))
      out.line({{dir.string(), "", ""}});
    else
      out.line({{"extension folder not found in this build", "yellow", ""},
                {" \u2014 get it from the repo's chrome-extension/", "", ""}});
    return 0;
  }
  if (action == "install") return install(args, out);
  if (action == "status") return status(out);
  if (action == "test") return test(out);
  if (action == "package") return package(out, version);
  usage(out);
  return 0;
}

}  // namespace kestrove::browser
