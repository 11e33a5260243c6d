#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/numfmt.hpp"
#include "platform/os.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace vt {
namespace {

TEST(Error, ChainIsOutermostFirst) {
    // Each context wraps the error it is called on, so the last one added is the outermost. Plain
    // "{}" prints that one alone, "{:#}" joins the chain with ": " down to the cause, and root()
    // is the innermost text.
    Error e = Error("disk full").context("write tune.json").context("save tune cache");
    EXPECT_EQ(fmt::format("{}", e), "save tune cache");
    EXPECT_EQ(fmt::format("{:#}", e), "save tune cache: write tune.json: disk full");
    EXPECT_EQ(e.root(), "disk full");

    Result<int> r = fail("boom {}", 7);
    // A failed result gains the context in front of its message; a successful one passes through
    // with its value, here 3.
    r = with_context(std::move(r), "outer");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "outer: boom 7");
    EXPECT_EQ(with_context(Result<int>(3), "unused").value(), 3);
}

TEST(Hex, EncodeDecodeRoundTrip) {
    std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "007fabff");
    // The decoder takes both letter cases, while the encoder above writes lower case. Empty text
    // is a valid encoding of no bytes, not an error.
    EXPECT_EQ(hex_decode("007FabFF").value(), bytes);
    EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(Hex, DecoderMessages) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"abc", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"zz00", "Invalid character 'z' at position 0"},
        {"00 1", "Invalid character ' ' at position 2"},
        {"00x1", "Invalid character 'x' at position 2"},
        {"0\t", "Invalid character '\\t' at position 1"},
        {"'0", "Invalid character '\\'' at position 0"},
    };
    // Positions count from zero and name the first bad character: "zz00" has two and reports
    // position 0. Control characters and the single quote appear escaped in the message.
    for (const auto& c : cases) {
        auto r = hex_decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().full(), c.message) << c.text;
    }
}

TEST(Hex, DecodeIntoChecksLength) {
    uint8_t out[2] = {9, 9};
    // Six digits make three bytes, too many for the two-byte buffer, so the caller's own message
    // comes back. "abc" is malformed as hex, and there the decoder's message wins over the
    // caller's.
    EXPECT_EQ(hex_decode_into("abcd12", out, "want 2 bytes").error().full(), "want 2 bytes");
    EXPECT_EQ(hex_decode_into("abc", out, "want 2 bytes").error().full(), "Odd number of digits");
    // Neither failed call wrote to the first byte.
    EXPECT_EQ(out[0], 9);
    ASSERT_TRUE(hex_decode_into("abcd", out, "want 2 bytes"));
    EXPECT_EQ(out[0], 0xab);
    EXPECT_EQ(out[1], 0xcd);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim("  \t abc \r\n"), "abc");
    // The no-break space, ideographic space and paragraph separator count as white space at the
    // ends; the plain space between x and y stays.
    EXPECT_EQ(trim("\u00a0\u3000x y\u2029"), "x y");
    EXPECT_EQ(trim_start(" \u2003a "), "a ");
    EXPECT_EQ(trim_end(" a\u0085"), " a");
    EXPECT_EQ(trim("\u200b"), "\u200b");  // zero-width space is not white space
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(is_blank(" \t\u00a0"));
    EXPECT_FALSE(is_blank(" ."));
    // Only A to Z change: the two UTF-8 bytes of É lie outside ASCII and must come through
    // untouched.
    EXPECT_EQ(ascii_lower("ÉRROR Failed"), "Érror failed");
}

TEST(Text, DebugForms) {
    EXPECT_EQ(char_debug('g'), "'g'");
    EXPECT_EQ(char_debug('\n'), "'\\n'");
    // DEL has no short escape, so it is written as a hexadecimal code point, while the printable é
    // stays as it is.
    EXPECT_EQ(char_debug(0x7f), "'\\u{7f}'");
    EXPECT_EQ(char_debug(0xe9), "'é'");
    // Inside double quotes the single quote needs no escape; the double quote, the backslash and
    // the line feed do.
    EXPECT_EQ(string_debug("a\"b'c\\\n"), "\"a\\\"b'c\\\\\\n\"");
}

TEST(Text, PeerTextIsEscapedAndBounded) {
    const std::string at_bound(kPeerTextShownChars, 'a');
    const std::string e_acute_at_bound = [] {
        std::string s;
        for (size_t i = 0; i < kPeerTextShownChars; ++i)
            s += "é";
        return s;
    }();
    const std::string huge = "\x1b[2J" + std::string(3 << 20, 'h');
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "low difficulty share", "low difficulty share"},
        {"colour and title sequences", "\x1b[32mall fine\x1b]0;owned\x07",
         "\\u{1b}[32mall fine\\u{1b}]0;owned\\u{7}"},
        {"line controls", std::string("a\rb\nc\td\0e", 9), "a\\rb\\nc\\td\\0e"},
        {"DEL and C1 (CSI as U+009B)",
         "x\x7fy\xc2\x9b"
         "2J",
         "x\\u{7f}y\\u{9b}2J"},
        {"bidi override and isolate", "a\u202eb\u2066c", "a\\u{202e}b\\u{2066}c"},
        {"backslash and quotes kept", "C:\\x \"q\" 'q' \\u001b", "C:\\x \"q\" 'q' \\u001b"},
        {"invalid UTF-8 bytes", "a\xff\xc3(\xed\xa0\x80", "a\\x{ff}\\x{c3}(\\x{ed}\\x{a0}\\x{80}"},
        {"printable non-ASCII kept", "é★€", "é★€"},
        {"exactly at the bound", at_bound, at_bound},
        {"one past the bound", at_bound + "b",
         at_bound + fmt::format("… ({} bytes)", kPeerTextShownChars + 1)},
        {"bound counts characters, not bytes", e_acute_at_bound, e_acute_at_bound},
        {"escapes are never split", std::string(kPeerTextShownChars + 1, '\x07'),
         [] {
             std::string s;
             for (size_t i = 0; i < kPeerTextShownChars; ++i)
                 s += "\\u{7}";
             return s + fmt::format("… ({} bytes)", kPeerTextShownChars + 1);
         }()},
        {"huge text", huge, "\\u{1b}[2J" + std::string(kPeerTextShownChars - 4, 'h') + "… (3145732 bytes)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peer_text(c.in), c.out) << c.name;
        EXPECT_EQ(peer_text(c.in).find('\x1b'), std::string::npos) << c.name;
    }
    EXPECT_EQ(peer_text_quoted("say \"hi\"\\\x1b"), "\"say \\\"hi\\\"\\\\\\u{1b}\"");
    EXPECT_EQ(peer_text_quoted(at_bound + "b"),
              "\"" + at_bound + fmt::format("\"… ({} bytes)", kPeerTextShownChars + 1));
    EXPECT_EQ(peer_text(""), "");
}

TEST(NumberForms, ExponentForm) {
    struct Case {
        double x;
        int digits;
        const char* text;
    } cases[] = {
        {1.23456e15, 3, "1.235e15"},
        {1.2345e15, 3, "1.234e15"},
        {1e-3, 3, "1.000e-3"},
        {0.0, 3, "0.000e0"},
        {65536.0, 3, "6.554e4"},
        {-2.5e-7, 2, "-2.50e-7"},
        {1.3407807929942597e154, 3, "1.341e154"},
    };
    // The exponent has neither a plus sign nor padding, unlike printf's "e+04". 1.2345e15 is held
    // exactly, so three digits is a true tie and goes to the even digit, giving 1.234, while
    // 1.23456e15 rounds up to 1.235.
    for (const auto& c : cases)
        EXPECT_EQ(fmt_exp(c.x, c.digits), c.text) << c.x;
    EXPECT_EQ(fmt_exp(std::numeric_limits<double>::infinity(), 3), "inf");
    EXPECT_EQ(fmt_exp(std::nan(""), 3), "NaN");
}

TEST(NumberForms, FixedDisplayAndDebug) {
    EXPECT_EQ(fmt_fixed(12.345, 1), "12.3");
    EXPECT_EQ(fmt_fixed(249.6, 0), "250");
    EXPECT_EQ(fmt_fixed(std::nan(""), 1), "NaN");
    // The display form uses as few digits as identify the value and writes very large and very
    // small values out in full, without an exponent.
    EXPECT_EQ(fmt_display(0.1), "0.1");
    EXPECT_EQ(fmt_display(3.0), "3");
    EXPECT_EQ(fmt_display(1e21), "1000000000000000000000");
    EXPECT_EQ(fmt_display(1.5e-7), "0.00000015");
    EXPECT_EQ(fmt_display(-42.25), "-42.25");
    // The debug form keeps ".0" on whole numbers and switches to an exponent for the very large
    // and very small values below.
    EXPECT_EQ(fmt_debug(3.0), "3.0");
    EXPECT_EQ(fmt_debug(0.0), "0.0");
    EXPECT_EQ(fmt_debug(1e16), "1e16");
    EXPECT_EQ(fmt_debug(1.5e-5), "1.5e-5");
    EXPECT_EQ(fmt_debug(123.5), "123.5");
}

TEST(Os, EnvironmentSetAndPresence) {
    // A variable set to empty text must stay distinct from one that is not set, so presence and
    // value are checked separately.
    env_set("VT_TEST_VAR", "");
    EXPECT_TRUE(env_present("VT_TEST_VAR"));
    EXPECT_EQ(env_get("VT_TEST_VAR").value(), "");
    env_unset("VT_TEST_VAR");
    EXPECT_FALSE(env_get("VT_TEST_VAR"));

    // Longer than a first lookup buffer, and outside every single-byte code page.
    const std::string value = "C:\\Users\\José\\☃ " + std::string(300, 'x') + " 😀";
    env_set("VT_TEST_VAR", value);
    EXPECT_EQ(env_get("VT_TEST_VAR").value(), value);
#ifdef _WIN32
    // Libraries that read the C runtime's copy (getenv) see the same values.
    const wchar_t* runtime = ::_wgetenv(L"VT_TEST_VAR");
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime[std::wcslen(runtime) - 1], L'\xde00');  // the low half of U+1F600
#endif
    env_unset("VT_TEST_VAR");
    EXPECT_FALSE(env_present("VT_TEST_VAR"));
#ifdef _WIN32
    // Unsetting must reach the C runtime's copy as well, or getenv would go on returning the old
    // value.
    EXPECT_EQ(::_wgetenv(L"VT_TEST_VAR"), nullptr);
#endif
}

TEST(OsError, TextsReadInsideALongerMessage) {
    // Callers print them after "mkdir {}: " and the like: no final period or line end (the Windows
    // texts have both).
    for (int code : {1, 2, 3, 5, 13, 17, 20, 21, 32, 193, 267, 987654}) {
        // The list ends with a code unlikely to have a system text; even that must give something
        // printable.
        const std::string text = os_error_text(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
        EXPECT_NE(text.back(), '.') << code << ": " << text;
        EXPECT_NE(text.back(), ' ') << code << ": " << text;
    }
}

TEST(Paths, JoinUsesTheSystemSeparatorOnce) {
    const struct {
        std::string_view folder, name, joined;
    } cases[] = {
#ifdef _WIN32
        {".", "vesk-talon-y7", ".\\vesk-talon-y7"},
        {"", "vesk-talon-y7", "vesk-talon-y7"},
        {"C:\\Users\\José\\AppData\\Roaming", "a", "C:\\Users\\José\\AppData\\Roaming\\a"},
        {"C:\\", "a", "C:\\a"},
        {"C:/x/", "a", "C:/x/a"},
        {"C:", "a", "C:a"},  // relative to the drive's current folder, as the system reads it
        {"\\\\server\\share", "a", "\\\\server\\share\\a"},
#else
        {".", "vesk-talon-y7", "./vesk-talon-y7"},
        {"", "vesk-talon-y7", "vesk-talon-y7"},
        {"/home/miner", "a", "/home/miner/a"},
        {"/", "a", "/a"},
        {"/x/", "a", "/x/a"},
        {"C:", "a", "C:/a"},
        {"a\\b", "c", "a\\b/c"},  // a backslash is an ordinary character here
#endif
    };
    // A separator goes in only when the folder is not empty and does not already end in one: "/x/"
    // and "a" give "/x/a".
    for (const auto& c : cases)
        EXPECT_EQ(path_join(c.folder, c.name), c.joined) << c.folder;
}

TEST(Os, RandomBytesAreFilled) {
    std::vector<uint8_t> a(64), b(64);
    ASSERT_TRUE(os_random_bytes(a));
    ASSERT_TRUE(os_random_bytes(b));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vt
