#pragma once
// A 127.0.0.1 server that test pages post what they saw to, by path (a GET
// of a path is noted too).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrove::desktop::testing {

class PageReports {
 public:
  PageReports() {
    server_.Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::lock_guard lock(mu_);
      posts_[req.matches[1]].push_back(req.body);
      cv_.notify_all();
    });
    // A page loaded from here counts as a report of its name, {"get": true}.
    server_.Get(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content("<html><body>loaded</body></html>", "text/html");
      std::lock_guard lock(mu_);
      posts_[req.matches[1]].push_back(R"({"get":true})");
      cv_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageReports() {
    server_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }
  /// The body posted to /name, waiting up to limit (null when none came).
  nlohmann::json wait(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !posts_[name].empty(); });
    return posts_[name].empty() ? nlohmann::json() : nlohmann::json::parse(posts_[name].back(), nullptr, false);
  }
  /// Every body posted to /name once there are at least n, waiting up to
  /// limit (those that came when it is over).
  std::vector<nlohmann::json> wait_all(const std::string& name, std::size_t n,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return posts_[name].size() >= n; });
    std::vector<nlohmann::json> out;
    for (const auto& body : posts_[name]) out.push_back(nlohmann::json::parse(body, nullptr, false));
    return out;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> posts_;
};

}  // namespace kestrove::desktop::testing
