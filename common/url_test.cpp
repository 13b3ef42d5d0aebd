#include "common/url.hpp"

#include <gtest/gtest.h>

namespace kestrove::common {
namespace {

TEST(Url, ParsesTheParts) {
  struct Case {
    const char* text;
    Url want;
  };
  const Case cases[] = {
      {"https://example.com", {"https", "", "", "example.com", 0, "", "", ""}},
      {"HTTP://Example.COM:8080/A/b?x=1&y=2#Frag",
       {"http", "", "", "example.com", 8080, "/A/b", "x=1&y=2", "Frag"}},
      {"https://user:p%40ss@host.io/p", {"https", "user", "p%40ss", "host.io", 0, "/p", "", ""}},
      {"https://user@host.io", {"https", "user", "", "host.io", 0, "", "", ""}},
      {"http://[::1]:3000/x", {"http", "", "", "::1", 3000, "/x", "", ""}},
      {"http://[2001:DB8::1]/", {"http", "", "", "2001:db8::1", 0, "/", "", ""}},
      {"ws://127.0.0.1:65535?q", {"ws", "", "", "127.0.0.1", 65535, "", "q", ""}},
      {"wss://h#only-fragment", {"wss", "", "", "h", 0, "", "", "only-fragment"}},
      {"http://h:/p", {"http", "", "", "h", 0, "/p", "", ""}},  // empty port
      {"git+ssh://git@host/repo.git", {"git+ssh", "git", "", "host", 0, "/repo.git", "", ""}},
      {"https://a@b@host/", {"https", "a@b", "", "host", 0, "/", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->user, c.want.user);
    EXPECT_EQ(u->password, c.want.password);
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->port, c.want.port);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->query, c.want.query);
    EXPECT_EQ(u->fragment, c.want.fragment);
  }
}

TEST(Url, RejectsMalformed) {
  const char* bad[] = {
      "",
      "example.com",
      "/just/a/path",
      "http:/one-slash",
      "http://",
      "http:///path",
      "http://:8080/",
      "http://user@/",
      "1http://host/",
      "://host",
      "http://host:0/",
      "http://host:65536/",
      "http://host:99999999999/",
      "http://host:-1/",
      "http://host:80a/",
      "http://ho st/",
      "http://host/a b",
      " http://host/",
      "http://host/\n",
      "http://[::1/",
      "http://[::1]x/",
      "http://[zz::1]/",
      "http://[127.0.0.1]/",
      "http://ho<st/",
      "http://host\\evil/",
  };
  for (const char* text : bad) EXPECT_EQ(Url::parse(text), std::nullopt) << text;
}

TEST(Url, PortOriginAndStr) {
  struct Case {
    const char* text;
    int effective_port;
    const char* origin;
    const char* str;
  };
  const Case cases[] = {
      {"http://h", 80, "http://h", "http://h"},
      {"https://h/", 443, "https://h", "https://h/"},
      {"wss://h", 443, "wss://h", "wss://h"},
      {"ws://h:81", 81, "ws://h:81", "ws://h:81"},
      {"https://h:443/x", 443, "https://h", "https://h:443/x"},
      {"ftp://h/", 0, "ftp://h", "ftp://h/"},
      {"HTTP://U:P@H:8/p?q#f", 8, "http://h:8", "http://U:P@h:8/p?q#f"},
      {"http://[::1]:9/", 9, "http://[::1]:9", "http://[::1]:9/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->effective_port(), c.effective_port);
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->str(), c.str);
    EXPECT_EQ(Url::parse(u->str())->str(), u->str());
  }
}

TEST(Url, EncodeAndDecode) {
  EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(url_encode("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
  EXPECT_EQ(url_encode("é"), "%C3%A9");
  EXPECT_EQ(url_encode(std::string("\0", 1)), "%00");

  EXPECT_EQ(url_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(url_decode("%C3%A9"), "é");
  EXPECT_EQ(url_decode("a+b"), "a+b");
  EXPECT_EQ(url_decode("a+b", true), "a b");
  // Stray or broken escapes stay as they are.
  EXPECT_EQ(url_decode("100%"), "100%");
  EXPECT_EQ(url_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(url_decode("%%41"), "%A");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(url_decode(url_encode(all)), all);
}

TEST(Url, QueryStrings) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"q", "a b&c"}, {"empty", ""}, {"é", "x=y"}, {"q", "second"}};
  const std::string q = build_query(params);
  EXPECT_EQ(q, "q=a%20b%26c&empty=&%C3%A9=x%3Dy&q=second");
  EXPECT_EQ(parse_query(q), params);
  EXPECT_EQ(build_query({}), "");

  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_query("a=1&&b&c=x=y&d=a+b"), (P{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"d", "a b"}}));
  EXPECT_EQ(parse_query(""), P{});
}

TEST(Url, JoinFollowsRfc3986) {
  // The examples of RFC 3986 section 5.4.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(url_join(base, ref), want) << ref;

  // A base with an authority and no path; an absolute reference replaces all.
  EXPECT_EQ(url_join("https://h", "x/y"), "https://h/x/y");
  EXPECT_EQ(url_join("https://h/a/b", "https://o/c/../d?e"), "https://o/d?e");
  EXPECT_EQ(url_join("https://h/a/b", "//o:8/x"), "https://o:8/x");
}

}  // namespace
}  // namespace kestrove::common
