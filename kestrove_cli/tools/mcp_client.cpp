#include "kestrove_cli/tools/mcp_client.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::tools {

using common::Json;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
// The versions whose messages this client reads the same way (it uses
// initialize, tools/list, tools/call and ping only).
constexpr std::string_view SUPPORTED_VERSIONS[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
constexpr std::string_view CLIENT_NAME = "kestrove";
constexpr std::string_view CLIENT_VERSION = "0.9.53";
// Of a server's standard error only the end is kept, to explain its failure.
constexpr std::size_t STDERR_TAIL_BYTES = 8192;
// A server that pages its tool list forever is cut off here.
constexpr int MAX_LIST_PAGES = 1000;
// How long a server that closed its output gets to report its exit status.
constexpr milliseconds EXIT_STATUS_WAIT{1000};
// Work posted to the loop that never answers (a stuck loop) still frees its
// caller this long after the call's own time-out.
constexpr milliseconds CALLER_SLACK{5000};

// The variables a server inherits from this program. The rest of the
// environment (API keys, tokens) stays here: servers are outside programs.
constexpr const char* INHERITED_ENV[] = {
    "HOME", "LOGNAME", "USER", "PATH", "SHELL", "TERM", "LANG", "LC_ALL", "LC_CTYPE",
    "TMPDIR", "TZ", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
    "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "NODE_EXTRA_CA_CERTS"};

/// A value one thread sets once and others wait for.
template <class T>
class OneShot {
 public:
  void set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(value);
    cv_.notify_all();
  }
  std::optional<T> wait_for(milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

struct RpcOutcome {
  bool ok = false;
  Json result;
  std::string error;
};
using RpcDone = std::function<void(RpcOutcome)>;
using ReadySignal = OneShot<bool>;

RpcOutcome failure(std::string why) { return {false, Json(), std::move(why)}; }

std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

// The line of a server's standard error that most likely says why it ended:
// the last one mentioning an error (stack frames and runtime banners follow
// it in Node and Python output), else the last non-empty one.
std::string telling_stderr_line(const std::string& tail) {
  std::string last, last_error;
  std::size_t pos = 0;
  while (pos < tail.size()) {
    std::size_t nl = tail.find('\n', pos);
    if (nl == std::string::npos) nl = tail.size();
    std::string line = common::trim(std::string_view(tail).substr(pos, nl - pos));
    if (!line.empty()) {
      last = line;
      if (line.find("rror") != std::string::npos) last_error = line;
    }
    pos = nl + 1;
  }
  std::string pick = last_error.empty() ? last : last_error;
  return common::cp_prefix(common::lossy_utf8(pick), 500);
}

// The decoded size of base64 text (padded or not).
std::size_t base64_bytes(const Json& data) {
  if (!data.is_string()) return 0;
  const auto& s = data.get_ref<const std::string&>();
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == '=') --n;
  return n * 3 / 4;
}

std::string str_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string item_text(const Json& item) {
  const std::string type = str_field(item, "type");
  if (type == "text") {
    auto it = item.find("text");
    return it != item.end() && it->is_string() ? it->get<std::string>() : common::dump_compact(item);
  }
  auto bracket = [](std::string kind, const std::string& mime, const std::string& rest) {
    std::string out = "[" + kind;
    if (!mime.empty()) out += " " + mime;
    if (!rest.empty()) out += (mime.empty() ? " " : ", ") + rest;
    return out + "]";
  };
  if (type == "image" || type == "audio") {
    return bracket(type, str_field(item, "mimeType"),
                   std::to_string(base64_bytes(item.value("data", Json()))) + " bytes");
  }
  if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
    const Json& res = item["resource"];
    if (res.contains("text") && res["text"].is_string()) return res["text"].get<std::string>();
    std::string rest = str_field(res, "uri");
    if (res.contains("blob")) rest += ", " + std::to_string(base64_bytes(res["blob"])) + " bytes";
    return bracket("resource", str_field(res, "mimeType"), rest);
  }
  if (type == "resource_link") return bracket("resource link", "", str_field(item, "uri"));
  return common::dump_compact(item);
}

}  // namespace

std::string mcp_result_text(const Json& result) {
  std::string text;
  std::size_t items = 0;
  if (result.is_object()) {
    auto it = result.find("content");
    if (it != result.end() && it->is_array()) {
      for (const Json& item : *it) {
        if (items++) text += '\n';
        text += item_text(item);
      }
    }
  }
  if (items == 0) text = "(no content)";
  const bool is_error = result.is_object() && result.contains("isError") &&
                        result["isError"].is_boolean() && result["isError"].get<bool>();
  return is_error ? "ERROR: " + text : text;
}

Json mcp_tool_schema(const std::string& server, const Json& tool) {
  Json out = Json::object();
  out["name"] = "mcp__" + server + "__" + str_field(tool, "name");
  out["description"] = common::cp_prefix(str_field(tool, "description"), MAX_MCP_DESCRIPTION_CHARS);
  auto it = tool.is_object() ? tool.find("inputSchema") : tool.end();
  if (tool.is_object() && it != tool.end() && it->is_object() && !it->empty()) {
    out["input_schema"] = *it;
  } else {
    out["input_schema"] = Json{{"type", "object"}, {"properties", Json::object()}};
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shared state

namespace {
class ServerThread;

struct ToolEntry {
  std::string name;  // "mcp__<server>__<tool>"
  std::string server;
  std::string tool;
  Json schema;  // {name, description, input_schema}
};
}  // namespace

struct StdioMcpServers::State {
  explicit State(McpOptions o) : options(o) {}
  const McpOptions options;
  mutable std::mutex mu;  // guards everything below
  std::shared_ptr<ServerThread> loop;            // none until first used
  std::map<std::string, std::uint64_t> sessions;  // name -> link of a connected server
  std::map<std::string, std::uint64_t> shutdown;  // name -> link started for it
  std::vector<ToolEntry> entries;
  std::vector<std::pair<std::string, std::string>> errors;
  std::set<std::string> auto_names;
  std::map<std::string, McpServerStatus> status;
  std::uint64_t next_link = 1;
  std::condition_variable status_changed;  // with mu; a start ended or was withdrawn

  bool any_starting() const {
    return std::any_of(status.begin(), status.end(),
                       [](const auto& kv) { return kv.second == McpServerStatus::starting; });
  }

  // With mu held.
  void set_error(const std::string& name, const std::string& why) {
    for (auto& [n, e] : errors) {
      if (n == name) {
        e = why;
        return;
      }
    }
    errors.emplace_back(name, why);
  }
  void drop_server(const std::string& name) {
    sessions.erase(name);
    std::erase_if(entries, [&](const ToolEntry& e) { return e.server == name; });
  }
  // True while the server started as link id of loop owner is still the
  // one held under name (not disconnected, replaced or closed meanwhile).
  bool is_current(const std::string& name, std::uint64_t id, const void* owner) const {
    auto it = shutdown.find(name);
    return it != shutdown.end() && it->second == id && static_cast<const void*>(loop.get()) == owner;
  }
};

namespace {

// ---------------------------------------------------------------------------
// One server: its process, pipes, framing and requests. Lives on the loop
// thread only.

class Link {
 public:
  Link(StdioMcpServers::State& state, const void* owner, std::uint64_t id, std::string name,
       std::shared_ptr<ReadySignal> ready)
      : state_(state),
        owner_(owner),
        opts_(state.options),
        id_(id),
        name_(std::move(name)),
        ready_(std::move(ready)) {
    const char* dbg = std::getenv("KESTROVE_DEBUG");
    debug_ = dbg && *dbg;
  }
  ~Link() { end_process(); }

  bool dead() const { return dead_; }

  void start(const Json& definition) {
    start_deadline_ = Clock::now() + opts_.start_timeout;
    std::string why;
    auto options = launch_options(definition, why);
    if (!options) return fail(why);
    common::Child::Pipes pipes;
    pipes.stdin_pipe = true;
    child_ = common::Child::spawn(*options, pipes, &why);
    if (!child_) return fail(why);
    for (int fd : {child_->stdin_fd(), child_->stdout_fd(), child_->stderr_fd()}) {
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    out_open_ = err_open_ = in_open_ = true;
    Json params = {{"protocolVersion", std::string(PROTOCOL_VERSION)},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", std::string(CLIENT_NAME)}, {"version", std::string(CLIENT_VERSION)}}}};
    request("initialize", std::move(params), false, [this](RpcOutcome o) { on_initialized(std::move(o)); });
  }

  /// A tools/call; done runs exactly once, on the loop thread.
  void call_tool(const std::string& tool, const Json& args, RpcDone done) {
    request("tools/call", Json{{"name", tool}, {"arguments", args}}, true, std::move(done));
  }

  /// The shutdown signal: end the process without recording an error.
  void stop() {
    if (dead_) return;
    dead_ = true;
    ready_->set(false);
    fail_pending("the server was stopped");
    end_process();
  }

  /// First half of stop for many servers at once: SIGTERM without waiting.
  void begin_stop() {
    if (!child_) return;
    child_->close_stdin();
    in_open_ = false;
    child_->kill_group(SIGTERM);
  }

  void collect(std::vector<pollfd>& fds, std::vector<std::pair<Link*, int>>& who,
               Clock::time_point& next) {
    if (dead_ || !child_) return;
    if (out_open_) {
      fds.push_back({child_->stdout_fd(), POLLIN, 0});
      who.emplace_back(this, 0);
    }
    if (err_open_) {
      fds.push_back({child_->stderr_fd(), POLLIN, 0});
      who.emplace_back(this, 1);
    }
    if (in_open_ && !wbuf_.empty()) {
      fds.push_back({child_->stdin_fd(), POLLOUT, 0});
      who.emplace_back(this, 2);
    }
    for (const auto& [id, p] : pending_) next = std::min(next, p.deadline);
  }

  void on_event(int which) {
    if (dead_) return;
    if (which == 0) read_stdout();
    else if (which == 1) read_stderr();
    else flush();
  }

  void check_deadlines(Clock::time_point now) {
    if (dead_) return;
    std::vector<std::int64_t> expired;
    for (const auto& [id, p] : pending_) {
      if (p.deadline <= now) expired.push_back(id);
    }
    for (std::int64_t id : expired) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      Pending p = std::move(it->second);
      pending_.erase(it);
      if (p.is_call) {
        // Tell the server to stop working on it; a late answer is ignored.
        send(Json{{"jsonrpc", "2.0"},
                  {"method", "notifications/cancelled"},
                  {"params", {{"requestId", id}, {"reason", "timed out"}}}});
        p.done(failure("timed out after " + duration_text(opts_.call_timeout)));
      } else if (p.start_bound) {
        p.done(failure("the server did not start within " + duration_text(opts_.start_timeout) +
                       " (no answer to " + p.method + ")"));
      } else {
        p.done(failure("no answer to " + p.method + " within " + duration_text(opts_.call_timeout)));
      }
      if (dead_) return;
    }
  }

 private:
  struct Pending {
    std::string method;
    Clock::time_point deadline;
    bool is_call = false;
    bool start_bound = false;  // the deadline is the end of the start time
    RpcDone done;
  };

  std::optional<common::ProcessOptions> launch_options(const Json& definition, std::string& why) {
    if (!definition.is_object()) {
      why = "the server definition is not a JSON object";
      return std::nullopt;
    }
    common::ProcessOptions o;
    const std::string command = str_field(definition, "command");
    if (command.empty()) {
      why = "no command given";
      return std::nullopt;
    }
    o.argv.push_back(command);
    if (auto it = definition.find("args"); it != definition.end() && !it->is_null()) {
      if (!it->is_array()) {
        why = "args must be a list of texts";
        return std::nullopt;
      }
      for (const Json& a : *it) {
        if (!a.is_string()) {
          why = "args must be a list of texts";
          return std::nullopt;
        }
        o.argv.push_back(a.get<std::string>());
      }
    }
    std::map<std::string, std::string> env;
    for (const char* key : INHERITED_ENV) {
      if (const char* v = std::getenv(key)) env[key] = v;
    }
    if (auto it = definition.find("env"); it != definition.end() && !it->is_null()) {
      if (!it->is_object()) {
        why = "env must be an object of texts";
        return std::nullopt;
      }
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string() || k.empty() || k.find('=') != std::string::npos) {
          why = "env must be an object of texts (" + k + ")";
          return std::nullopt;
        }
        env[k] = v.get<std::string>();
      }
    }
    o.env = std::move(env);
    return o;
  }

  void request(const std::string& method, Json params, bool is_call, RpcDone done) {
    if (dead_) return done(failure(dead_reason_));
    const std::int64_t id = next_id_++;
    Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    Clock::time_point deadline = Clock::now() + opts_.call_timeout;
    // The handshake's requests share one bound: the whole start's.
    const bool start_bound = !up_ && !is_call && start_deadline_ < deadline;
    if (start_bound) deadline = start_deadline_;
    pending_[id] = Pending{method, deadline, is_call, start_bound, std::move(done)};
    send(msg);
  }

  void send(const Json& msg) {
    if (dead_ || !in_open_) return;
    wbuf_ += common::dump_compact(msg);
    wbuf_ += '\n';
    flush();
  }

  void flush() {
    while (!wbuf_.empty() && in_open_) {
      ssize_t n = ::write(child_->stdin_fd(), wbuf_.data(), wbuf_.size());
      if (n > 0) {
        wbuf_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      const int err = errno;
      if (err == EPIPE) {
        // SIGPIPE is blocked on this thread; take the pending one away.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      in_open_ = false;
      wbuf_.clear();
      return fail(ended_reason("the server closed its standard input"));
    }
  }

  void read_stdout() {
    char buf[65536];
    for (int i = 0; i < 16 && !dead_; ++i) {
      ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n > 0) {
        feed(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      out_open_ = false;
      return fail(ended_reason("the server closed its output"));
    }
  }

  void read_stderr() {
    char buf[65536];
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::read(child_->stderr_fd(), buf, sizeof buf);
      if (n > 0) {
        if (debug_) {
          [[maybe_unused]] auto w = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
        }
        err_tail_.append(buf, static_cast<std::size_t>(n));
        if (err_tail_.size() > 2 * STDERR_TAIL_BYTES)
          err_tail_.erase(0, err_tail_.size() - STDERR_TAIL_BYTES);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      err_open_ = false;
      return;
    }
  }

  // Splits the output into lines. A line longer than the limit is dropped up
  // to its end, and the requests waiting on this server fail: its answer to
  // one of them is lost.
  void feed(const char* data, std::size_t n) {
    std::string_view chunk(data, n);
    while (!chunk.empty() && !dead_) {
      if (discarding_) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) return;
        discarding_ = false;
        chunk.remove_prefix(nl + 1);
        continue;
      }
      const std::size_t before = rbuf_.size();
      rbuf_.append(chunk);
      chunk = {};
      std::size_t start = 0;
      std::size_t scan = before;
      for (;;) {
        std::size_t nl = rbuf_.find('\n', scan);
        if (nl == std::string::npos) break;
        if (nl - start > opts_.max_message_bytes) {
          oversized();
        } else {
          handle_line(std::string_view(rbuf_).substr(start, nl - start));
        }
        if (dead_) return;
        start = scan = nl + 1;
      }
      rbuf_.erase(0, start);
      if (rbuf_.size() > opts_.max_message_bytes) {
        rbuf_.clear();
        rbuf_.shrink_to_fit();
        discarding_ = true;
        oversized();
      }
    }
  }

  void oversized() {
    fail_pending("the server sent a message longer than " +
                 std::to_string(opts_.max_message_bytes) + " bytes");
  }

  // An object, or a batch of them ("[INFO] ..." is a log line).
  static bool looks_like_message(std::string_view text) {
    if (text[0] == '{') return true;
    if (text[0] != '[') return false;
    const std::string_view rest = common::trim_view(text.substr(1));
    return !rest.empty() && (rest[0] == '{' || rest[0] == ']');
  }

  void handle_line(std::string_view line) {
    std::string text = common::trim(line);
    if (text.empty()) return;  // blank lines between messages carry nothing
    // Servers print banners and debug output on standard output too: a line
    // that does not even begin like a message is left out. One that does but
    // breaks off is a reply gone wrong, and fails what waits for it.
    if (!looks_like_message(text)) {
      if (debug_) {
        const std::string note = "MCP server " + name_ + ": skipped a line that is not JSON: " +
                                 common::cp_prefix(common::lossy_utf8(text), 200) + "\n";
        [[maybe_unused]] auto w = ::write(STDERR_FILENO, note.data(), note.size());
      }
      return;
    }
    Json msg;
    if (!common::parse_outside_json(text, msg)) {
      fail_pending("the server sent a line that is not JSON: " +
                   common::cp_prefix(common::lossy_utf8(text), 120));
      return;
    }
    if (msg.is_array()) {
      for (const Json& m : msg) {
        handle_message(m);
        if (dead_) return;
      }
      return;
    }
    handle_message(msg);
  }

  // JSON on standard output that is no message for this client: a server's
  // structured log line ({"level":"info",...}), an answer to a notification.
  // Left out, as a line that is not JSON is.
  void skip_message(const Json& msg) {
    if (!debug_) return;
    const std::string note = "MCP server " + name_ + ": skipped JSON that is not a JSON-RPC message for this client: " +
                             common::cp_prefix(common::lossy_utf8(common::dump_compact(msg)), 200) + "\n";
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, note.data(), note.size());
  }

  // The id of an answer as one of this client's ids: its integers, or the
  // same integer written as text, which some servers echo back.
  static std::optional<std::int64_t> our_id(const Json& id) {
    if (id.is_number_integer()) return id.get<std::int64_t>();
    if (!id.is_string()) return std::nullopt;
    const std::string& text = id.get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
  }

  void handle_message(const Json& msg) {
    if (!msg.is_object()) return skip_message(msg);
    auto method = msg.find("method");
    auto id = msg.find("id");
    const bool has_id = id != msg.end() && !id->is_null();
    if (method != msg.end() && method->is_string()) {
      if (!has_id) return;  // notifications carry nothing this client uses
      Json answer = {{"jsonrpc", "2.0"}, {"id", *id}};
      if (method->get<std::string>() == "ping") {
        answer["result"] = Json::object();
      } else {
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      send(answer);
      return;
    }
    if (!has_id) return skip_message(msg);
    const auto ours = our_id(*id);
    if (!ours) return skip_message(msg);
    auto it = pending_.find(*ours);
    if (it == pending_.end()) return;  // answered late, after its time-out
    Pending p = std::move(it->second);
    pending_.erase(it);
    if (auto err = msg.find("error"); err != msg.end() && !err->is_null()) {
      std::string why = "MCP error";
      if (err->is_object()) {
        if (err->contains("code") && (*err)["code"].is_number_integer())
          why += " " + std::to_string((*err)["code"].get<std::int64_t>());
        const std::string message = str_field(*err, "message");
        if (!message.empty()) why += ": " + message;
      }
      return p.done(failure(why));
    }
    auto result = msg.find("result");
    if (result == msg.end()) return p.done(failure("the server's answer holds no result"));
    p.done(RpcOutcome{true, *result, {}});
  }

  // ---- the handshake ----

  void on_initialized(RpcOutcome o) {
    if (dead_) return;
    if (!o.ok) return fail(o.error);
    if (!o.result.is_object()) return fail("the server's answer to initialize is not an object");
    if (auto v = o.result.find("protocolVersion"); v != o.result.end()) {
      const std::string version = v->is_string() ? v->get<std::string>() : common::dump_compact(*v);
      if (std::find(std::begin(SUPPORTED_VERSIONS), std::end(SUPPORTED_VERSIONS), version) ==
          std::end(SUPPORTED_VERSIONS))
        return fail("the server speaks MCP protocol version " + common::cp_prefix(common::lossy_utf8(version), 40) +
                    ", which this client does not support (it supports 2025-06-18, 2025-03-26 and 2024-11-05)");
    }
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    list_page("");
  }

  void list_page(const std::string& cursor) {
    Json params = cursor.empty() ? Json() : Json{{"cursor", cursor}};
    request("tools/list", std::move(params), false, [this](RpcOutcome o) { on_listed(std::move(o)); });
  }

  void on_listed(RpcOutcome o) {
    if (dead_) return;
    if (!o.ok) return fail(o.error);
    if (!o.result.is_object() || !o.result.contains("tools") || !o.result["tools"].is_array())
      return fail("the server's tool list is not a list");
    for (const Json& tool : o.result["tools"]) {
      // A name listed twice would be offered twice, which providers refuse.
      const std::string name = str_field(tool, "name");
      if (!name.empty() && listed_names_.insert(name).second) listed_.push_back(tool);
    }
    const std::string next = str_field(o.result, "nextCursor");
    // A cursor seen before would only list the same pages again.
    if (!next.empty() && ++pages_ < MAX_LIST_PAGES && cursors_.insert(next).second) return list_page(next);
    come_up();
  }

  void come_up() {
    bool current;
    {
      std::lock_guard lock(state_.mu);
      current = state_.is_current(name_, id_, owner_);
      if (current) {
        state_.sessions[name_] = id_;
        for (const Json& tool : listed_) {
          Json schema = mcp_tool_schema(name_, tool);
          std::string full = schema["name"].get<std::string>();
          if (std::any_of(state_.entries.begin(), state_.entries.end(),
                          [&](const ToolEntry& e) { return e.name == full; }))
            continue;
          state_.entries.push_back({std::move(full), name_, str_field(tool, "name"), std::move(schema)});
        }
        state_.status[name_] = McpServerStatus::connected;
        state_.status_changed.notify_all();
      }
    }
    up_ = true;
    listed_.clear();
    listed_names_.clear();
    cursors_.clear();
    if (!current) return stop();  // disconnected while it was starting
    ready_->set(true);
  }

  // ---- failures ----

  // Why the process went away: its exit status and the telling line of its
  // standard error, or fallback when it is still running.
  std::string ended_reason(const std::string& fallback) {
    const auto until = Clock::now() + EXIT_STATUS_WAIT;
    while (child_->running() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
    if (err_open_) read_stderr();
    std::string why = fallback;
    if (auto code = child_->exit_code()) {
      why = child_->term_signal() ? "the server was ended by signal " + std::to_string(child_->term_signal())
                                  : "the server exited with status " + std::to_string(*code);
    }
    const std::string line = telling_stderr_line(err_tail_);
    if (!line.empty()) why += ": " + line;
    return why;
  }

  void fail_pending(const std::string& why) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) p.done(failure(why));
  }

  // The server is gone or unusable: record why, withdraw its tools, fail
  // what waits on it and end its process group.
  void fail(const std::string& why) {
    if (dead_) return;
    dead_ = true;
    dead_reason_ = why.empty() ? "the server failed" : why;
    {
      std::lock_guard lock(state_.mu);
      if (state_.is_current(name_, id_, owner_)) {
        state_.set_error(name_, dead_reason_);
        state_.drop_server(name_);
        state_.status[name_] = McpServerStatus::failed;
        state_.status_changed.notify_all();
      }
    }
    ready_->set(false);
    fail_pending(dead_reason_);
    end_process();
  }

  void end_process() {
    if (!child_) return;
    child_->close_stdin();
    in_open_ = false;
    child_->terminate_group(opts_.kill_grace);
    child_->wait();
    child_.reset();
    out_open_ = err_open_ = false;
  }

  StdioMcpServers::State& state_;
  const void* const owner_;  // the ServerThread this link runs on
  const McpOptions opts_;
  const std::uint64_t id_;
  const std::string name_;
  std::shared_ptr<ReadySignal> ready_;
  Clock::time_point start_deadline_ = Clock::time_point::max();
  bool up_ = false;  // the handshake and first tool list are done
  bool debug_ = false;
  std::unique_ptr<common::Child> child_;
  bool out_open_ = false, err_open_ = false, in_open_ = false;
  bool dead_ = false;
  std::string dead_reason_ = "the server is not running";
  std::string rbuf_;
  bool discarding_ = false;
  std::string wbuf_;
  std::string err_tail_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Pending> pending_;
  std::vector<Json> listed_;
  std::set<std::string> listed_names_;
  std::set<std::string> cursors_;
  int pages_ = 0;
};

// ---------------------------------------------------------------------------
// The server thread: one event loop that owns every Link and waits on their
// pipes, the work queue and the nearest request deadline.

class ServerThread {
 public:
  explicit ServerThread(StdioMcpServers::State& state) : state_(state) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~ServerThread() {
    shutdown();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  /// Runs task on the loop thread. False once the loop is shutting down
  /// (the task is dropped). Any thread.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(qmu_);
      if (!accepting_) return false;
      queue_.push_back(std::move(task));
    }
    wake();
    return true;
  }

  /// Stops every server and ends the thread. Any thread but the loop's.
  void shutdown() {
    {
      std::lock_guard lock(qmu_);
      stop_requested_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  // ---- loop thread only ----

  void start_server(std::uint64_t id, const std::string& name, const Json& definition,
                    std::shared_ptr<ReadySignal> ready) {
    auto link = std::make_unique<Link>(state_, this, id, name, std::move(ready));
    Link* raw = link.get();
    links_[id] = std::move(link);
    raw->start(definition);
  }

  void stop_server(std::uint64_t id) {
    auto it = links_.find(id);
    if (it == links_.end()) return;
    it->second->stop();
    links_.erase(it);
  }

  void call_tool(std::uint64_t id, const std::string& server, const std::string& tool,
                 const Json& args, RpcDone done) {
    auto it = links_.find(id);
    if (it == links_.end() || it->second->dead())
      return done(failure("the server " + server + " is not running"));
    it->second->call_tool(tool, args, std::move(done));
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run_queued() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(qmu_);
      tasks.swap(queue_);
    }
    for (auto& t : tasks) guarded(t);
  }

  // Nothing may leave the loop thread: an escaping exception would end the
  // program. A caller whose work was lost still gets its time-out.
  template <class F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (...) {
    }
  }

  void sweep() {
    std::erase_if(links_, [](const auto& kv) { return kv.second->dead(); });
  }

  void run() {
    // A server that closes its input makes writes fail with EPIPE here
    // instead of a SIGPIPE that would end the program.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    std::vector<pollfd> fds;
    std::vector<std::pair<Link*, int>> who;
    for (;;) {
      run_queued();
      {
        std::lock_guard lock(qmu_);
        if (stop_requested_) break;
      }
      sweep();
      fds.clear();
      who.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      who.emplace_back(nullptr, -1);
      Clock::time_point next = Clock::time_point::max();
      for (auto& [id, link] : links_) link->collect(fds, who, next);
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(10));
      if (n > 0) {
        if (fds[0].revents) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents) guarded([&] { who[i].first->on_event(who[i].second); });
        }
      }
      const auto now = Clock::now();
      for (auto& [id, link] : links_) guarded([&] { link->check_deadlines(now); });
    }

    // Shutting down: refuse new work, answer what was queued, then end
    // every server, all of them signalled first so their graces overlap.
    {
      std::lock_guard lock(qmu_);
      accepting_ = false;
    }
    run_queued();
    for (auto& [id, link] : links_) link->begin_stop();
    for (auto& [id, link] : links_) link->stop();
    links_.clear();
  }

  StdioMcpServers::State& state_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex qmu_;
  std::deque<std::function<void()>> queue_;
  bool accepting_ = true;
  bool stop_requested_ = false;
  std::map<std::uint64_t, std::unique_ptr<Link>> links_;
};

}  // namespace

// ---------------------------------------------------------------------------
// StdioMcpServers

StdioMcpServers::StdioMcpServers(McpOptions options)
    : options_(options), state_(std::make_shared<State>(options)) {}

StdioMcpServers::~StdioMcpServers() { close(); }

std::vector<std::string> StdioMcpServers::connect(const Json& definitions) {
  if (!definitions.is_object() || definitions.empty()) return {};
  std::shared_ptr<ServerThread> loop;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->loop) state_->loop = std::make_shared<ServerThread>(*state_);
    loop = state_->loop;
  }
  struct Started {
    std::string name;
    std::uint64_t id;
    std::shared_ptr<ReadySignal> ready;
  };
  std::vector<Started> started;
  for (const auto& [name, definition] : definitions.items()) {
    bool held;
    {
      std::lock_guard lock(state_->mu);
      held = state_->shutdown.count(name) > 0;
    }
    if (held) disconnect(name);
    auto ready = std::make_shared<ReadySignal>();
    std::uint64_t id;
    {
      std::lock_guard lock(state_->mu);
      auto a = definition.is_object() ? definition.find("_auto") : definition.end();
      if (definition.is_object() && a != definition.end() && a->is_boolean() && a->get<bool>())
        state_->auto_names.insert(name);
      id = state_->next_link++;
      state_->shutdown[name] = id;
      state_->status[name] = McpServerStatus::starting;
    }
    ServerThread* raw = loop.get();
    const bool posted = loop->post([raw, id, name = name, definition = definition, ready] {
      raw->start_server(id, name, definition, ready);
    });
    if (!posted) {
      std::lock_guard lock(state_->mu);
      if (state_->is_current(name, id, loop.get())) {
        state_->set_error(name, "the MCP client is closed");
        state_->status[name] = McpServerStatus::failed;
        state_->status_changed.notify_all();
      }
      ready->set(false);
    }
    started.push_back({name, id, std::move(ready)});
  }

  std::vector<std::string> up;
  for (const Started& s : started) {
    auto ok = s.ready->wait_for(options_.ready_wait);
    std::lock_guard lock(state_->mu);
    auto it = state_->sessions.find(s.name);
    if (ok && *ok && it != state_->sessions.end() && it->second == s.id) up.push_back(s.name);
  }
  return up;
}

std::vector<Json> StdioMcpServers::tools() const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  out.reserve(state_->entries.size());
  for (const ToolEntry& e : state_->entries) out.push_back(e.schema);
  return out;
}

std::vector<Json> StdioMcpServers::server_tools(const std::string& server) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  for (const ToolEntry& e : state_->entries) {
    if (e.server == server) out.push_back(e.schema);
  }
  return out;
}

bool StdioMcpServers::is_mcp_tool(std::string_view name) const { return name.starts_with("mcp__"); }

std::string StdioMcpServers::call(const std::string& name, const Json& input) {
  std::string server, tool;
  std::uint64_t id = 0;
  std::shared_ptr<ServerThread> loop;
  {
    std::lock_guard lock(state_->mu);
    for (const ToolEntry& e : state_->entries) {
      if (e.name == name) {
        server = e.server;
        tool = e.tool;
        break;
      }
    }
    auto s = state_->sessions.find(server);
    if (!server.empty() && s != state_->sessions.end()) id = s->second;
    loop = state_->loop;
  }
  if (id == 0 || !loop) return "ERROR: unknown MCP tool " + name;

  const Json args = input.is_object() ? input : Json::object();
  auto answer = std::make_shared<OneShot<RpcOutcome>>();
  ServerThread* raw = loop.get();
  const bool posted = loop->post([raw, id, server, tool, args, answer] {
    raw->call_tool(id, server, tool, args, [answer](RpcOutcome o) { answer->set(std::move(o)); });
  });
  if (!posted) return "ERROR: MCP call failed: the MCP client is closed";
  auto outcome = answer->wait_for(options_.call_timeout + CALLER_SLACK);
  if (!outcome) return "ERROR: MCP call failed: timed out after " + duration_text(options_.call_timeout);
  if (!outcome->ok) return "ERROR: MCP call failed: " + outcome->error;
  return mcp_result_text(outcome->result);
}

void StdioMcpServers::disconnect(const std::string& name) {
  std::uint64_t id = 0;
  std::shared_ptr<ServerThread> loop;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->shutdown.find(name); it != state_->shutdown.end()) {
      id = it->second;
      state_->shutdown.erase(it);
    }
    state_->drop_server(name);
    std::erase_if(state_->errors, [&](const auto& e) { return e.first == name; });
    state_->status.erase(name);
    state_->status_changed.notify_all();
    loop = state_->loop;
  }
  if (id == 0 || !loop) return;
  auto done = std::make_shared<OneShot<bool>>();
  ServerThread* raw = loop.get();
  if (loop->post([raw, id, done] {
        raw->stop_server(id);
        done->set(true);
      })) {
    done->wait_for(options_.kill_grace + CALLER_SLACK);
  }
}

void StdioMcpServers::close() {
  std::shared_ptr<ServerThread> loop;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->loop) return;
    loop = std::move(state_->loop);
    state_->loop.reset();
    state_->sessions.clear();
    state_->entries.clear();
    for (auto& [name, st] : state_->status) {
      if (st != McpServerStatus::failed) st = McpServerStatus::none;
    }
    state_->status_changed.notify_all();
  }
  loop->shutdown();
}

std::vector<std::pair<std::string, std::string>> StdioMcpServers::errors() const {
  std::lock_guard lock(state_->mu);
  return state_->errors;
}

std::set<std::string> StdioMcpServers::auto_servers() const {
  std::lock_guard lock(state_->mu);
  return state_->auto_names;
}

McpServerStatus StdioMcpServers::status(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->status.find(name);
  return it == state_->status.end() ? McpServerStatus::none : it->second;
}

std::vector<std::string> StdioMcpServers::starting() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [name, st] : state_->status)
    if (st == McpServerStatus::starting) out.push_back(name);
  return out;
}

bool StdioMcpServers::wait_started() {
  // Each start ends by its own time-out; the slack covers a loop that is
  // busy ending a server.
  std::unique_lock lock(state_->mu);
  return state_->status_changed.wait_for(lock, options_.start_timeout + options_.kill_grace + CALLER_SLACK,
                                         [&] { return !state_->any_starting(); });
}

McpOptions mcp_options_from_env() {
  McpOptions o;
  if (const char* v = std::getenv("KESTROVE_MCP_START_TIMEOUT_MS"); v && *v) {
    long long ms = 0;
    const std::string_view text(v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) o.start_timeout = milliseconds(ms);
  }
  return o;
}

}  // namespace kestrove::tools
