#pragma once
// The tune cache: each GPU's measured kernel variant and launch geometry, kept in a JSON file so that
// later starts on the same card, power limit and program version skip the measurement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/variants.hpp"
#include "platform/error.hpp"

namespace vt {

struct Tuning {
    std::string variant;  // a kernel_name
    uint32_t blocks = 0;
    uint32_t threads = 0;
    uint32_t iters = 0;
    double mhs = 0.0;  // 0 when not measured
    std::string measured;
    std::string version;

    LaunchGeometry geometry() const { return {blocks, threads, iters}; }
    bool operator==(const Tuning&) const = default;
};

using TuneCache = std::unordered_map<std::string, Tuning>;

// "$APPDATA/vesk-talon-y7/tune.json", the variable taken as it is (also when empty); "." when it is
// absent. Worked out afresh by every call.
std::string tune_cache_path();

// A missing, unreadable or invalid file gives an empty cache, silently.
TuneCache load_tune_cache();

// Creates the folder, writes "tune.json.tmp" and renames it over "tune.json". Errors: "mkdir {folder}"
// over the system error, or the system error of the write or the rename.
Result<void> save_tune_cache(const TuneCache& cache);

// The file's text: two-space indentation, members in field order, entries sorted by key, "{}" when
// empty, no final line end. `mhs` is the shortest text that reads back to the same double, or null.
std::string format_tune_cache(const TuneCache& cache);

// Strict: one object of complete records (unknown members skipped); anything else gives nothing.
std::optional<TuneCache> parse_tune_cache(std::string_view text);

}  // namespace vt
