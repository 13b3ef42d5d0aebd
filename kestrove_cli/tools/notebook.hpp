#pragma once
// Jupyter notebooks: the notebook_edit tool and the cell view read_file shows.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

/// Arguments: `path` (required), `cell_index` (default 0; a number is
/// truncated, a numeric string read, anything else counts as 0), `source`
/// (default ""), `mode` ("replace" default, "insert", "delete"), `cell_type`
/// (default "code"). Replaces, inserts or deletes one cell and writes the
/// notebook (indent 1, non-ASCII kept, members in stored order, no final
/// line end), creating the file and its folders when missing. Answers
/// "<what was done> in <path> (<n> cells total)" or an "ERROR..." text.
/// Never throws; thread-safe (two calls on one file are not serialised).
std::string notebook_edit(const std::string& cwd, const common::Json& args);

/// The cell view of a notebook's bytes: "<shown_path> (<n> cells):", a blank
/// line, and per cell "[cell <i> · <type>]" and its source, blocks separated
/// by blank lines. nullopt when the bytes are not a JSON object whose cells
/// are objects with a text source (the caller then shows the file as text).
/// Pure function; thread-safe.
std::optional<std::string> render_notebook(std::string_view shown_path, std::string_view bytes);

}  // namespace kestrove::tools
