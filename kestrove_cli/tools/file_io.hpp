#pragma once
// Whole-file reads and writes for the file tools, with the system's reason
// text on failure. Writes are atomic and keep what the user set up: a write
// through a symbolic link replaces the file it points to, an existing file
// keeps its permission bits, and a file the caller may not write is refused
// (an atomic rename would otherwise replace a read-only file silently).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/atomic_file.hpp"

namespace kestrove::tools {

enum class FileKind { missing, regular, directory, other };

/// What path names, following symbolic links (a dangling link is missing).
/// When the check itself fails (e.g. a folder on the way may not be
/// searched), gives Other and sets reason when given. Thread-safe.
FileKind file_kind(const std::string& path, std::string* reason = nullptr);

/// Reads up to limit bytes (no limit when limit is 0) into out. Never blocks
/// on a pipe or device that has nothing to give. Returns false and sets
/// reason (the system's message) when it cannot be read, or when the deny
/// rules of this thread's read call keep the file that was opened out
/// (engine::DeniedFiles). Thread-safe.
bool read_bytes(const std::string& path, std::size_t limit, std::string& out, std::string& reason);

/// The line a listing or search ends with when deny rules kept n files
/// out of it ("\n(<n> left out by a deny rule)"); "" when n is 0.
std::string left_out_note(std::size_t n);

/// Writes data as the whole content of path, creating missing parent folders
/// (see the file comment). Returns false and sets reason on failure; the old
/// content is then untouched. Thread-safe; concurrent writers of one file are
/// not serialised (the last rename wins).
bool write_bytes(const std::string& path, const std::string& data, std::string& reason);
/// write_bytes of the concatenation of parts (texts, or ranges of open
/// files), never made whole in memory.
bool write_bytes(const std::string& path, std::span<const common::WritePart> parts, std::string& reason);

}  // namespace kestrove::tools
