#include "engine/vectors.hpp"
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
// mingw-w64 has no mkdtemp: the pattern is filled in by _mktemp, then the folder made.
inline char* mkdtemp(char* tmpl) {
    return _mktemp(tmpl) && _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
#else
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/poseidon2.hpp"
#include "platform/hex.hpp"

namespace vt {
namespace {

const std::string kHeader = "ad763674ec79cfea8b8e1503fd9e1fffb8754f196def1adebde4133f2d7d37f5";
const std::string kHigh = "5aeced52f609b3205ec2b9acbbd20d75b9ec5fd926121026a679afc6e3c81745";

// The three published known answers: nonce bytes 32-63 and the digest.
const std::array<std::pair<std::string, std::string>, 3> kKnown = {{
    {"00000000000000000000000000000000d8f30b16630d2b730000000000000000",
     "9dc3c76301db19074880cf57a9b0fea367de226a8b6a740ce1a0a228c8bdaa9a"
     "765a7068a32e199bdc688cfbb95a28f33abdaad8664afd51706ad3bf333aa791"},
    {"000000000000000000000000000000007110b72632258de52545f4914f6cdd1c",
     "76981f1508480d8b09b3999b492a8a67067318c0f51829551513389729db5093"
     "415d765f55350df26fd77aab5e053822f53a6962486630bec534b4aab122646a"},
    {"00000000000000000000000000000000543b14bc79e21fbe4a8be9229ed9ba38",
     "6ea9cf3f77a95c920c2a324eb5596222c5ff1cf76999b42e4aa9f186d71a06cf"
     "9e34edebee663488dc3e49f9f8dad1cb1fc1424017f138cd1ecb4ffa1b135542"},
}};

std::string known_line(size_t i, std::string_view sep = " ") {
    return kHeader + std::string(sep) + kHigh + kKnown[i].first + std::string(sep) + kKnown[i].second;
}

std::string known_text(std::string_view sep = " ", std::string_view eol = "\n") {
    std::string text;
    for (size_t i = 0; i < kKnown.size(); ++i)
        text += known_line(i, sep) + std::string(eol);
    return text;
}

std::vector<TestVector> parse_ok(std::string_view text) {
    auto r = parse_vectors(text, "v.txt");
    EXPECT_TRUE(r.has_value()) << r.error().full();
    return r.value_or(std::vector<TestVector>{});
}

std::string parse_error(std::string_view text) {
    auto r = parse_vectors(text, "v.txt");
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(parsed)") : r.error().full();
}

TEST(ParseVectors, FieldsLandInTheirRecordFields) {
    const std::vector<TestVector> v = parse_ok(known_text());
    ASSERT_EQ(v.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hex_encode(v[i].header), kHeader);
        EXPECT_EQ(hex_encode(v[i].nonce), kHigh + kKnown[i].first);
        EXPECT_EQ(hex_encode(v[i].expected), kKnown[i].second);
    }
}

// Line ends, separators and digit case do not change what is read.
TEST(ParseVectors, LayoutVariantsParseAlike) {
    const std::vector<TestVector> plain = parse_ok(known_text());
    std::string upper = known_text();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> variants = {
        known_text(" ", "\r\n"),
        known_text("\t"),
        known_text("   \t  "),
        known_text("\v\f"),
        known_text("\u00a0"),
        known_text(" ", "  \t\n"),
        "  " + known_line(0) + "\n" + known_line(1) + "\n" + known_line(2),  // no final line feed
        "\n\n" + known_line(0) + "\n \t\r\n" + known_line(1) + "\n\n" + known_line(2) + "\n\n",
        upper,
    };
    for (const std::string& text : variants)
        EXPECT_EQ(parse_ok(text), plain) << text;
}

TEST(ParseVectors, EmptyAndBlankTextsGiveNoVector) {
    for (std::string_view text : {"", "\n", "\r\n", "  \n\t\n", "   "})
        EXPECT_TRUE(parse_ok(text).empty()) << '"' << text << '"';
}

TEST(ParseVectors, ErrorsNameTheLineCountedOverBlankLines) {
    const std::string nonce = kHigh + kKnown[0].first;
    const std::string digest = kKnown[0].second;
    const std::string good = known_line(0) + "\n";
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {kHeader + " " + nonce + "\n", "v.txt:1 : expected 3 fields"},
        {good + "\n  \n" + kHeader + " " + nonce + "\n" + good, "v.txt:4 : expected 3 fields"},
        {good + "\r\n\r\n" + known_line(1) + " 00\r\n", "v.txt:4 : expected 3 fields"},
        {"x\n", "v.txt:1 : expected 3 fields"},
        {kHeader.substr(2) + " " + nonce + " " + digest, "v.txt:1 : expected sizes 32/64/64"},
        {good + kHeader + " " + nonce + " " + digest + "00", "v.txt:2 : expected sizes 32/64/64"},
        {kHeader + " " + nonce.substr(2) + " " + digest, "v.txt:1 : expected sizes 32/64/64"},
        {"00 00 00", "v.txt:1 : expected sizes 32/64/64"},
        // Hexadecimal errors carry the decoder's text alone, position counted within the field.
        {kHeader.substr(1) + " " + nonce + " " + digest, "Odd number of digits"},
        {good + kHeader + " " + nonce.substr(0, 5) + "g" + nonce.substr(6) + " " + digest,
         "Invalid character 'g' at position 5"},
        {"0x" + kHeader.substr(2) + " " + nonce + " " + digest, "Invalid character 'x' at position 1"},
        // Fields decode first to last: a bad digest is found even when the header is short.
        {kHeader.substr(2) + " " + nonce + " " + digest.substr(1), "Odd number of digits"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vt-vectors-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, std::string_view content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(LoadVectorFile, ParsesWithThePathAsSource) {
    TempDir dir;
    const std::string good = dir.file("good.txt", known_text(" ", "\r\n"));
    EXPECT_EQ(load_vector_file(good).value(), parse_ok(known_text()));

    const std::string bad = dir.file("bad.txt", known_line(0) + "\nonly two\n");
    auto r = load_vector_file(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), bad + ":2 : expected 3 fields");

    EXPECT_TRUE(load_vector_file(dir.file("empty.txt", "")).value().empty());
}

TEST(LoadVectorFile, ReadFailuresNameThePath) {
    TempDir dir;
    const std::string missing = dir.path() + "/missing.txt";
    auto r = load_vector_file(missing);
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_EQ(r.error().full(), missing + ": " + os_error_text(2));  // ERROR_FILE_NOT_FOUND
#else
    EXPECT_EQ(r.error().full(), missing + ": No such file or directory");
#endif

    const std::string latin1 = dir.file("latin1.txt", "caf\xe9\n");
    auto bad = load_vector_file(latin1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full().rfind(latin1 + ": ", 0), 0u) << bad.error().full();

    auto folder = load_vector_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full().rfind(dir.path() + ": ", 0), 0u) << folder.error().full();
}

TEST(EmbeddedVectors, ExactTextLayout) {
    const std::string_view text = embedded_vectors_text();
    ASSERT_EQ(text.size(), 1'323'008u);
    for (size_t line = 0; line < 4096; ++line) {
        const std::string_view l = text.substr(line * 323, 323);
        ASSERT_EQ(l[64], ' ') << line;
        ASSERT_EQ(l[193], ' ') << line;
        ASSERT_EQ(l[322], '\n') << line;
        for (size_t i = 0; i < 322; ++i) {
            if (i == 64 || i == 193)
                continue;
            const char c = l[i];
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << line << ":" << i;
        }
    }
    for (size_t i = 0; i < kKnown.size(); ++i)
        EXPECT_EQ(text.substr(i * 323, 322), known_line(i)) << "line " << i + 1;
}

TEST(EmbeddedVectors, SharedPrefixDistinctLanesAndEveryDigestRehashes) {
    auto parsed = embedded_vectors();
    ASSERT_TRUE(parsed) << parsed.error().full();
    const std::vector<TestVector>& v = *parsed;
    ASSERT_EQ(v.size(), 4096u);

    std::set<std::string> tails;
    size_t wrong = 0;
    for (const TestVector& t : v) {
        ASSERT_EQ(hex_encode(t.header), kHeader);
        ASSERT_EQ(hex_encode(std::span(t.nonce).first(32)), kHigh);
        ASSERT_EQ(hex_encode(std::span(t.nonce).subspan(32, 16)), std::string(32, '0'));
        tails.insert(hex_encode(std::span(t.nonce).subspan(48)));

        std::array<uint8_t, PREIMAGE_SIZE> preimage{};
        std::copy(t.header.begin(), t.header.end(), preimage.begin());
        std::copy(t.nonce.begin(), t.nonce.end(), preimage.begin() + 32);
        if (poseidon2_hash_96(preimage) != t.expected)
            ++wrong;
    }
    EXPECT_EQ(tails.size(), 4096u);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace vt
