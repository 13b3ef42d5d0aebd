#pragma once
// Names under which agent sessions address each other: a readable label of
// the session's repository and two characters of its id ("cli-7e"). A local
// session and a row of the relay's directory that carry the same label and
// id get the same name.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrove::link {

/// The label lower-cased ("session" when empty), every run of characters
/// outside a-z and 0-9 replaced by one "-", "-" trimmed from both ends
/// ("session" when nothing is left); then "-" and the last two of the
/// session id's hexadecimal digits (lower-cased, everything else dropped),
/// or two random hexadecimal digits when the id has none. Thread-safe.
std::string name_from(std::string_view label, std::string_view session_id);

/// digits lower-case hexadecimal digits from the system's random source.
/// Thread-safe.
std::string random_hex(std::size_t digits);

}  // namespace kestrove::link
