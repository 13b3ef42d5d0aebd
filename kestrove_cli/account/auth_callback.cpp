#include "kestrove_cli/account/auth_callback.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::account {

namespace {

constexpr const char* PAGE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Kestrove CLI — sign-in</title>
<style>
  :root { --bg: #f4f5f2; --card: #ffffff; --text: #1d211f; --muted: #5c635f; --line: #e2e5e0; --code: #eef0ec; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #121513; --card: #1b1f1d; --text: #e9ece9; --muted: #a2aaa5; --line: #2c322f; --code: #262b28; }
  }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body { display: flex; align-items: center; justify-content: center; padding: 24px;
         background: var(--bg); color: var(--text);
         font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
  .card { width: 100%; max-width: 420px; padding: 36px 32px 24px; text-align: center;
          background: var(--card); border: 1px solid var(--line); border-radius: 16px;
          box-shadow: 0 8px 30px rgba(0, 0, 0, 0.08); }
  .logo { display: block; margin: 0 auto 20px; }
  .badge { display: inline-flex; align-items: center; justify-content: center; width: 44px; height: 44px;
           border-radius: 50%; color: #ffffff; font-size: 22px; font-weight: 700; margin-bottom: 12px; }
  h1 { font-size: 20px; margin: 0 0 8px; }
  p { margin: 0 0 24px; color: var(--muted); }
  code { padding: 1px 6px; border-radius: 6px; background: var(--code); color: var(--text);
         font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 13px; }
  footer { padding-top: 14px; border-top: 1px solid var(--line); font-size: 12px; color: var(--muted); }
</style>
</head>
<body>
<main class="card">
<svg class="logo" width="52" height="52" viewBox="0 0 52 52" xmlns="http://www.w3.org/2000/svg" aria-label="Kestrove">
  <rect width="52" height="52" rx="12" fill="#1B4D3E"/>
  <path d="M17 13v26M17 27l14-14M22 22l11 17" stroke="#ffffff" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round" fill="none"/>
  <circle cx="37" cy="14" r="3" fill="#9fd3b8"/>
</svg>
)html";

constexpr const char* PAGE_OK = R"html(<div class="badge" style="background:#1B4D3E">✓</div>
<h1>You're signed in</h1>
<p>Kestrove CLI is ready. You can close this tab and return to your terminal.</p>
)html";

constexpr const char* PAGE_FAILED = R"html(<div class="badge" style="background:#b23b2e">✕</div>
<h1>Sign-in didn't complete</h1>
<p>Something went wrong. Head back to your terminal and run <code>kestrove login</code> again.</p>
)html";

constexpr const char* PAGE_TAIL = R"html(<footer>Kestrove CLI</footer>
</main>
</body>
</html>
)html";

}  // namespace

std::string confirmation_page(bool signed_in) {
  return std::string(PAGE_HEAD) + (signed_in ? PAGE_OK : PAGE_FAILED) + PAGE_TAIL;
}

struct CallbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackParams> result;  // guarded by mu
  std::atomic<bool> listener_done{false};
};

CallbackServer::CallbackServer() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // A browser may hold a connection open; two workers and one request per
  // connection keep an idle keep-alive from starving the real callback.
  s.new_task_queue = [] { return new httplib::ThreadPool(2); };
  s.set_keep_alive_max_count(1);
  s.set_read_timeout(5, 0);
  s.set_payload_max_length(64 * 1024);

  Impl* impl = impl_.get();
  s.Get("/callback", [impl](const httplib::Request& req, httplib::Response& res) {
    // HEAD requests reach GET handlers too; only a real GET counts.
    if (req.method != "GET") {
      res.status = 404;
      return;
    }
    CallbackParams params;
    for (const auto& [name, value] : req.params) params.emplace(name, value);  // first value wins
    {
      std::lock_guard lock(impl->mu);
      if (impl->result) {
        res.status = 404;
        return;
      }
      impl->result = params;
    }
    const auto code = params.find("code");
    res.status = 200;
    res.set_content(confirmation_page(code != params.end() && !code->second.empty()),
                    "text/html; charset=utf-8");
    impl->cv.notify_all();
  });

  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0)
    throw engine::AuthError("Could not open a local port for the browser sign-in.");
  impl_->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listener_done = true;
  });
  // stop() is a no-op until the listener runs; wait for it so that a quick
  // stop cannot leave the thread serving for ever.
  while (!s.is_running() && !impl_->listener_done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.is_running()) {
    impl_->thread.join();
    throw engine::AuthError("Could not open a local port for the browser sign-in.");
  }
}

CallbackServer::~CallbackServer() { stop(); }

int CallbackServer::port() const { return impl_->port; }

std::string CallbackServer::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/callback";
}

std::optional<CallbackParams> CallbackServer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [this] { return impl_->result.has_value(); });
  return impl_->result;
}

void CallbackServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace kestrove::account
