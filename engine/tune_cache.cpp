#include "engine/tune_cache.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace vt {
namespace {

using nlohmann::json;

constexpr std::string_view kFolder = "vesk-talon-y7";
constexpr std::string_view kFile = "tune.json";
constexpr std::string_view kTemporaryFile = "tune.json.tmp";

std::string cache_folder() {
    const std::optional<std::string> appdata = env_get("APPDATA");
    return path_join(appdata ? *appdata : std::string("."), kFolder);
}

std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_number(double value) {
    if (!std::isfinite(value))
        return "null";
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 32 characters hold every shortest double
    return std::string(buffer, end);
}

std::optional<uint32_t> read_u32(const json& value) {
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    const auto v = value.get<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<Tuning> read_tuning(const json& record) {
    if (!record.is_object())
        return std::nullopt;
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = record.find(name);
        if (it == record.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const auto integer = [&](const char* name) -> std::optional<uint32_t> {
        const auto it = record.find(name);
        return it == record.end() ? std::nullopt : read_u32(*it);
    };
    const auto mhs = record.find("mhs");
    auto variant = text("variant");
    auto measured = text("measured");
    auto version = text("version");
    const auto blocks = integer("blocks");
    const auto threads = integer("threads");
    const auto iters = integer("iters");
    if (!variant || !measured || !version || !blocks || !threads || !iters || mhs == record.end() ||
        !mhs->is_number())
        return std::nullopt;
    return Tuning{std::move(*variant), *blocks, *threads, *iters, mhs->get<double>(), std::move(*measured),
                  std::move(*version)};
}

}  // namespace

std::string tune_cache_path() {
    return path_join(cache_folder(), kFile);
}

std::string format_tune_cache(const TuneCache& cache) {
    if (cache.empty())
        return "{}";
    std::vector<const TuneCache::value_type*> entries;
    entries.reserve(cache.size());
    for (const auto& entry : cache)
        entries.push_back(&entry);
    // The order is free; a sorted file keeps saves of the same cache identical.
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string out = "{\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, t] = *entries[i];
        out += "  " + json_string(key) + ": {\n";
        out += "    \"variant\": " + json_string(t.variant) + ",\n";
        out += "    \"blocks\": " + std::to_string(t.blocks) + ",\n";
        out += "    \"threads\": " + std::to_string(t.threads) + ",\n";
        out += "    \"iters\": " + std::to_string(t.iters) + ",\n";
        out += "    \"mhs\": " + json_number(t.mhs) + ",\n";
        out += "    \"measured\": " + json_string(t.measured) + ",\n";
        out += "    \"version\": " + json_string(t.version) + "\n";
        out += i + 1 < entries.size() ? "  },\n" : "  }\n";
    }
    out += "}";
    return out;
}

std::optional<TuneCache> parse_tune_cache(std::string_view text) {
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    TuneCache cache;
    for (const auto& [key, record] : doc.items()) {
        std::optional<Tuning> tuning = read_tuning(record);
        if (!tuning)
            return std::nullopt;
        cache.insert_or_assign(key, std::move(*tuning));
    }
    return cache;
}

TuneCache load_tune_cache() {
    const Result<std::string> text = read_file_text(tune_cache_path());
    if (!text)
        return {};
    return parse_tune_cache(*text).value_or(TuneCache{});
}

Result<void> save_tune_cache(const TuneCache& cache) {
    const std::string folder = cache_folder();
    if (Result<void> made = create_dirs(folder); !made)
        return std::unexpected(std::move(made.error()).context(fmt::format("mkdir {}", folder)));
    const std::string temporary = path_join(folder, kTemporaryFile);
    if (Result<void> written = write_file(temporary, format_tune_cache(cache)); !written)
        return written;
    return rename_replace(temporary, path_join(folder, kFile));
}

}  // namespace vt
