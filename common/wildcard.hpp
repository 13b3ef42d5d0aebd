#pragma once
// Shell-style wildcards as in fnmatch: "*" matches any run of characters,
// "/" included; "?" one character; "[abc]", "[a-z]", "[!abc]" classes.
// Case-sensitive, on code points. A backslash is an ordinary character (so
// Windows paths need no escaping) and a "[" without its "]" is literal.
// Thread-safe; never backtracks exponentially, whatever the pattern.
#include <string_view>

namespace kestrove::common {

bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace kestrove::common
