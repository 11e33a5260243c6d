#include "engine/tune_cache.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
// mingw-w64 has no mkdtemp: the pattern is filled in by _mktemp, then the folder made.
inline char* mkdtemp(char* tmpl) {
    return _mktemp(tmpl) && _mkdir(tmpl) == 0 ? tmpl : nullptr;
}
#else
#include <stdlib.h>
#endif

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/files.hpp"
#include "platform/os.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

Tuning tuning(std::string variant, double mhs) {
    return Tuning{std::move(variant), 512, 256, 2, mhs, "unix 1766300000 on SoftGPU SM89", "1.1.0"};
}

// A fresh folder under the system's temporary folder, named by APPDATA while the object lives.
class AppData {
  public:
    AppData() {
        std::string pattern = (fs::temp_directory_path() / "vt-tune-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        env_set("APPDATA", root_.string());
    }
    ~AppData() {
        env_unset("APPDATA");
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    AppData(const AppData&) = delete;
    AppData& operator=(const AppData&) = delete;

    const fs::path& root() const { return root_; }
    fs::path folder() const { return root_ / "vesk-talon-y7"; }
    fs::path file() const { return folder() / "tune.json"; }

  private:
    fs::path root_;
};

std::string read_text(const fs::path& path) {
    Result<std::string> text = read_file_text(path.string());
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
}

TEST(TuneCachePath, FollowsAppData) {
#ifdef _WIN32
    env_unset("APPDATA");
    EXPECT_EQ(tune_cache_path(), ".\\vesk-talon-y7\\tune.json");
    env_set("APPDATA", "");
    EXPECT_EQ(tune_cache_path(), "vesk-talon-y7\\tune.json");
    env_set("APPDATA", "C:\\Users\\miner\\AppData\\Roaming");
    EXPECT_EQ(tune_cache_path(), "C:\\Users\\miner\\AppData\\Roaming\\vesk-talon-y7\\tune.json");
#else
    env_unset("APPDATA");
    EXPECT_EQ(tune_cache_path(), "./vesk-talon-y7/tune.json");
    env_set("APPDATA", "");
    EXPECT_EQ(tune_cache_path(), "vesk-talon-y7/tune.json");
    env_set("APPDATA", "/home/miner/AppData/Roaming");
    EXPECT_EQ(tune_cache_path(), "/home/miner/AppData/Roaming/vesk-talon-y7/tune.json");
#endif
    env_unset("APPDATA");
}

TEST(TuneCacheFormat, ExactLayout) {
    EXPECT_EQ(format_tune_cache({}), "{}");

    TuneCache cache;
    cache["SoftGPU SM89 (2 SM, cc 8.9)|0000:01:00.0|150W|1.1.0"] = tuning("y7s", 12.5);
    cache["B \"quoted\" é\t|dev3|0W|1.1.0"] = tuning("energy", std::numeric_limits<double>::infinity());
    EXPECT_EQ(format_tune_cache(cache),
              "{\n"
              "  \"B \\\"quoted\\\" é\\t|dev3|0W|1.1.0\": {\n"
              "    \"variant\": \"energy\",\n"
              "    \"blocks\": 512,\n"
              "    \"threads\": 256,\n"
              "    \"iters\": 2,\n"
              "    \"mhs\": null,\n"
              "    \"measured\": \"unix 1766300000 on SoftGPU SM89\",\n"
              "    \"version\": \"1.1.0\"\n"
              "  },\n"
              "  \"SoftGPU SM89 (2 SM, cc 8.9)|0000:01:00.0|150W|1.1.0\": {\n"
              "    \"variant\": \"y7s\",\n"
              "    \"blocks\": 512,\n"
              "    \"threads\": 256,\n"
              "    \"iters\": 2,\n"
              "    \"mhs\": 12.5,\n"
              "    \"measured\": \"unix 1766300000 on SoftGPU SM89\",\n"
              "    \"version\": \"1.1.0\"\n"
              "  }\n"
              "}");
}

TEST(TuneCacheFormat, RateIsShortestRoundTrip) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {0.1, "0.1"},
        {1234.5678, "1234.5678"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0 * 1e3, "666.6666666666666"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        TuneCache cache{{"k", tuning("energy", c.value)}};
        const std::string text = format_tune_cache(cache);
        EXPECT_NE(text.find(std::string("\"mhs\": ") + c.text + ",\n"), std::string::npos) << text;
        if (std::isfinite(c.value)) {
            const std::optional<TuneCache> back = parse_tune_cache(text);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->at("k").mhs, c.value);
        }
    }
}

TEST(TuneCacheParse, AcceptsAnyLayoutAndSkipsUnknownMembers) {
    const std::optional<TuneCache> cache = parse_tune_cache(
        " {\"a|b|0W|1.1.0\":{\"version\":\"0.9\",\"mhs\":7,\"extra\":[1,{}],\"measured\":\"m\",\n"
        "\t\"iters\":1,\"threads\":896,\"blocks\":4294967295,\"variant\":\"who knows\"}}\r\n");
    ASSERT_TRUE(cache.has_value());
    ASSERT_EQ(cache->size(), 1u);
    EXPECT_EQ(cache->at("a|b|0W|1.1.0"), (Tuning{"who knows", 4294967295u, 896, 1, 7.0, "m", "0.9"}));
    EXPECT_EQ(parse_tune_cache("{}"), TuneCache{});
}

TEST(TuneCacheParse, AnyFaultRejectsTheWholeFile) {
    const std::string good =
        R"("good": {"variant": "energy", "blocks": 1, "threads": 2, "iters": 3, "mhs": 1.5, "measured": "m", "version": "v"})";
    const auto with = [&](const std::string& record) { return "{" + good + ", \"bad\": " + record + "}"; };
    ASSERT_TRUE(parse_tune_cache("{" + good + "}").has_value());
    const std::string cases[] = {
        with(R"({"variant": "energy", "blocks": 1, "threads": 2, "iters": 3, "mhs": 1.5, "measured": "m"})"),
        with(
            R"({"variant": "energy", "blocks": 1, "threads": 2, "iters": 3, "mhs": null, "measured": "m", "version": "v"})"),
        with(
            R"({"variant": "energy", "blocks": 1.0, "threads": 2, "iters": 3, "mhs": 1, "measured": "m", "version": "v"})"),
        with(
            R"({"variant": "energy", "blocks": -1, "threads": 2, "iters": 3, "mhs": 1, "measured": "m", "version": "v"})"),
        with(
            R"({"variant": "energy", "blocks": 4294967296, "threads": 2, "iters": 3, "mhs": 1, "measured": "m", "version": "v"})"),
        with(
            R"({"variant": 0, "blocks": 1, "threads": 2, "iters": 3, "mhs": 1, "measured": "m", "version": "v"})"),
        with(
            R"({"variant": "energy", "blocks": 1, "threads": 2, "iters": 3, "mhs": "1", "measured": "m", "version": "v"})"),
        with("[]"),
        "{" + good + "} x",
        "{" + good + ",}",
        "[]",
        "",
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(parse_tune_cache(text).has_value()) << text;
}

TEST(TuneCacheFile, SaveWritesThroughTemporaryAndLoadReadsBack) {
    AppData appdata;
    EXPECT_TRUE(load_tune_cache().empty());  // no folder yet

    TuneCache cache{{"GPU0|dev0|0W|1.1.0", tuning("compact", 98.25)},
                    {"GPU1|0000:02:00.0|200W|1.1.0", tuning("prime", 1e-7)}};
    ASSERT_TRUE(save_tune_cache(cache).has_value());
    EXPECT_EQ(read_text(appdata.file()), format_tune_cache(cache));
    EXPECT_FALSE(fs::exists(appdata.folder() / "tune.json.tmp"));
    EXPECT_EQ(load_tune_cache(), cache);

    // A later save replaces the file whole.
    ASSERT_TRUE(save_tune_cache({}).has_value());
    EXPECT_EQ(read_text(appdata.file()), "{}");
    EXPECT_TRUE(load_tune_cache().empty());
}

TEST(TuneCacheFile, UnreadableOrInvalidFilesLoadEmpty) {
    AppData appdata;
    fs::create_directories(appdata.folder());
    const std::string valid = format_tune_cache({{"k", tuning("energy", 1.0)}});
    const std::string cases[] = {
        valid.substr(0, valid.size() - 1),  // cut short
        "\xff" + valid.substr(1),           // not UTF-8
        "null",
    };
    for (const std::string& text : cases) {
        ASSERT_TRUE(write_file(appdata.file().string(), text).has_value());
        EXPECT_TRUE(load_tune_cache().empty()) << text;
    }
    fs::remove(appdata.file());
    fs::create_directory(appdata.file());  // a folder where the file should be
    EXPECT_TRUE(load_tune_cache().empty());
}

TEST(TuneCacheFile, FolderThatCannotBeMadeIsNamed) {
    AppData appdata;
    const fs::path blocker = appdata.root() / "plain-file";
    ASSERT_TRUE(write_file(blocker.string(), "x").has_value());
    env_set("APPDATA", blocker.string());
    const Result<void> saved = save_tune_cache({{"k", tuning("energy", 1.0)}});
    ASSERT_FALSE(saved.has_value());
    ASSERT_EQ(saved.error().chain().size(), 2u);
    EXPECT_EQ(saved.error().message(), "mkdir " + (blocker / "vesk-talon-y7").string());
    EXPECT_FALSE(saved.error().root().empty());
}

TEST(TuneCacheFile, FailedRenameKeepsTheOldFileAndLeavesTheTemporary) {
    AppData appdata;
    // A non-empty folder named tune.json cannot be replaced by a file.
    fs::create_directories(appdata.file() / "keep");
    const Result<void> saved = save_tune_cache({{"k", tuning("energy", 1.0)}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().chain().size(), 1u) << saved.error().full();
    EXPECT_TRUE(fs::is_directory(appdata.file() / "keep"));
    EXPECT_EQ(read_text(appdata.folder() / "tune.json.tmp"),
              format_tune_cache({{"k", tuning("energy", 1.0)}}));
}

}  // namespace
}  // namespace vt
