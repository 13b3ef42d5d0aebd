// `kestrove chrome`: manifests written only where a browser lives, the id
// check, the status and usage texts, and the store zip.
// ctest-label: browser.bridge
#include "kestrove_cli/browser/chrome_cmd.hpp"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "kestrove_cli/browser/chrome_install.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::browser {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::home;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

constexpr const char* ID = "hfpnakkngdncnppchhpeokmcikfnhllp";

struct CmdRun {
  int status;
  std::string out;
};

CmdRun chrome(const std::vector<std::string>& args) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  int status = 0;
  {
    common::StyledWriter out(f, 0);
    status = chrome_cmd(args, out, "0.9.53");
  }
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return {status, text};
}

TEST(Manifest, ContentAndLocations) {
  const Json m = native_host_manifest("/opt/kestrove/bin/kestrove", ID);
  EXPECT_EQ(common::dump_indent2(m),
            "{\n"
            "  \"name\": \"com.kestrove.chrome\",\n"
            "  \"description\": \"Kestrove CLI \\u2014 Chrome control bridge\",\n"
            "  \"path\": \"/opt/kestrove/bin/kestrove\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://hfpnakkngdncnppchhpeokmcikfnhllp/\"\n"
            "  ]\n"
            "}");
  auto mac = manifest_paths_for("macos", "/h");
  ASSERT_EQ(mac.size(), 6u);
  EXPECT_EQ(mac[0], "/h/Library/Application Support/Google/Chrome/NativeMessagingHosts/com.kestrove.chrome.json");
  EXPECT_EQ(mac[4], "/h/Library/Application Support/Arc/User Data/NativeMessagingHosts/com.kestrove.chrome.json");
  auto linux_paths = manifest_paths_for("linux", "/h");
  ASSERT_EQ(linux_paths.size(), 5u);
  EXPECT_EQ(linux_paths[4], "/h/.config/chromium/NativeMessagingHosts/com.kestrove.chrome.json");
  EXPECT_TRUE(manifest_paths_for("windows", "/h").empty());
}

TEST(ExtensionId, OnlyTheBrowsersForm) {
  EXPECT_TRUE(is_extension_id(ID));
  for (const char* bad : {"", "abc", "hfpnakkngdncnppchhpeokmcikfnhllq", "HFPNAKKNGDNCNPPCHHPEOKMCIKFNHLLP",
                          "hfpnakkngdncnppchhpeokmcikfnhll/", "hfpnakkngdncnppchhpeokmcikfnhllpp"})
    EXPECT_FALSE(is_extension_id(bad)) << bad;
}

TEST(Install, WritesOnlyWhereABrowserFolderExists) {
  CmdRun none = chrome({"install", ID});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "No Chromium browser config dirs found to install into. Is Chrome/Edge/Brave installed and "
            "run at least once?\n");
  EXPECT_FALSE(fs::exists(home() / ".config"));

  fs::create_directories(home() / ".config" / "chromium");
  fs::create_directories(home() / ".config" / "BraveSoftware" / "Brave-Browser");
  CmdRun two = chrome({"install", ID});
  EXPECT_EQ(two.status, 0);
  const fs::path brave = home() / ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.kestrove.chrome.json";
  const fs::path chromium = home() / ".config/chromium/NativeMessagingHosts/com.kestrove.chrome.json";
  EXPECT_EQ(two.out, "\u2713 native host installed for 2 browser(s):\n  " + brave.string() + "\n  " +
                         chromium.string() +
                         "\n\nRestart your browser, then in Kestrove run /chrome on and ask it to open a site.\n");
  Json written;
  ASSERT_TRUE(common::try_parse(read_text(chromium), written));
  EXPECT_EQ(written, native_host_manifest(host_launcher(), ID));
  EXPECT_FALSE(fs::exists(home() / ".config/google-chrome"));

  // Installing for another id replaces the one allowed origin.
  chrome({"install", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
  ASSERT_TRUE(common::try_parse(read_text(chromium), written));
  EXPECT_EQ(written["allowed_origins"], Json::array({"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}));

  CmdRun status = chrome({"status"});
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "Chrome bridge: native host installed for 2 browser(s).");
  EXPECT_NE(status.out.find("Socket: " + (home() / ".kestrove" / "chrome.sock").string() + "\n"), std::string::npos);
}

TEST(Install, RefusesAMalformedIdAndWritesNothing) {
  fs::create_directories(home() / ".config" / "chromium");
  for (const char* bad : {"x\", \"chrome-extension://evil/", "../../etc", "abc"}) {
    CmdRun r = chrome({"install", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.out.find("Not an extension id"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(home() / ".config/chromium/NativeMessagingHosts"));
  CmdRun steps = chrome({"install", ""});
  EXPECT_EQ(steps.status, 0);
  EXPECT_EQ(steps.out.substr(0, steps.out.find('\n')), "Install the Kestrove Chrome bridge");
  EXPECT_NE(steps.out.find("   kestrove chrome install <extension-id>\n"), std::string::npos);
}

TEST(Usage, UnknownOrMissingActionPrintsUsage) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"frobnicate"}}) {
    CmdRun r = chrome(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "kestrove chrome <install|status|test|path|package>");
  }
}

std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 10240), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

TEST(Package, SortedFilesWithoutStoreKeysOrNotes) {
  const fs::path ext = home() / "ext";
  const fs::path outside = home() / "secret.txt";
  write_text(outside, "private");
  for (const char* f : {"manifest.json", "background.js", "icons/icon16.png", "popup/popup.html", "store/shot.png",
                        "icons/store/x.png", "key.pem", "old.crx", "PUBLISHING.md", "PRIVACY.md", "a.md.txt"})
    write_text(ext / f, std::string("content of ") + f);
  fs::create_symlink(outside, ext / "linked.txt");
  fs::create_directory_symlink(home(), ext / "linked_dir");
  const fs::path zip = home() / ".kestrove" / "out.zip";
  write_text(zip, "old");
  package_extension(ext, zip);
  auto entries = zip_entries(zip);
  std::vector<std::string> names;
  for (auto& [n, d] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a.md.txt", "background.js", "icons/icon16.png", "manifest.json",
                                             "popup/popup.html"}));
  EXPECT_EQ(entries[3].second, "content of manifest.json");
}

TEST(Package, TheBuildsOwnExtension) {
  CmdRun r = chrome({"package"});
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path zip = home() / ".kestrove" / "kestrove-chrome-extension-v0.9.53.zip";
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "\u2713 packaged " + zip.string());
  std::vector<std::string> names;
  for (auto& [n, d] : zip_entries(zip)) names.push_back(n);
  EXPECT_NE(std::find(names.begin(), names.end(), "manifest.json"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "background.js"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "PUBLISHING.md"), names.end());
  CmdRun path = chrome({"path"});
  EXPECT_EQ(path.out, extension_dir().string() + "\n");
}

}  // namespace
}  // namespace kestrove::browser
