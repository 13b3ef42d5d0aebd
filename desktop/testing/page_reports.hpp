#pragma once
// A 127.0.0.1 server that test pages post what they saw to, by path.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kestrove::desktop::testing {

class PageReports {
 public:
  PageReports() {
    server_.Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::lock_guard lock(mu_);
      posts_[req.matches[1]] = req.body;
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
    cv_.wait_for(lock, limit, [&] { return posts_.count(name) > 0; });
    return posts_.count(name) ? nlohmann::json::parse(posts_[name], nullptr, false) : nlohmann::json();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> posts_;
};

}  // namespace kestrove::desktop::testing
