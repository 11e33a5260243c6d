#pragma once
// Shared pieces of the miner and worker suites that run against softgpu.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/job.hpp"
#include "tests/support/console_capture.hpp"
#include "tests/support/host_midstate.hpp"
#include "tests/support/softgpu_switches.hpp"

namespace vt::test {

// A target whose first byte is `lead` and all others 0xFF: about lead/256 of all digests pass.
inline Target easy_target(uint8_t lead) {
    Target t;
    t.fill(0xFF);
    t[0] = lead;
    return t;
}

inline MiningJob make_job(std::string key, uint64_t seed, Target share_target,
                          std::vector<uint8_t> prefix = std::vector<uint8_t>(32, 0x5A)) {
    std::mt19937_64 rng(seed);
    MiningJob job;
    job.source = JOB_SOURCE_POOL;
    job.key = std::move(key);
    for (auto& b : job.header)
        b = static_cast<uint8_t>(rng());
    job.nonce_prefix = std::move(prefix);
    job.share_target = share_target;
    return job;
}

inline std::array<uint64_t, 12> host_midstate(const Header& header, std::span<const uint8_t, 32> high) {
    return host_midstate(header.data(), high.data());
}

// Polls until the condition holds or the (generous) time runs out.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vt::test
