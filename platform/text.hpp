#pragma once
// Small text helpers shared by every layer.

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Trims Unicode white space (UTF-8) at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when the text is empty or white space only.
bool is_blank(std::string_view s);

// Copy with only the ASCII letters A-Z turned to lower case.
std::string ascii_lower(std::string_view s);

// A code point in single quotes, escaped the way a debug display shows a character: '\n', '\'', '\u{7f}'.
std::string char_debug(char32_t c);
// A text in double quotes with the same escapes ('"' escaped, '\'' not).
std::string string_debug(std::string_view s);

// Characters of a peer's text shown before it is cut.
inline constexpr size_t kPeerTextShownChars = 200;

// A text that came from a peer (pool, website, bridge), fit to print whatever the colour setting: what a
// terminal would act on (C0, DEL, C1, bidi and other invisible format characters) escaped as string_debug
// does ("\u{1b}", "\r"), each byte outside well-formed UTF-8 as "\x{ff}"; backslashes and quotes stay
// (a JSON text reads as sent). A text of more than kPeerTextShownChars characters (an invalid byte
// counts as one) shows its first ones and its full size: "abc… (3145728 bytes)". Only for display: what
// goes on the wire keeps the text itself.
std::string peer_text(std::string_view s);
// The same in double quotes with the escapes of string_debug ('"' and '\\' escaped), for a debug
// display: "\"abc\"… (3145728 bytes)".
std::string peer_text_quoted(std::string_view s);

}  // namespace vt
