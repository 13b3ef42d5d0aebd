// A stand-in for llama-server in tests. It takes the same command line
// (--model, --host, --port, --ctx-size, -ngl, --jinja, --mmproj), serves
// GET /health and POST /v1/chat/completions (streamed or not), and behaves
// as these environment variables say:
//   FAKE_LLAMA_RECORD=<file>        append one JSON line per start: {"argv": [...], "pid": n}
//                                   and one per chat request: {"request": <body>}
//   FAKE_LLAMA_EXIT=<code>          exit at once with that code
//   FAKE_LLAMA_SIGNAL=<number>      end at once by that signal
//   FAKE_LLAMA_HEALTH_DELAY_MS=<n>  /health answers 503 for the first n ms
//   FAKE_LLAMA_HANG=1               /health never answers 200
//   FAKE_LLAMA_IGNORE_TERM=1        SIGTERM is ignored (only SIGKILL ends it)
//   FAKE_LLAMA_CHAT_DELAY_MS=<n>    each chat answer waits n ms first
//   FAKE_LLAMA_CHAT_GATE=<file>     each chat answer waits until the file exists
//                                   (a test holds a run open for as long as it needs)
//   FAKE_LLAMA_TOOL=<json>          {"name":..., "arguments":{...}}: the first
//                                   turn calls that tool; a turn after a tool
//                                   result answers "Tool said: <result>"
// Without FAKE_LLAMA_TOOL every turn answers "Hello from the local model."
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using Json = nlohmann::json;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void record(const Json& line) {
  if (const char* file = env("FAKE_LLAMA_RECORD")) {
    std::ofstream out(file, std::ios::app);
    out << line.dump() << "\n";
  }
}

Json chunk(const Json& delta, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
  if (finish) choice["finish_reason"] = finish;
  return {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}};
}

// The turn's answer: text, or one tool call.
struct Answer {
  std::string text;
  Json tool;  // {"name", "arguments"} or null
};

Answer answer_for(const Json& request) {
  const Json& messages = request.value("messages", Json::array());
  const Json* tool_script = nullptr;
  static Json script;
  if (const char* t = env("FAKE_LLAMA_TOOL")) {
    script = Json::parse(t, nullptr, false);
    if (script.is_object()) tool_script = &script;
  }
  if (!messages.empty() && messages.back().value("role", "") == "tool") {
    std::string content;
    const Json& c = messages.back()["content"];
    if (c.is_string()) content = c.get<std::string>();
    else content = c.dump();
    return {"Tool said: " + content.substr(0, 400), nullptr};
  }
  if (tool_script) return {"", *tool_script};
  return {"Hello from the local model.", nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  record({{"argv", args}, {"pid", static_cast<long>(::getpid())}});
  if (const char* code = env("FAKE_LLAMA_EXIT")) return std::atoi(code);
  if (const char* sig = env("FAKE_LLAMA_SIGNAL")) {
    ::signal(std::atoi(sig), SIG_DFL);
    ::raise(std::atoi(sig));
  }
  if (env("FAKE_LLAMA_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);

  std::string host = "127.0.0.1";
  int port = 8080;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  const auto started = std::chrono::steady_clock::now();
  const long delay = env("FAKE_LLAMA_HEALTH_DELAY_MS") ? std::atol(env("FAKE_LLAMA_HEALTH_DELAY_MS")) : 0;
  const bool hang = env("FAKE_LLAMA_HANG") != nullptr;

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started).count();
    if (hang || waited < delay) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    if (!request.is_object()) {
      res.status = 400;
      return;
    }
    record({{"request", request}});
    if (const char* wait = env("FAKE_LLAMA_CHAT_DELAY_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
    if (const char* gate = env("FAKE_LLAMA_CHAT_GATE")) {
      std::error_code ec;
      while (!std::filesystem::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Answer answer = answer_for(request);
    const Json usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
    if (!request.value("stream", false)) {
      Json message = {{"role", "assistant"}, {"content", answer.text}};
      if (!answer.tool.is_null())
        message["tool_calls"] = Json::array({{{"id", "call_1"}, {"type", "function"},
                                             {"function", {{"name", answer.tool["name"]},
                                                           {"arguments", answer.tool["arguments"].dump()}}}}});
      res.set_content(Json{{"choices", Json::array({{{"index", 0}, {"message", message},
                                                     {"finish_reason", answer.tool.is_null() ? "stop" : "tool_calls"}}})},
                           {"usage", usage}}
                          .dump(),
                      "application/json");
      return;
    }
    std::string body;
    auto event = [&](const Json& j) { body += "data: " + j.dump() + "\n\n"; };
    if (answer.tool.is_null()) {
      // The answer arrives in two pieces, as a real stream would send it.
      const std::size_t half = answer.text.size() / 2;
      event(chunk({{"role", "assistant"}, {"content", answer.text.substr(0, half)}}));
      event(chunk({{"content", answer.text.substr(half)}}));
      event(chunk(Json::object(), "stop"));
    } else {
      const std::string arguments = answer.tool["arguments"].dump();
      const std::size_t half = arguments.size() / 2;
      event(chunk({{"role", "assistant"},
                   {"tool_calls", Json::array({{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                                                {"function", {{"name", answer.tool["name"]},
                                                              {"arguments", arguments.substr(0, half)}}}}})}}));
      event(chunk({{"tool_calls", Json::array({{{"index", 0},
                                                {"function", {{"arguments", arguments.substr(half)}}}}})}}));
      event(chunk(Json::object(), "tool_calls"));
    }
    Json last = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", Json::array()},
                 {"usage", usage}};
    event(last);
    body += "data: [DONE]\n\n";
    res.set_content(body, "text/event-stream");
  });
  // What a real server logs; it reaches the terminal only when the program
  // passes the server's output through.
  std::cerr << "fake llama-server: loading model, listening on " << host << ":" << port << std::endl;
  if (!server.listen(host, port)) {
    std::cerr << "fake llama-server: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  return 0;
}
