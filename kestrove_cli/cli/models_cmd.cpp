#include "kestrove_cli/cli/models_cmd.hpp"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "common/text.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/local_models.hpp"
#include "kestrove_cli/offline/local_models.hpp"

namespace kestrove::cli {

namespace {

using console::printable;

std::string gigabytes(std::uint64_t bytes, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, static_cast<double>(bytes) / 1e9);
  return buf;
}

std::string one_line(const std::exception& e) {
  std::string text = e.what();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return printable(text);
}

void line_end(const ModelsIo& io) {
  std::fputc('\n', io.progress);
  std::fflush(io.progress);
}

int usage(Console& con) {
  con.err->line({{"kestrove models", "bold", ""}, {" <list|pull|rm|path> [model-id]", "", ""}});
  con.err->line({{"list — show models & download state · pull — download · rm — delete the local file · "
                  "path — print the on-disk path",
                  "dim", ""}});
  return 0;
}

int list(Console& con, offline::ModelStore& store) {
  for (const auto& [id, entry] : store.settings().models) {
    const bool have = store.is_downloaded(id);
    con.err->line({{printable(id), "bold", ""},
                   {printable(" — " + entry.display + "  "), "", ""},
                   {"(" + gigabytes(store.total_size(id), 1) + " GB · " +
                        (have ? "✓ downloaded)" : "not downloaded)"),
                    "dim", ""}});
    con.err->line({{printable("  " + entry.license + " · " + store.model_path(id).string()), "dim", ""}});
  }
  return 0;
}

int pull_all(Console& con, offline::ModelStore& store, const ModelsIo& io) {
  int status = 0;
  for (const auto& [id, entry] : store.settings().models) {
    if (store.is_downloaded(id)) {
      con.err->line({{printable(id + " already downloaded"), "green", ""}});
      continue;
    }
    con.err->line({{printable("Downloading " + id + " (~" + gigabytes(store.total_size(id), 1) + " GB)…"), "", ""}});
    try {
      const auto path = store.ensure_model(id, ProgressLine(io.progress, id, io.clock));
      line_end(io);
      con.err->line({{"done", "green", ""}, {printable(" — " + path.string()), "", ""}});
    } catch (const std::exception& e) {
      line_end(io);
      con.err->line({{printable(id + " download failed: ") + one_line(e), "red", ""}});
      status = 1;
    }
  }
  if (store.find_server_binary()) {
    con.err->line({{"llama-server already present", "green", ""}});
    return status;
  }
  con.err->line({{"Downloading llama-server (llama.cpp engine)…", "", ""}});
  try {
    const auto path = store.download_server_binary();
    con.err->line({{"done", "green", ""}, {printable(" — " + path.string()), "", ""}});
  } catch (const std::exception& e) {
    con.err->line({{"llama-server download failed: " + one_line(e), "red", ""}});
    status = 1;
  }
  return status;
}

int pull_one(Console& con, offline::ModelStore& store, const std::string& id, const ModelsIo& io) {
  const offline::ModelSpec& entry = store.spec_for(id);
  const auto target = store.model_path(id);
  if (store.is_downloaded(id)) {
    con.err->line({{printable(id + " already downloaded"), "green", ""}, {printable(" — " + target.string()), "", ""}});
    return 0;
  }
  con.err->line({{printable("Downloading " + entry.display + " (~" + gigabytes(store.total_size(id), 1) +
                            " GB) from Hugging Face…"),
                  "", ""}});
  try {
    ProgressLine line(io.progress, "", io.clock);
    // A stop reaches the transfer itself, also while no byte comes.
    engine::ThreadCancelScope stop_scope([&] { return io.stop && io.stop(); });
    const auto path = store.ensure_model(id, [&](std::uint64_t done, std::uint64_t total) {
      if (io.stop && io.stop()) throw std::runtime_error("interrupted");
      line(done, total);
    });
    line_end(io);
    con.err->line({{"done", "green", ""}, {printable(" — " + path.string()), "", ""}});
    return 0;
  } catch (const std::exception& e) {
    line_end(io);
    con.err->line({{"download failed: " + one_line(e), "red", ""}});
    return 1;
  }
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* out, std::string id, MonotonicClock clock)
    : out_(out), id_(std::move(id)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ProgressLine::operator()(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return;
  const auto now = clock_();
  if (written_ && done < total && now - last_ < std::chrono::milliseconds(500)) return;
  written_ = true;
  last_ = now;
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.0f", 100.0 * static_cast<double>(done) / static_cast<double>(total));
  std::string text = "\r  " + (id_.empty() ? "" : id_ + ": ") + gigabytes(done, 2) + "/" + gigabytes(total, 2) +
                     " GB (" + pct + "%)" + (id_.empty() ? "" : "   ");
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

int models_cmd(const std::vector<std::string>& args, Console& con, offline::ModelStore& store, const ModelsIo& io) {
  const std::string sub = args.empty() ? "list" : args[0];
  const std::string id =
      args.size() > 1 ? engine::resolve_alias(args[1]) : std::string(engine::DEFAULT_LOCAL_MODEL);
  if (sub == "list") return list(con, store);
  if (sub != "path" && sub != "rm" && sub != "pull") return usage(con);
  if (sub == "pull" && args.size() > 1 && args[1] == "all") return pull_all(con, store, io);
  try {
    store.spec_for(id);
  } catch (const std::exception& e) {
    con.err->line({{one_line(e), "red", ""}});
    return 1;
  }
  if (sub == "path") {
    std::fprintf(io.out, "%s\n", store.model_path(id).c_str());
    std::fflush(io.out);
    return 0;
  }
  if (sub == "rm") {
    con.err->line({{store.remove_model(id) ? "removed" : "nothing to remove", "", ""}});
    return 0;
  }
  return pull_one(con, store, id, io);
}

bool pull_missing_model(const std::string& model, Console& con, offline::ModelStore& store, const ModelsIo& io) {
  std::string id;
  try {
    id = engine::resolve_alias(common::to_lower(model));
    if (store.is_downloaded(id)) return true;
  } catch (...) {
    return true;  // not a model of the table: the run says so
  }
  models_cmd({"pull", id}, con, store, io);
  return store.is_downloaded(id);
}

}  // namespace kestrove::cli
