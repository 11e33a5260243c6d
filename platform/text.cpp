#include "platform/text.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace vt {
namespace {

// Decodes one UTF-8 sequence at s[i]; malformed bytes decode as themselves and take one byte.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
        len = 2;
        return (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
    }
    if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        len = 3;
        return (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    }
    if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        len = 4;
        return (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    }
    len = 1;
    return 0xFFFD;
}

// Length of the white-space code point that ends at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 4 && len <= end; ++len) {
        size_t start = end - len;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            continue;
        size_t got = 0;
        char32_t c = decode_at(s, start, got);
        return got == len && is_unicode_space(c) ? len : 0;
    }
    return 0;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Controls, and the invisible format characters that reorder or hide text.
bool needs_unicode_escape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// `quote` is the one quote character escaped. Without one ('\0'), a text shown bare, backslashes stay as
// they are too: only what a terminal would act on is escaped.
void append_escaped(std::string& out, char32_t c, char quote) {
    switch (c) {
        case '\0':
            out += "\\0";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\\':
            out += quote != '\0' ? "\\\\" : "\\";
            return;
        default:
            break;
    }
    if (quote != '\0' && c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (needs_unicode_escape(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
        append_utf8(out, c);
    }
}

std::string peer_display(std::string_view s, char quote) {
    std::string out;
    if (quote != '\0')
        out += quote;
    size_t i = 0;
    for (size_t chars = 0; i < s.size() && chars < kPeerTextShownChars; ++chars) {
        const size_t len = utf8_sequence_len(s, i);
        if (len == 0) {
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        size_t got = 0;
        append_escaped(out, decode_at(s, i, got), quote);
        i += len;
    }
    if (quote != '\0')
        out += quote;
    if (i < s.size())
        out += fmt::format("… ({} bytes)", s.size());
    return out;
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        char32_t c = decode_at(s, i, len);
        if (!is_unicode_space(c))
            break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        size_t len = space_before(s, end);
        if (len == 0)
            break;
        end -= len;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

bool is_blank(std::string_view s) {
    return trim_start(s).empty();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string char_debug(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out += '\'';
    return out;
}

std::string string_debug(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        size_t len = 0;
        char32_t c = decode_at(s, i, len);
        append_escaped(out, c, '"');
        i += len;
    }
    out += '"';
    return out;
}

std::string peer_text(std::string_view s) {
    return peer_display(s, '\0');
}

std::string peer_text_quoted(std::string_view s) {
    return peer_display(s, '"');
}

}  // namespace vt
