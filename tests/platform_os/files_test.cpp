/*
 * Exercises the file helpers on real files: whole-file writes and reads, the UTF-8 check, folder
 * creation and replacing one file by another. Each test works in its own TmpDir, so no test
 * depends on files left by another. Contents are verified by reading them back through the same
 * helpers, and system failures by comparing the error with the system's text. Windows adds a
 * second path separator and a replacement blocked by an open handle.
 */
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#ifdef _WIN32
#include "platform/win_text.hpp"
#endif
#include "tests/platform_os/tmp_dir.hpp"

namespace vt {
namespace {

using testing_support::TmpDir;

// The whole error text of a failed result; empty for a success.
template <typename T>
std::string error_text(const Result<T>& r) {
    // An unexpected success becomes empty text, which then fails the comparison with a real
    // message instead of reading an error that is not there.
    return r ? std::string() : r.error().full();
}

TEST(Files, WriteThenReadKeepsEveryByteAndTruncates) {
    TmpDir dir;
    const std::string path = dir / "data.bin";
    // Zero bytes would cut the data short if it were handled as a C string, and 0x0a and 0x0d
    // would change under text-mode translation.
    const std::vector<uint8_t> bytes = {0x00, 0xff, 0x0a, 0x0d, 0x80, 0x00};
    ASSERT_TRUE(write_file(path, bytes));
    EXPECT_EQ(read_file_bytes(path).value(), bytes);

    // The contents shrink from six bytes to three and then to none, so a write that did not
    // truncate would leave old bytes at the end.
    ASSERT_TRUE(write_file(path, std::string_view("é\n")));
    EXPECT_EQ(read_file_text(path).value(), "é\n");

    ASSERT_TRUE(write_file(path, std::string_view("")));
    EXPECT_EQ(read_file_bytes(path).value().size(), 0u);

    // Larger than one read chunk.
    std::string big(200000, 'x');
    // One differing byte far into the file shows up chunks that are lost, repeated or out of
    // order, which a uniform filling could hide.
    big[123456] = 'y';
    ASSERT_TRUE(write_file(path, big));
    EXPECT_EQ(read_file_text(path).value(), big);
}

TEST(Files, ErrorsCarryTheSystemText) {
#ifdef _WIN32
    // The codes by the system's own texts, which differ between Windows and Wine.
    const std::string no_file = os_error_text(ERROR_FILE_NOT_FOUND);
    // Windows tells a missing file from a missing folder on the way to it; elsewhere one text
    // covers both.
    const std::string no_path = os_error_text(ERROR_PATH_NOT_FOUND);
    const std::string is_folder = os_error_text(ERROR_ACCESS_DENIED);
    const std::string not_folder = os_error_text(ERROR_DIRECTORY);
#else
    const std::string no_file = "No such file or directory";
    const std::string no_path = no_file;
    const std::string is_folder = "Is a directory";
    const std::string not_folder = "Not a directory";
#endif
    TmpDir dir;
    ASSERT_TRUE(write_file(dir / "file", std::string_view("x")));
    EXPECT_EQ(error_text(read_file_bytes(dir / "missing")), no_file);
    EXPECT_EQ(error_text(read_file_text(dir.path())), is_folder);
    EXPECT_EQ(error_text(write_file(dir / "no/such/folder", std::string_view("x"))), no_path);
    // A regular file cannot serve as a parent folder. Nor does it pass as the folder itself in the
    // next line, although an existing folder is accepted.
    EXPECT_EQ(error_text(create_dirs(dir / "file/sub")), not_folder);
    EXPECT_EQ(error_text(create_dirs(dir / "file")), not_folder);
    EXPECT_EQ(error_text(rename_replace(dir / "missing", dir / "file")), no_file);
    EXPECT_EQ(read_file_text(dir / "file").value(), "x");  // the failed rename left it alone
}

TEST(Files, TextMustBeValidUtf8) {
    TmpDir dir;
    const std::string path = dir / "t";
    // In turn: a byte that never occurs in UTF-8, an overlong zero, the surrogate U+D800, U+110000
    // just past the last code point, and a three-byte sequence cut off after two.
    for (std::string bad : {"\xff", "ab\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "x\xe2\x82"}) {
        ASSERT_TRUE(write_file(path, bad));
        auto r = read_file_text(path);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message().starts_with("invalid UTF-8 at byte")) << r.error().message();
        EXPECT_TRUE(read_file_bytes(path));  // the bytes themselves read fine
    }
    // Valid sequences of two, three and four bytes. The last is U+FFFF, a noncharacter but still
    // well-formed UTF-8.
    ASSERT_TRUE(write_file(path, std::string_view("é€\xf0\x9f\x98\x80\xef\xbf\xbf")));
    EXPECT_TRUE(read_file_text(path));
}

TEST(Files, CreateDirsMakesParentsAndAcceptsExisting) {
    TmpDir dir;
    const std::string nested = dir / "a/b/c";
    ASSERT_TRUE(create_dirs(nested));
    // Repeating the call finds every level in place and must succeed, so callers need not check
    // for the folder first.
    ASSERT_TRUE(create_dirs(nested));
    ASSERT_TRUE(create_dirs(dir.path()));
    ASSERT_TRUE(create_dirs(dir / "d/e/"));  // a separator at the end
    EXPECT_TRUE(write_file(nested + "/f", std::string_view("ok")));
    EXPECT_TRUE(write_file(dir / "d/e/f", std::string_view("ok")));
#ifdef _WIN32
    // The folder is made with a backslash and then reached with a slash, so both must lead to the
    // same place.
    ASSERT_TRUE(create_dirs(dir / "g\\h"));
    EXPECT_TRUE(write_file(dir / "g/h/f", std::string_view("ok")));
#endif
}

TEST(Files, PathsOutsideAnyCodePage) {
    // Every call takes the UTF-8 path to the system whole: a code-page conversion would lose these.
    TmpDir dir;
    const std::string folder = dir / "José ☃ 日本 😀/tune";
    ASSERT_TRUE(create_dirs(folder));
    ASSERT_TRUE(write_file(folder + "/ü.tmp", std::string_view("new")));
    ASSERT_TRUE(write_file(folder + "/ü", std::string_view("old")));
    ASSERT_TRUE(rename_replace(folder + "/ü.tmp", folder + "/ü"));
    EXPECT_EQ(read_file_text(folder + "/ü").value(), "new");
    // The temporary name must be gone: the file was moved, not copied.
    EXPECT_FALSE(read_file_bytes(folder + "/ü.tmp"));
}

TEST(Files, RenameReplacesInOneMove) {
    TmpDir dir;
    ASSERT_TRUE(write_file(dir / "tune.json", std::string_view("old")));
    ASSERT_TRUE(write_file(dir / "tune.json.tmp", std::string_view("new")));
    // The target already exists here, so a rename that refuses to overwrite would fail.
    ASSERT_TRUE(rename_replace(dir / "tune.json.tmp", dir / "tune.json"));
    EXPECT_EQ(read_file_text(dir / "tune.json").value(), "new");
    EXPECT_FALSE(read_file_bytes(dir / "tune.json.tmp"));
}

#ifdef _WIN32
TEST(Files, ReplaceRefusedWhileTheTargetIsOpenKeepsBoth) {
    // Another program (an editor, a virus scanner) may hold the file open without sharing delete.
    TmpDir dir;
    ASSERT_TRUE(write_file(dir / "tune.json", std::string_view("old")));
    ASSERT_TRUE(write_file(dir / "tune.json.tmp", std::string_view("new")));
    // Sharing only reads lets the check below read the target but denies its replacement while the
    // handle is open.
    HANDLE held = ::CreateFileW(to_wide(dir / "tune.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto replaced = rename_replace(dir / "tune.json.tmp", dir / "tune.json");
    ::CloseHandle(held);
    // The handle is closed before this check, so a failure here does not leave the file held when
    // the temporary folder is removed.
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().full(), os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_file_text(dir / "tune.json").value(), "old");
    EXPECT_EQ(read_file_text(dir / "tune.json.tmp").value(), "new");
    // With the handle gone the same call succeeds, so a refused replacement can simply be tried
    // again.
    ASSERT_TRUE(rename_replace(dir / "tune.json.tmp", dir / "tune.json"));
    EXPECT_EQ(read_file_text(dir / "tune.json").value(), "new");
}
#endif

}  // namespace
}  // namespace vt
