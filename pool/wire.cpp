#include "pool/wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "pool/peer_json.hpp"

namespace vt {
namespace {

// The order is a contract: read_msg_variant casts an index to Variant, and Msg::variant_name
// indexes with the position of the active alternative in Msg::value. A new message type must take
// the same place in all three.
constexpr std::array<std::string_view, 4> kVariantNames = {"Hello", "Job", "Share", "ShareAck"};

// Expects a code point that is no surrogate and not above U+10FFFF, which escape() ensures. U+20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---------------------------------------------------------------- writing

// A JSON string. Bytes that are not UTF-8 are written as U+FFFD: the peer must always get valid JSON.
void write_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence_len(s, i);
            // Only one byte is skipped, so the scan picks up again at the next valid sequence; two
            // stray bytes in a row give two replacement characters.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// Writes no comma; callers put one between members themselves.
void write_key(std::string& out, std::string_view name) {
    write_string(out, name);
    out += ':';
}

// The id goes out as bare digits over the full 64-bit range, which is what u64_value() accepts; a
// quoted number would be refused by it.
void write_job_id_field(std::string& out, uint64_t job_id) {
    write_key(out, "job_id");
    fmt::format_to(std::back_inserter(out), "{}", job_id);
}

void write_wire_job(std::string& out, const WireJob& j) {
    out += '{';
    write_job_id_field(out, j.job_id);
    out += ',';
    write_key(out, "pre_hash");
    write_string(out, j.pre_hash);
    out += ',';
    write_key(out, "nonce_prefix");
    write_string(out, j.nonce_prefix);
    out += ',';
    write_key(out, "share_target");
    write_string(out, j.share_target);
    out += '}';
}

// ---------------------------------------------------------------- reading

// Thrown inside the reader only; parse_msg turns it into an Error. `at` counts the bytes consumed, from
// which the line and column are computed.
struct ParseFail {
    std::string text;
    size_t at;
};

// Classified by what a 64-bit integer can hold, not only by spelling: an integer out of range
// counts as Float, and -0 counts as Unsigned.
enum class NumKind { Unsigned, Negative, Float };
// The text is a view into the message being read, so a Number must not outlive it.
struct Number {
    NumKind kind;
    uint64_t value;         // for Unsigned
    std::string_view text;  // as written
};

enum class Variant { Hello, Job, Share, ShareAck };

// Exact, case-sensitive.
std::optional<Variant> read_msg_variant(std::string_view name) {
    for (size_t i = 0; i < kVariantNames.size(); ++i) {
        if (name == kVariantNames[i])
            return static_cast<Variant>(i);
    }
    return std::nullopt;
}

std::string unknown_variant_text(std::string_view name) {
    return fmt::format("unknown variant `{}`, expected one of `Hello`, `Job`, `Share`, `ShareAck`",
                       peer_text(name));
}

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Accepts an object with exactly one member whose name picks the message type, as in
    // {"Share":{"job_id":7,"nonce":"ab"}}. A second member fails with "expected `}`". A bare
    // string is refused too, with an error of its own when it names a known type.
    Msg message() {
        ws();
        int c = peek();
        // Only the object branch fills this; the other two end in a throw, so the dereference at
        // the end has a value.
        std::optional<Msg> msg;
        if (c == '{') {
            enter();
            ++pos_;
            ws();
            c = peek();
            if (c != '"') {
                if (c == '}')
                    fail_peek("expected variant identifier");
                invalid_type_here("variant identifier");
            }
            std::string name = string_value();
            auto v = read_msg_variant(name);
            if (!v)
                fail_here(unknown_variant_text(name));
            colon();
            msg = content(*v);
            ws();
            c = peek();
            if (c == -1)
                fail_peek("end of input while parsing an object");
            if (c != '}')
                fail_peek("expected `}`");
            ++pos_;
            leave();
        } else if (c == '"') {
            std::string name = string_value();
            auto v = read_msg_variant(name);
            if (!v)
                fail_here(unknown_variant_text(name));
            if (*v == Variant::Job)
                fail_here("invalid type: unit variant, expected newtype variant");
            fail_here(fmt::format("invalid type: unit variant, expected struct variant Msg::{}", name));
        } else {
            invalid_type_here("enum Msg");
        }
        // White space may follow the message, but a second value or a stray byte makes the whole
        // text fail.
        ws();
        if (pos_ < s_.size())
            fail_peek("trailing characters");
        return std::move(*msg);
    }

  private:
    std::string_view s_;
    size_t pos_ = 0;
    JsonNesting nesting_;

    // After the offending bytes were consumed.
    [[noreturn]] void fail_here(std::string text) { throw ParseFail{std::move(text), pos_}; }
    // At the offending byte, not yet consumed.
    [[noreturn]] void fail_peek(std::string text) {
        // The offending byte is counted as if consumed, so the column points at it. At the end of
        // input there is no such byte, and the limit keeps position_suffix from reading past the
        // text.
        throw ParseFail{std::move(text), std::min(pos_ + 1, s_.size())};
    }

    // The cast to unsigned char keeps the byte 0xFF from turning into -1, the mark for end of
    // input, where char is signed.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    void ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                break;
            ++pos_;
        }
    }

    void enter() {
        if (!nesting_.enter())
            fail_peek("recursion limit exceeded");
    }
    void leave() { nesting_.leave(); }

    void colon() {
        ws();
        int c = peek();
        if (c == -1)
            fail_peek("end of input while parsing an object");
        if (c != ':')
            fail_peek("expected `:`");
        ++pos_;
    }

    // ---- scalars

    std::string string_value() {
        std::string out;
        string_into(&out);
        return out;
    }

    // Reads a string at pos_ (which holds the opening quote); keeps its text in *out unless out is null.
    void string_into(std::string* out) {
        ++pos_;
        for (;;) {
            if (pos_ >= s_.size())
                fail_here("end of input while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\') {
                ++pos_;
                escape(out);
                continue;
            }
            if (c < 0x20) {
                ++pos_;
                fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            }
            // Validates one whole character at a time, so the bytes copied below are never part of
            // a broken sequence.
            size_t n = utf8_sequence_len(s_, pos_);
            if (n == 0) {
                ++pos_;
                fail_here("invalid UTF-8 in a string");
            }
            if (out)
                out->append(s_.substr(pos_, n));
            pos_ += n;
        }
    }

    // Takes exactly four hex digits in either case, most significant first: for "20AC" v runs
    // through 0x2, 0x20, 0x20A and 0x20AC.
    uint32_t hex4() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int c = peek();
            if (c == -1)
                fail_here("end of input while parsing a string");
            ++pos_;
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                fail_here("invalid escape");
            v = v << 4 | static_cast<uint32_t>(d);
        }
        return v;
    }

    // Starts at the byte after the backslash, which string_into has already consumed.
    void escape(std::string* out) {
        int c = peek();
        if (c == -1)
            fail_here("end of input while parsing a string");
        ++pos_;
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                uint32_t cp = hex4();
                // Characters above U+FFFF arrive as a leading surrogate followed by a trailing
                // one. A trailing one in first place has no partner, and encoding it would give
                // invalid UTF-8.
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    fail_here("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(pos_, 2) != "\\u")
                        fail_here("lone leading surrogate in hex escape");
                    pos_ += 2;
                    uint32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out)
                    append_utf8(*out, cp);
                return;
            }
            default:
                fail_here("invalid escape");
        }
        if (out)
            *out += plain;
    }

    // Scans the JSON number grammar first and only then tests whether the value fits. "12" gives
    // Unsigned 12, "-5" gives Negative, and "1.0" and "1e3" give Float even though their values
    // are whole.
    Number number() {
        size_t start = pos_;
        bool negative = peek() == '-';
        if (negative)
            ++pos_;
        // After a leading zero only a fraction, an exponent or the end of the number may follow:
        // "0.5" passes and "05" fails.
        if (peek() == '0') {
            ++pos_;
            if (is_digit(peek()))
                fail_peek("invalid number");  // no leading zeros
        } else if (is_digit(peek())) {
            while (is_digit(peek()))
                ++pos_;
        } else {
            fail_peek("invalid number");
        }
        bool integral = true;
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek()))
                fail_peek("invalid number");
            while (is_digit(peek()))
                ++pos_;
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!is_digit(peek()))
                fail_peek("invalid number");
            while (is_digit(peek()))
                ++pos_;
            integral = false;
        }
        std::string_view text = s_.substr(start, pos_ - start);
        if (!integral)
            return {NumKind::Float, 0, text};
        uint64_t v = 0;
        for (char d : text.substr(negative ? 1 : 0)) {
            uint64_t digit = static_cast<uint64_t>(d - '0');
            // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 the digit 5
            // still fits and gives UINT64_MAX, while for the digit 6 the bound drops to
            // 1844674407370955160 and the number becomes Float.
            if (v > (UINT64_MAX - digit) / 10)
                return {NumKind::Float, 0, text};  // beyond 64 bits: only a float could hold it
            v = v * 10 + digit;
        }
        if (!negative)
            return {NumKind::Unsigned, v, text};
        // The magnitude 2^63 itself is allowed, being that of the lowest signed 64-bit integer.
        if (v > uint64_t{1} << 63)
            return {NumKind::Float, 0, text};
        // "-0" becomes Unsigned 0, so u64_value() accepts it. For other negatives the value stays
        // 0 and only the text is of use.
        return {v == 0 ? NumKind::Unsigned : NumKind::Negative, 0, text};
    }

    void literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) {
            // Moves past the part that matches so the error lands on the first wrong byte: "trux"
            // is reported at the 'x', while "tru" at the end of the text is reported as cut off.
            size_t n = 0;
            while (n < word.size() && pos_ + n < s_.size() && s_[pos_ + n] == word[n])
                ++n;
            pos_ += n;
            if (pos_ >= s_.size())
                fail_here("end of input while parsing a value");
            fail_peek("invalid literal");
        }
        pos_ += word.size();
    }

    // Reads the value at pos_ when it is a scalar and fails with "invalid type: {what it is}, expected
    // {expected}"; containers are named without being read.
    [[noreturn]] void invalid_type_here(std::string_view expected) {
        ws();
        int c = peek();
        std::string what;
        switch (c) {
            case '[':
                fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
            case '{':
                fail_peek(fmt::format("invalid type: map, expected {}", expected));
            case '"':
                what = "string " + peer_text_quoted(string_value());
                break;
            case 't':
                literal("true");
                what = "boolean `true`";
                break;
            case 'f':
                literal("false");
                what = "boolean `false`";
                break;
            case 'n':
                literal("null");
                what = "null";
                break;
            case -1:
                fail_peek("end of input while parsing a value");
            default:
                if (c != '-' && !is_digit(c))
                    fail_peek("expected value");
                Number n = number();
                what = fmt::format("{} `{}`", n.kind == NumKind::Float ? "floating point" : "integer",
                                   peer_text(n.text));
        }
        fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
    }

    // ---- typed values

    uint64_t u64_value() {
        ws();
        int c = peek();
        if (c == '-' || is_digit(c)) {
            size_t start = pos_;
            Number n = number();
            if (n.kind == NumKind::Unsigned)
                return n.value;
            if (n.kind == NumKind::Negative)
                fail_here(fmt::format("invalid value: integer `{}`, expected u64", peer_text(n.text)));
            pos_ = start;
        }
        invalid_type_here("u64");
    }

    bool bool_value() {
        ws();
        // What follows the word is not looked at here; in "truex" the 'x' is refused by the
        // separator check that comes next.
        if (s_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return true;
        }
        if (s_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return false;
        }
        invalid_type_here("a boolean");
    }

    std::string string_field() {
        ws();
        if (peek() != '"')
            invalid_type_here("a string");
        return string_value();
    }

    // Only an explicit null gives nullopt here. When the member is absent this is not called, and
    // the target keeps its initial value.
    std::optional<std::string> optional_string() {
        ws();
        if (s_.substr(pos_, 4) == "null") {
            pos_ += 4;
            return std::nullopt;
        }
        return string_field();
    }

    std::vector<std::string> string_list() {
        ws();
        if (peek() != '[')
            invalid_type_here("a sequence");
        enter();
        ++pos_;
        std::vector<std::string> out;
        ws();
        // The empty list needs its own branch, because list_continues() expects that a value has
        // just been read.
        if (peek() == ']') {
            ++pos_;
            leave();
            return out;
        }
        for (;;) {
            out.push_back(string_field());
            if (!list_continues())
                break;
        }
        leave();
        return out;
    }

    // After a value of a list: true at a ',' (consumed), false at the closing ']' (consumed).
    bool list_continues() {
        ws();
        int c = peek();
        if (c == ',') {
            ++pos_;
            ws();
            // Looks past the comma so that [1,] is refused at the bracket rather than as a missing
            // value.
            if (peek() == ']')
                fail_peek("trailing comma");
            return true;
        }
        if (c == ']') {
            ++pos_;
            return false;
        }
        if (c == -1)
            fail_peek("end of input while parsing a list");
        fail_peek("expected `,` or `]`");
    }

    // After a member of an object: true at a ',' (consumed), false at the closing '}' (consumed).
    bool object_continues() {
        ws();
        int c = peek();
        if (c == ',') {
            ++pos_;
            ws();
            if (peek() == '}')
                fail_peek("trailing comma");
            return true;
        }
        if (c == '}') {
            ++pos_;
            return false;
        }
        if (c == -1)
            fail_peek("end of input while parsing an object");
        fail_peek("expected `,` or `}`");
    }

    // Reads the name of an object member (pos_ at its opening quote after white space).
    std::string member_name() {
        ws();
        int c = peek();
        if (c == -1)
            fail_peek("end of input while parsing an object");
        if (c != '"')
            fail_peek("key must be a string");
        return string_value();
    }

    // Checks the value against the full grammar and stores none of it, so an unknown member may
    // hold anything well-formed within the depth limit. Repeated names inside a skipped object are
    // not noticed.
    void skip_value() {
        ws();
        int c = peek();
        switch (c) {
            case '"':
                string_into(nullptr);
                return;
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            case '[':
                enter();
                ++pos_;
                ws();
                if (peek() == ']') {
                    ++pos_;
                } else {
                    do {
                        skip_value();
                    } while (list_continues());
                }
                leave();
                return;
            case '{':
                enter();
                ++pos_;
                ws();
                if (peek() == '}') {
                    ++pos_;
                } else {
                    do {
                        member_name();
                        colon();
                        skip_value();
                    } while (object_continues());
                }
                leave();
                return;
            case -1:
                fail_peek("end of input while parsing a value");
            default:
                if (c != '-' && !is_digit(c))
                    fail_peek("expected value");
                number();
        }
    }

    // A struct's content: an object with its members in any order (others skipped), or an array of its
    // values in field order, of which the first `required_in_list` must be present. `read(i)` reads the
    // value of field i.
    template <size_t N, typename ReadField>
    void struct_content(std::string_view expecting, const std::array<std::string_view, N>& names,
                        const std::array<bool, N>& required, size_t required_in_list, ReadField&& read) {
        ws();
        int c = peek();
        if (c == '{') {
            enter();
            ++pos_;
            std::array<bool, N> seen{};
            ws();
            if (peek() == '}') {
                ++pos_;
            } else {
                do {
                    std::string name = member_name();
                    auto it = std::find(names.begin(), names.end(), name);
                    size_t i = static_cast<size_t>(it - names.begin());
                    // For an unknown name i equals N, so seen[i] may be read only after the first
                    // test. Unknown names may therefore repeat, while known ones may not.
                    if (it != names.end() && seen[i])
                        fail_here(fmt::format("duplicate field `{}`", names[i]));
                    colon();
                    if (it == names.end()) {
                        skip_value();
                        // In a do-while loop, continue jumps to the condition, so
                        // object_continues() still runs and consumes the separator.
                        continue;
                    }
                    seen[i] = true;
                    read(i);
                } while (object_continues());
            }
            leave();
            // Runs after the closing brace, since members may come in any order. Optional fields
            // that were not seen keep the initial value of the caller's struct.
            for (size_t i = 0; i < N; ++i) {
                if (required[i] && !seen[i])
                    fail_here(fmt::format("missing field `{}`", names[i]));
            }
        } else if (c == '[') {
            enter();
            ++pos_;
            size_t count = 0;
            ws();
            bool more = peek() != ']';
            if (!more)
                ++pos_;
            while (more) {
                // Tested before reading, so read() never gets an index of N or more: a Share given
                // as [7,"ab",1] fails at the 1.
                if (count == N)
                    fail_peek("trailing characters");
                read(count++);
                more = list_continues();
            }
            leave();
            // For ShareAck, [7,true] is enough and leaves reason and found untouched, while [7]
            // fails with "invalid length 1, expected struct variant Msg::ShareAck with 4
            // elements".
            if (count < required_in_list)
                fail_here(
                    fmt::format("invalid length {}, expected {} with {} elements", count, expecting, N));
        } else {
            invalid_type_here(expecting);
        }
    }

    // In each case the position of a name in the array is the index the lambda receives, so names,
    // required flags and lambda must be reordered together. That order is also the one the array
    // form uses.
    Msg content(Variant v) {
        switch (v) {
            case Variant::Hello: {
                Msg::Hello m;
                struct_content<2>("struct variant Msg::Hello", {"token", "account"}, {true, true}, 2,
                                  [&](size_t i) { (i == 0 ? m.token : m.account) = string_field(); });
                return m;
            }
            case Variant::Job: {
                WireJob j;
                struct_content<4>("struct WireJob", {"job_id", "pre_hash", "nonce_prefix", "share_target"},
                                  {true, true, true, true}, 4, [&](size_t i) {
                                      switch (i) {
                                          case 0:
                                              j.job_id = u64_value();
                                              break;
                                          case 1:
                                              j.pre_hash = string_field();
                                              break;
                                          case 2:
                                              j.nonce_prefix = string_field();
                                              break;
                                          default:
                                              j.share_target = string_field();
                                      }
                                  });
                return Msg::Job{std::move(j)};
            }
            case Variant::Share: {
                Msg::Share m;
                struct_content<2>("struct variant Msg::Share", {"job_id", "nonce"}, {true, true}, 2,
                                  [&](size_t i) {
                                      if (i == 0)
                                          m.job_id = u64_value();
                                      else
                                          m.nonce = string_field();
                                  });
                return m;
            }
            case Variant::ShareAck: {
                Msg::ShareAck m;
                // The optional fields have to stay at the end: the array form can leave out only
                // trailing values, and the count of 2 says that the first two are needed.
                struct_content<4>("struct variant Msg::ShareAck", {"job_id", "accepted", "reason", "found"},
                                  {true, true, false, false}, 2, [&](size_t i) {
                                      switch (i) {
                                          case 0:
                                              m.job_id = u64_value();
                                              break;
                                          case 1:
                                              m.accepted = bool_value();
                                              break;
                                          case 2:
                                              m.reason = optional_string();
                                              break;
                                          default:
                                              m.found = string_list();
                                      }
                                  });
                return m;
            }
        }
        // The cases above all return; this throw keeps control from running off the end of a
        // function that must return a Msg.
        fail_here("unreachable variant");
    }
};

}  // namespace

std::string_view Msg::variant_name() const {
    // The view refers to a constant array, so it stays valid after the message is gone.
    return kVariantNames[value.index()];
}

// Writes compact JSON with the fields in a fixed order, in the shape Reader::message() expects.
// The field names appear again in Reader::content, and a change on one side alone breaks the
// exchange.
std::string msg_to_json(const Msg& msg) {
    std::string out;
    out.reserve(128);
    out += '{';
    write_key(out, msg.variant_name());
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Msg::Hello>) {
                out += '{';
                write_key(out, "token");
                write_string(out, m.token);
                out += ',';
                write_key(out, "account");
                write_string(out, m.account);
                out += '}';
            } else if constexpr (std::is_same_v<T, Msg::Job>) {
                write_wire_job(out, m.job);
            } else if constexpr (std::is_same_v<T, Msg::Share>) {
                out += '{';
                write_job_id_field(out, m.job_id);
                out += ',';
                write_key(out, "nonce");
                write_string(out, m.nonce);
                out += '}';
            } else {
                // ShareAck is reached by elimination, so a further message type needs a branch of
                // its own above, or it would be handled here.
                out += '{';
                write_job_id_field(out, m.job_id);
                out += ',';
                write_key(out, "accepted");
                out += m.accepted ? "true" : "false";
                out += ',';
                write_key(out, "reason");
                // An absent reason is written as null and an empty found list as [], although the
                // reader would also accept a message without them.
                if (m.reason)
                    write_string(out, *m.reason);
                else
                    out += "null";
                out += ',';
                write_key(out, "found");
                out += '[';
                for (size_t i = 0; i < m.found.size(); ++i) {
                    if (i)
                        out += ',';
                    write_string(out, m.found[i]);
                }
                out += "]}";
            }
        },
        msg.value);
    out += '}';
    return out;
}

Result<std::string> encode_frame(const Msg& msg) {
    std::string json = msg_to_json(msg);
    // The limit is the one feed() applies to incoming frames and covers the JSON alone, without
    // the header. It is tested before the length is narrowed to 32 bits.
    if (json.size() > kMaxMessageBytes)
        return fail("message too large");
    std::string frame;
    frame.reserve(kFrameHeaderBytes + json.size());
    uint32_t n = static_cast<uint32_t>(json.size());
    // Most significant byte first: a text of 300 bytes gets the header 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += static_cast<char>(n >> shift & 0xFF);
    frame += json;
    return frame;
}

Result<Msg> parse_msg(std::string_view text) {
    try {
        return Reader(text).message();
    } catch (const ParseFail& f) {
        return fail(f.text + json_position_suffix(text, f.at));
    } catch (const std::bad_alloc&) {
        return fail("out of memory while reading a message");
    }
}

std::string msg_debug(const Msg& msg) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Msg::Hello>) {
                return fmt::format("Hello {{ token: {}, account: {} }}", peer_text_quoted(m.token),
                                   peer_text_quoted(m.account));
            } else if constexpr (std::is_same_v<T, Msg::Job>) {
                return fmt::format(
                    "Job(WireJob {{ job_id: {}, pre_hash: {}, nonce_prefix: {}, share_target: {} }})",
                    m.job.job_id, peer_text_quoted(m.job.pre_hash), peer_text_quoted(m.job.nonce_prefix),
                    peer_text_quoted(m.job.share_target));
            } else if constexpr (std::is_same_v<T, Msg::Share>) {
                return fmt::format("Share {{ job_id: {}, nonce: {} }}", m.job_id, peer_text_quoted(m.nonce));
            } else {
                std::string found = "[";
                for (size_t i = 0; i < m.found.size(); ++i) {
                    if (i)
                        found += ", ";
                    found += peer_text_quoted(m.found[i]);
                }
                found += ']';
                std::string reason = m.reason ? fmt::format("Some({})", peer_text_quoted(*m.reason)) : "None";
                return fmt::format("ShareAck {{ job_id: {}, accepted: {}, reason: {}, found: {} }}", m.job_id,
                                   m.accepted, reason, found);
            }
        },
        msg.value);
}

// ---------------------------------------------------------------- FrameReader

size_t FrameReader::feed(std::span<const uint8_t> bytes) {
    if (failed_ || ready_)
        return 0;
    size_t taken = 0;
    if (header_len_ < kFrameHeaderBytes) {
        size_t n = std::min(kFrameHeaderBytes - header_len_, bytes.size());
        std::memcpy(header_ + header_len_, bytes.data(), n);
        header_len_ += n;
        taken += n;
        // The header itself may be split over several calls; header_len_ remembers how much of it
        // has arrived.
        if (header_len_ < kFrameHeaderBytes)
            return taken;
        // The bytes are widened before shifting, because a first byte of 0x80 or more moved up by
        // 24 would not fit a 32-bit int. 00 00 01 2C gives 300.
        body_len_ =
            size_t{header_[0]} << 24 | size_t{header_[1]} << 16 | size_t{header_[2]} << 8 | header_[3];
        // Tested before reserve(), so a huge announced length does not cause a huge allocation.
        // The body is not skipped, so the stream cannot be picked up again after this.
        if (body_len_ > kMaxMessageBytes) {
            ready_ = fail("message size {} too large", body_len_);
            return taken;
        }
        body_.reserve(body_len_);
    }
    // Takes no more than the frame still lacks; further bytes belong to the next header. When a
    // call resumes inside a body, taken is 0 here.
    size_t n = std::min(body_len_ - body_.size(), bytes.size() - taken);
    body_.append(reinterpret_cast<const char*>(bytes.data() + taken), n);
    taken += n;
    // Also true at once for an announced length of 0, where parse_msg gets an empty text and
    // yields "end of input while parsing a value".
    if (body_.size() == body_len_) {
        ready_ = parse_msg(body_);
        // The state goes back to "before a header" even when parsing failed; it is next() that
        // makes such a failure final.
        header_len_ = 0;
        body_len_ = 0;
        body_.clear();
    }
    return taken;
}

// An empty optional means that no complete message has arrived yet, which is not an error. A
// message is handed out once, and taking it lets feed() accept bytes again.
Result<std::optional<Msg>> FrameReader::next() {
    if (!ready_)
        return std::optional<Msg>();
    if (!*ready_) {
        // ready_ is kept on purpose of the check above: each later call returns the same error,
        // and feed() stays closed. A body that does not parse ends the stream just as an oversized
        // frame does.
        failed_ = true;
        return std::unexpected(ready_->error());
    }
    std::optional<Msg> m(std::move(**ready_));
    ready_.reset();
    return m;
}

// Meant for the end of the stream, to tell a clean close between frames from one that cuts a frame
// short.
Result<void> FrameReader::finish() const {
    // A waiting result or an earlier failure is next()'s to report, so it gives no second error
    // here.
    if (failed_ || ready_)
        return {};
    if (header_len_ < kFrameHeaderBytes && header_len_ > 0)
        return fail("stream ended inside a frame length ({} of {} bytes)", header_len_, kFrameHeaderBytes);
    // A full header means that a body is still incomplete, since feed() clears header_len_ when
    // the body ends. With 120 of 300 bytes received the text says "(120 of 300 bytes)".
    if (header_len_ == kFrameHeaderBytes)
        return fail("stream ended inside a frame ({} of {} bytes)", body_.size(), body_len_);
    return {};
}

}  // namespace vt
