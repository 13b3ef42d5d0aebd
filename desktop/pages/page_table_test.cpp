// ctest-label: desktop.framework
#include "desktop/pages/page_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/pages/mime.hpp"
#include "desktop/pages/phf.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::pages {
namespace {

TEST(Phf, PlacesEveryKeyAndOnlyItsKey) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 37u, 666u, 1500u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/_next/static/chunks/" + std::to_string(i * 7919) + ".js");
    const PhfLayout layout = build_phf(keys);
    ASSERT_EQ(layout.disps.size(), (n + 4) / 5) << n;
    ASSERT_EQ(layout.order.size(), n);
    std::set<std::size_t> seen(layout.order.begin(), layout.order.end());
    EXPECT_EQ(seen.size(), n) << "every key in exactly one slot";
    for (std::size_t slot = 0; slot < n; ++slot) {
      const auto& key = keys[layout.order[slot]];
      EXPECT_EQ(phf_lookup(layout.key, layout.disps.data(), layout.disps.size(), key,
                           static_cast<std::uint32_t>(n)),
                slot)
          << key;
    }
    EXPECT_EQ(build_phf(keys).key, layout.key) << "deterministic";
  }
  EXPECT_TRUE(build_phf({}).order.empty());
  EXPECT_THROW(build_phf({"/a", "/b", "/a"}), std::invalid_argument);
}

TEST(PageTable, LookupOrderOfRequestPaths) {
  const PageTable& t = fixture_page_table();
  const std::pair<const char*, const char*> cases[] = {
      {"/chat", "/chat/index.html"},        // path + "/index.html"
      {"/offline", "/offline.html"},        // path + ".html"
      {"/chat/abc", "/index.html"},         // a client-side route: the home page
      {"", "/index.html"},                  // empty path
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/chat/index.html", "/chat/index.html"},  // the path itself first
      {"/chat/index.txt", "/chat/index.txt"},
      {"/404", "/404.html"},
      {"/api/auth/session", "/index.html"},  // nothing under /api/ in the table
      {"/auth/callback", "/index.html"},
      {"/CHAT", "/index.html"},              // keys are exact
  };
  for (const auto& [request, key] : cases) {
    const PageEntry* e = t.resolve(request);
    ASSERT_NE(e, nullptr) << request;
    EXPECT_EQ(e->path, key) << request;
  }
  EXPECT_EQ(t.find("/chat"), nullptr);
  EXPECT_EQ(t.find("/nope.html"), nullptr);
}

TEST(PageTable, HoldsEveryFileOfTheExportByteForByte) {
  const PageTable& t = fixture_page_table();
  const auto dir = kestrove::testing::source_dir() / "desktop/pages/fixture";
  std::size_t files = 0, scripts = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + std::filesystem::relative(f.path(), dir).generic_string();
    if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
    const auto served = t.serve(key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->path, key);
    EXPECT_EQ(served->bytes, kestrove::testing::read_text(f.path())) << key;
    EXPECT_EQ(served->mime, mime_type_for(key));
  }
  // And the program's own update page beside the export.
  const auto own = t.serve("/updater.html");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->bytes, kestrove::testing::read_text(kestrove::testing::source_dir() / "desktop/pages/updater.html"));
  EXPECT_EQ(own->mime, mime_type_for("/updater.html"));
  EXPECT_EQ(t.size(), files + 1);
  ASSERT_EQ(t.script_hashes().size(), scripts);
  for (auto h : t.script_hashes()) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
    EXPECT_EQ(h.size(), 8 + 44 + 1) << h;
  }
  // Stored compressed, decompressed per request.
  for (const auto& e : t.entries()) EXPECT_GT(e.raw_size, 0u) << e.path;
}

TEST(PageTable, DamagedEntryIsNotServed) {
  static const unsigned char blob[] = {0xde, 0xad, 0xbe, 0xef};
  static const Displacement disps[] = {{0, 0}};
  static const PageEntry entries[] = {{"/index.html", 0, sizeof blob, 100}};
  const auto layout = build_phf({"/index.html"});
  const PageTable t(layout.key, disps, entries, blob, {});
  ASSERT_NE(t.resolve("/x"), nullptr);
  EXPECT_FALSE(t.serve("/x").has_value());
}

TEST(Mime, TypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/_next/static/chunks/a.js", "text/javascript"},
      {"/_next/static/media/pdf.worker.mjs", "text/javascript"},
      {"/_next/static/css/x.css", "text/css"},
      {"/chat/index.txt", "text/plain"},
      {"/version.json", "application/json"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/logo.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/logo.ico", "image/vnd.microsoft.icon"},
      {"/a.woff2", "font/woff2"},
      {"/a.woff", "font/woff"},
      {"/a.ttf", "font/ttf"},
      {"/LOGO.PNG", "image/png"},
      {"/.DS_Store", "application/octet-stream"},
      {"/install.sh", "text/x-shellscript"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
  EXPECT_TRUE(mime_is_text("text/html"));
  EXPECT_FALSE(mime_is_text("image/png"));
}

}  // namespace
}  // namespace kestrove::desktop::pages
