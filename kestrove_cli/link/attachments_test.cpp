// ctest-label: link.code
#include "kestrove_cli/link/attachments.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/tools/address_guard.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using tools::guard_testing::allow_loopback_port;

std::string b64(const std::string& bytes) { return common::base64_encode(bytes); }

std::vector<std::string> names_of(const Materialized& m) {
  std::vector<std::string> out;
  for (const auto& e : m.echoes) out.push_back(e.name);
  return out;
}

TEST(AttachmentsTest, NamesAndStagingFoldersStayInside) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"report.pdf", "report.pdf"},
      {"a b.png", "a_b.png"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"../../.bashrc", ".._.._.bashrc"},
      {"résumé.txt", "r_sum_.txt"},
      {"日本.md", "__.md"},
      {std::string(130, 'x'), std::string(120, 'x')},
  };
  for (const auto& [raw, want] : names) EXPECT_EQ(attachment_name(raw), want) << raw;

  const fs::path root = common::state_dir() / "attachments";
  const std::vector<std::pair<std::string, fs::path>> dirs = {
      {"", root / "session"},
      {"0123456789ab", root / "0123456789ab"},
      {"../../x", root / ".._.._x"},
      {"..", root / "__"},
      {"a/b", root / "a_b"},
  };
  for (const auto& [id, want] : dirs) {
    EXPECT_EQ(staging_dir(id), want) << id;
    EXPECT_TRUE(fs::is_directory(want)) << id;
  }
}

TEST(AttachmentsTest, LandsDecodedContentUnderUniqueNames) {
  const fs::path dir = staging_dir("s1");
  fs::create_directories(dir / "taken");  // a name that cannot be written
  const Json list = Json::array({
      Json{{"name", "a b.png"}, {"mime", "image/png"}, {"b64", b64("first")}},
      Json{{"name", "a b.png"}, {"mime", "image/png"}, {"b64", b64("second")}, {"blob_name", "blob-7"}},
      "not an object",
      Json{{"name", "a b.png"}, {"b64", "data:image/png;base64," + b64("third")}, {"mime", "image/png"}},
      Json{{"name", "notes"}, {"b64", "aGVs\nbG8=!"}},
      Json{{"name", "notes"}, {"b64", "@@@"}},
      Json{{"name", "pic.jpg"}, {"mime", "image/jpeg"}, {"kind", "file"}, {"b64", b64("jpg")}},
      Json{{"name", "taken"}, {"b64", b64("x")}},
      Json{{"name", "empty"}},
      Json{{"b64", b64("anon")}, {"mime", 5}},
  });
  const Materialized m = materialize("s1", list);

  EXPECT_EQ(names_of(m), (std::vector<std::string>{"a_b.png", "a_b-1.png", "a_b-2.png", "notes", "pic.jpg", "file"}));
  EXPECT_EQ(m.images, (std::vector<std::string>{(dir / "a_b.png").string(), (dir / "a_b-1.png").string(),
                                                (dir / "a_b-2.png").string()}));
  EXPECT_EQ(m.files, (std::vector<std::string>{(dir / "notes").string(), (dir / "pic.jpg").string(),
                                               (dir / "file").string()}));
  EXPECT_EQ(testing::read_text(dir / "a_b.png"), "first");
  EXPECT_EQ(testing::read_text(dir / "a_b-1.png"), "second");
  EXPECT_EQ(testing::read_text(dir / "a_b-2.png"), "third");
  EXPECT_EQ(testing::read_text(dir / "notes"), "hello");
  EXPECT_FALSE(fs::exists(dir / "notes-1"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));

  ASSERT_EQ(m.echoes.size(), 6u);
  EXPECT_EQ(echoes_json(m.echoes)[1],
            (Json{{"name", "a_b-1.png"}, {"mime", "image/png"}, {"kind", "image"}, {"blob_name", "blob-7"},
                  {"b64", b64("second")}}));
  EXPECT_EQ(m.echoes[4].kind, "file") << "a given kind wins over the media type";
  EXPECT_EQ(m.echoes[5].mime, "");
  EXPECT_EQ(m.echoes[2].b64, "data:image/png;base64," + b64("third")) << "echoed as received";

  EXPECT_TRUE(materialize("s1", Json{{"name", "x"}}).echoes.empty()) << "not a list";
}

// An https server on 127.0.0.1 with a certificate of the test authority
// (tests/fixtures/socketio), trusted through SSL_CERT_FILE.
class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = (testing::source_dir() / "tests" / "fixtures" / "socketio").string();
    env_.set("SSL_CERT_FILE", (d + "/ca.crt").c_str());
    env_.set("https_proxy", nullptr);
    env_.set("HTTPS_PROXY", nullptr);
    env_.set("all_proxy", nullptr);
    env_.set("ALL_PROXY", nullptr);
    tls_ = std::make_unique<httplib::SSLServer>((d + "/local.crt").c_str(), (d + "/local.key").c_str());
    tls_->Get("/files/report.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("%PDF-1.7\0binary", 15), "application/pdf");
    });
    tls_->Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("to"));
    });
    tls_->Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    tls_port_ = tls_->bind_to_any_port("127.0.0.1");
    tls_thread_ = std::thread([this] { tls_->listen_after_bind(); });

    plain_.Get("/files/report.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "application/pdf");
    });
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });

    tools::guard_testing::reset();
  }
  void TearDown() override {
    tools::guard_testing::reset();
    tls_->stop();
    plain_.stop();
    tls_thread_.join();
    plain_thread_.join();
  }

  std::string https(const std::string& path) { return "https://127.0.0.1:" + std::to_string(tls_port_) + path; }
  std::string http(const std::string& path) { return "http://127.0.0.1:" + std::to_string(plain_port_) + path; }

  testing::ScopedEnv env_;
  std::unique_ptr<httplib::SSLServer> tls_;
  httplib::Server plain_;
  int tls_port_ = 0, plain_port_ = 0;
  std::thread tls_thread_, plain_thread_;
};

TEST_F(TlsFiles, AddressesAreFetchedOverHttpsBehindTheGuard) {
  const std::string pdf(std::string("%PDF-1.7\0binary", 15));
  {
    SCOPED_TRACE("the guard refuses loopback unless a test lets this port pass");
    EXPECT_TRUE(materialize("s", Json::array({Json{{"name", "r.pdf"}, {"url", https("/files/report.pdf")}}}))
                    .echoes.empty());
  }
  allow_loopback_port(tls_port_);
  allow_loopback_port(plain_port_);

  struct Case {
    std::string url;
    bool lands;
  };
  const std::vector<Case> cases = {
      {https("/files/report.pdf"), true},
      {https("/hop?to=" + https("/files/report.pdf")), true},
      {https("/hop?to=/files/report.pdf"), true},
      {https("/hop?to=" + http("/files/report.pdf")), false},
      {http("/files/report.pdf"), false},
      {"file:///etc/passwd", false},
      {https("/hop?to=file:///etc/passwd"), false},
      {"https://10.0.0.5/files/report.pdf", false},
      {https("/gone"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const fs::path dir = staging_dir("s");
    fs::remove(dir / "r.pdf");
    const Materialized m =
        materialize("s", Json::array({Json{{"name", "r.pdf"}, {"mime", "application/pdf"}, {"url", c.url}}}));
    if (c.lands) {
      ASSERT_EQ(m.echoes.size(), 1u);
      EXPECT_EQ(m.files, (std::vector<std::string>{(dir / "r.pdf").string()}));
      EXPECT_EQ(testing::read_text(dir / "r.pdf"), pdf);
      EXPECT_EQ(echoes_json(m.echoes)[0],
                (Json{{"name", "r.pdf"}, {"mime", "application/pdf"}, {"kind", "file"}, {"url", c.url}}));
    } else {
      EXPECT_TRUE(m.echoes.empty());
      EXPECT_TRUE(m.files.empty());
      EXPECT_FALSE(fs::exists(dir / "r.pdf"));
    }
  }

  // A refused address leaves the other attachments of the prompt alone.
  const Materialized mixed = materialize(
      "s", Json::array({Json{{"name", "bad"}, {"url", "file:///etc/passwd"}}, Json{{"name", "ok.txt"}, {"b64", b64("ok")}}}));
  EXPECT_EQ(names_of(mixed), (std::vector<std::string>{"ok.txt"}));
}

}  // namespace
}  // namespace kestrove::link
