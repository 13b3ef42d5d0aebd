#pragma once
// `kestrove chrome`: sets up the native host for the browser extension,
// reports its state, tests a live connection and packages the extension.
#include <filesystem>
#include <string>
#include <vector>

#include "common/style.hpp"

namespace kestrove::browser {

/// Builds the store upload zip of the extension folder ext_dir at out:
/// every regular file in sorted path order, deflated under its relative
/// path, leaving out paths with a `store` component and names ending
/// ".pem", ".crx" or ".md". Symbolic links are not followed (a link is left
/// out). Replaces out. Throws std::runtime_error with the failure's text.
void package_extension(const std::filesystem::path& ext_dir, const std::filesystem::path& out);

/// The sub-command: args are the words after `chrome`; messages go to out
/// (standard output). version names the package file. The exit status.
int chrome_cmd(const std::vector<std::string>& args, common::StyledWriter& out,
               const std::string& version);

}  // namespace kestrove::browser
