#include "kestrove_cli/tools/notebook.hpp"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/tools/file_io.hpp"
#include "kestrove_cli/tools/file_text.hpp"
#include "kestrove_cli/tools/tool_args.hpp"

namespace kestrove::tools {

namespace {

using common::Json;

// The index as a whole number: integers as they are, other numbers
// truncated, numeric strings read; anything else is 0.
long long whole_number(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
    return static_cast<long long>(std::trunc(d));
  }
  if (v->is_string()) {
    std::string s = common::trim(v->get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size() || s.size() - i > 18) return 0;
    for (std::size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return 0;
    return std::stoll(s);
  }
  return 0;
}

Json new_cell(const std::string& cell_type, const std::string& source) {
  Json lines = Json::array();
  for (std::string_view line : split_unicode_lines(source, true)) lines.push_back(std::string(line));
  Json cell = Json::object();
  cell["cell_type"] = cell_type;
  cell["metadata"] = Json::object();
  cell["source"] = std::move(lines);
  if (cell_type == "code") {
    cell["outputs"] = Json::array();
    cell["execution_count"] = nullptr;
  }
  return cell;
}

Json new_notebook() {
  Json nb = Json::object();
  nb["cells"] = Json::array();
  nb["metadata"] = Json::object();
  nb["nbformat"] = 4;
  nb["nbformat_minor"] = 5;
  return nb;
}

std::string out_of_range(long long index, std::size_t count) {
  return "ERROR: cell_index " + std::to_string(index) + " out of range (0.." +
         std::to_string(static_cast<long long>(count) - 1) + ")";
}

}  // namespace

std::string notebook_edit(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("notebook_edit", args, {"path", "cell_index", "source", "mode", "cell_type"});
    const std::string path = a.required_string("path");
    const std::string source = a.optional_string("source", "");
    const std::string mode = a.optional_string("mode", "replace");
    const std::string cell_type = a.optional_string("cell_type", "code");
    if (!a.ok()) return a.error_text();
    const long long index = whole_number(a.get("cell_index"));
    const std::string p = resolve_tool_path(cwd, path);

    Json nb;
    std::string reason;
    const FileKind kind = file_kind(p, &reason);
    if (kind == FileKind::missing) {
      nb = new_notebook();
    } else {
      std::string bytes;
      if (kind == FileKind::directory) return "ERROR: not a readable .ipynb: " + p + " is a directory";
      if (!read_bytes(p, 0, bytes, reason)) return "ERROR: not a readable .ipynb: " + reason;
      std::string why;
      if (!common::try_parse_explained(common::lossy_utf8(bytes), nb, &why)) {
        // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
        const std::size_t close = why.find("] ");
        if (!why.empty() && why[0] == '[' && close != std::string::npos) why = why.substr(close + 2);
        return "ERROR: not a readable .ipynb: " + why;
      }
      if (!nb.is_object()) return "ERROR: not a readable .ipynb: the file does not hold a JSON object";
      if (!nb.contains("cells")) nb["cells"] = Json::array();
      if (!nb["cells"].is_array()) return "ERROR: not a readable .ipynb: \"cells\" is not a list";
    }

    Json& cells = nb["cells"];
    const long long count = static_cast<long long>(cells.size());
    std::string message;
    if (mode == "delete") {
      if (index < 0 || index >= count) return out_of_range(index, cells.size());
      cells.erase(static_cast<std::size_t>(index));
      message = "Deleted cell " + std::to_string(index);
    } else if (mode == "insert") {
      const long long at = std::max(0LL, std::min(index, count));
      cells.insert(cells.begin() + at, new_cell(cell_type, source));
      message = "Inserted " + cell_type + " cell at " + std::to_string(index);
    } else if (index >= 0 && index < count) {
      cells[static_cast<std::size_t>(index)] = new_cell(cell_type, source);
      message = "Replaced cell " + std::to_string(index);
    } else if (count == 0 && index == 0) {
      cells.push_back(new_cell(cell_type, source));
      message = "Added first cell";
    } else {
      return out_of_range(index, cells.size());
    }

    const std::size_t total = cells.size();
    if (!write_bytes(p, common::dump_indent1_utf8(nb), reason))
      return "ERROR: cannot write " + p + ": " + reason;
    return message + " in " + p + " (" + std::to_string(total) + " cells total)";
  } catch (const std::exception& e) {
    return std::string("ERROR while running notebook_edit: ") + e.what();
  }
}

std::optional<std::string> render_notebook(std::string_view shown_path, std::string_view bytes) {
  Json nb;
  if (!common::try_parse(common::lossy_utf8(bytes), nb) || !nb.is_object()) return std::nullopt;
  Json cells = nb.contains("cells") ? nb["cells"] : Json::array();
  if (!cells.is_array()) return std::nullopt;

  std::string body;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Json& cell = cells[i];
    if (!cell.is_object()) return std::nullopt;
    std::string type = "?";
    if (auto it = cell.find("cell_type"); it != cell.end() && !it->is_null())
      type = it->is_string() ? it->get<std::string>() : it->dump();
    std::string source;
    if (auto it = cell.find("source"); it != cell.end() && !it->is_null()) {
      if (it->is_string()) {
        source = it->get<std::string>();
      } else if (it->is_array()) {
        for (const Json& part : *it) {
          if (!part.is_string()) return std::nullopt;
          source += part.get<std::string>();
        }
      } else {
        return std::nullopt;
      }
    }
    if (i) body += "\n\n";
    body += "[cell " + std::to_string(i) + " \xC2\xB7 " + type + "]\n" + source;
  }
  return std::string(shown_path) + " (" + std::to_string(cells.size()) + " cells):\n\n" + body;
}

}  // namespace kestrove::tools
