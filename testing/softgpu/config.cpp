/*
 * Turns the text of environment variables and run-time settings into device lists, corruption
 * settings and fault rules. The parsers share split, trim and number, which return views or
 * optionals and never throw on bad text; a bad item is dropped and the others still count. Faults
 * keeps one counter per entry point beside its rules: on_call counts first and then looks for a
 * rule, and set_rules swaps the rules and clears the counters under one lock.
 */
#include "testing/softgpu/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace softgpu {
namespace {

constexpr std::string_view DEFAULT_DEVICES = "89:2,120:4";

// Empty fields are kept and there is at least one result, so "a,,b" gives three items and "" gives
// one; callers may read parts[0] unchecked. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        const auto p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos)
            break;
        s.remove_prefix(p + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::optional<uint64_t> number(std::string_view s) {
    s = trim(s);
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. Signs are
    // refused as non-digits.
    if (s.empty() || s.size() > 18)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

Corruption parse_corruption(std::string_view text) {
    Corruption c;
    if (trim(text).empty())
        return c;
    for (auto item : split(text, ',')) {
        const auto parts = split(trim(item), ':');
        const std::optional<uint64_t> output = parts.size() == 2 ? number(parts[1]) : std::nullopt;
        // An index that is not a number leaves output empty, so "hash:x" is refused like an
        // unknown word, and so is "drop:1", because drop takes no index.
        const bool shaped = parts.size() == 1 || (parts.size() == 2 && output && parts[0] != "drop");
        if (shaped && parts[0] == "hash")
            c.hash = true;
        else if (shaped && parts[0] == "check")
            c.check = true;
        else if (shaped && parts[0] == "drop")
            c.drop = true;
        else {
            std::fprintf(stderr,
                         "softgpu: SOFTGPU_CORRUPT: skipping '%.*s' (want hash[:t], check[:t] or drop)\n",
                         static_cast<int>(item.size()), item.data());
            continue;
        }
        // One index serves the whole text; a later item with an index replaces an earlier one.
        if (output)
            c.output = output;
    }
    return c;
}

std::vector<DeviceSpec> parse_devices(std::string_view text) {
    std::vector<DeviceSpec> out;
    if (trim(text).empty())
        return out;
    for (auto item : split(text, ',')) {
        const auto parts = split(item, ':');
        const auto arch = number(parts[0]);
        const auto sms = parts.size() == 2 ? number(parts[1]) : std::nullopt;
        // The upper bounds also keep the casts to int below in range.
        if (!arch || !sms || *arch == 0 || *arch > 999 || *sms == 0 || *sms > 100000) {
            std::fprintf(stderr, "softgpu: SOFTGPU_DEVICES: skipping '%.*s' (want capability:SMs)\n",
                         static_cast<int>(item.size()), item.data());
            continue;
        }
        out.push_back({static_cast<int>(*arch), static_cast<int>(*sms)});
    }
    return out;
}

std::vector<DeviceSpec> devices_from_env() {
    const char* v = std::getenv("SOFTGPU_DEVICES");
    return parse_devices(v ? std::string_view(v) : DEFAULT_DEVICES);
}

std::string device_name(const DeviceSpec& d) {
    return "SoftGPU SM" + std::to_string(d.arch);
}

std::string device_pci_bus_id(int ordinal) {
    // The bus number is the ordinal plus one, kept to two hex digits: ordinal 9 gives
    // "0000:0A:00.0".
    char buf[32];
    std::snprintf(buf, sizeof buf, "0000:%02X:00.0", (ordinal + 1) & 0xFF);
    return buf;
}

std::vector<int> ordinals_from_env(const char* name) {
    std::vector<int> out;
    const char* v = std::getenv(name);
    if (v == nullptr)
        return out;
    for (auto item : split(v, ',')) {
        // Items that are not numbers are skipped without a note.
        if (auto n = number(item))
            out.push_back(static_cast<int>(*n));
    }
    return out;
}

bool contains(const std::vector<int>& list, int value) {
    for (int x : list)
        if (x == value)
            return true;
    return false;
}

// counts_ takes its size from names_, which is declared first and therefore already filled. The
// names are views, so their text must outlive this object.
Faults::Faults(std::vector<std::string_view> entry_names)
    : names_(std::move(entry_names)), counts_(names_.size()) {
    const char* v = std::getenv("SOFTGPU_FAIL");
    if (v != nullptr)
        set_rules(v);
}

void Faults::set_rules(std::string_view spec) {
    std::vector<Rule> rules;
    if (!trim(spec).empty()) {
        for (auto item : split(spec, ',')) {
            const auto parts = split(item, ':');
            int entry = -1;
            if (parts.size() == 3) {
                for (size_t i = 0; i < names_.size(); ++i)
                    if (names_[i] == trim(parts[0]))
                        entry = static_cast<int>(i);
            }
            std::string_view nth = parts.size() == 3 ? trim(parts[1]) : std::string_view{};
            // "3+" gives nth 3 with onwards set; a plain "3" matches the third call alone.
            const bool onwards = !nth.empty() && nth.back() == '+';
            if (onwards)
                nth.remove_suffix(1);
            const auto n = number(nth);
            const auto code = parts.size() == 3 ? number(parts[2]) : std::nullopt;
            if (entry < 0 || !n || *n == 0 || !code || *code == 0 || *code > 0x7FFFFFFF) {
                std::fprintf(stderr,
                             "softgpu: SOFTGPU_FAIL: skipping '%.*s' (want entry:n:code or entry:n+:code)\n",
                             static_cast<int>(item.size()), item.data());
                continue;
            }
            rules.push_back({entry, *n, onwards, static_cast<int>(*code)});
        }
    }
    // Parsing is finished before the lock is taken, so on_call waits only for the swap. Call
    // numbers in the new rules count from here.
    std::lock_guard lock(mu_);
    rules_ = std::move(rules);
    for (auto& c : counts_)
        c.store(0);
    any_rule_.store(!rules_.empty());
}

int Faults::on_call(int entry) {
    // fetch_add returns the old value, so the first call is number 1. With the rule
    // "cuMemAlloc_v2:3+:2", calls 1 and 2 return 0 and call 3 and later ones return 2.
    const uint64_t n = counts_[static_cast<size_t>(entry)].fetch_add(1) + 1;
    // Without rules a call costs no lock.
    if (!any_rule_.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard lock(mu_);
    // The first matching rule in the order of the text decides the code.
    for (const auto& r : rules_) {
        if (r.entry == entry && (n == r.nth || (r.onwards && n >= r.nth)))
            return r.code;
    }
    return 0;
}

uint64_t Faults::calls(std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return counts_[i].load();
    return 0;
}

}  // namespace softgpu
