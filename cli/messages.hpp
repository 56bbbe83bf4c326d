// What the tool prints, made safe and plain: names with control bytes or
// invalid UTF-8 escaped as a shell would take them back, and the decoder's
// short reasons said in words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel_cli {

// A name as it is when every byte prints as itself; otherwise quoted for a
// shell, each run of bytes that would not print written as $'\ooo' (\n, \t
// and their kind by letter), as GNU ls shows such names: a name cannot
// break a message into lines or colour the terminal.
std::string shown_name(std::string_view name);

// The same, always between quotes: 'name'.
std::string quoted_name(std::string_view name);

// Text that is not a name (a message the tool passes on whole): each byte
// that would not print written as \ooo, or \n and its kind.
std::string printable(std::string_view text);

// The decoder's short reason for refusing `path` (the text between the
// parentheses of "cannot decode PATH (REASON)") in plain words, or nothing
// where the words could be wrong. `path` is read, when it is a regular
// file, only where the reason alone cannot tell.
std::optional<std::string> plain_decode_reason(std::string_view reason, const std::string &path);

}  // namespace tavrel_cli
