#pragma once
// What the stand-in reads from the environment: the emulated devices and the injected faults.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softgpu {

struct DeviceSpec {
    int arch = 0;  // compute capability, major * 10 + minor
    int sms = 0;   // multiprocessors
};

// SOFTGPU_DEVICES, e.g. "89:2,120:4"; the default when unset; no devices when set but empty.
// Malformed items are skipped with a note on the standard error stream.
std::vector<DeviceSpec> devices_from_env();
std::vector<DeviceSpec> parse_devices(std::string_view text);

std::string device_name(const DeviceSpec& d);
std::string device_pci_bus_id(int ordinal);  // "0000:01:00.0" for ordinal 0

// A comma-separated list of device ordinals from the named variable (absent: empty).
std::vector<int> ordinals_from_env(const char* name);
bool contains(const std::vector<int>& list, int value);

// Wrong results: SOFTGPU_CORRUPT, comma-separated items "hash" (the full-hash kernel's digests),
// "check" (the mining kernels' check form), each optionally ":t" for the output of thread t only, and
// "drop" (the mining and search kernels lose every candidate they found). Unknown items are skipped
// with a note on the standard error stream.
struct Corruption {
    bool hash = false;
    bool check = false;
    bool drop = false;
    std::optional<uint64_t> output;  // only this thread's output; every thread's when absent
};
Corruption parse_corruption(std::string_view text);

// Fault injection: rules "entry:n:code" (the n-th call fails) or "entry:n+:code" (every call from
// the n-th on), comma-separated, from SOFTGPU_FAIL or set at run time. Every call of every entry
// point is counted, also without rules.
class Faults {
  public:
    explicit Faults(std::vector<std::string_view> entry_names);
    // Counts the call; returns the code to fail it with, or 0.
    int on_call(int entry);
    uint64_t calls(std::string_view name) const;
    // Replaces the rules and restarts the call counts.
    void set_rules(std::string_view spec);

  private:
    struct Rule {
        int entry;
        uint64_t nth;
        bool onwards;
        int code;
    };
    std::vector<std::string_view> names_;
    std::vector<std::atomic<uint64_t>> counts_;
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::atomic<bool> any_rule_{false};
};

}  // namespace softgpu
