#pragma once
// Shared pieces of the bridge tests: a hand-driven clock, console capture, the test signing key and
// template builders.

#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/job.hpp"
#include "platform/clock.hpp"
#include "pool/bridge_client.hpp"
#include "tests/support/console_capture.hpp"

namespace vt::bridge_testing {

// Time that moves only when told to: waits advance it at once (and are recorded), so a test runs
// through minutes of back-off without sleeping.
class FakeClock {
  public:
    FakeClock();
    MonoTime now() const;
    void advance(MonoClock::duration d);
    // Every wait asked for so far, in order.
    std::vector<std::chrono::milliseconds> waits() const;
    // Seconds since the clock was made.
    double elapsed_s() const;
    MonoTime start() const { return start_; }

    BridgeClock bridge_clock();
    std::function<MonoTime()> fn();

  private:
    mutable std::mutex lock_;
    MonoTime start_;
    MonoTime now_;
    std::vector<std::chrono::milliseconds> waits_;
};

using test::ConsoleCapture;

// The test-only Ed25519 key of data/job_signing_test_key.txt.
struct TestKey {
    std::string private_hex;
    std::string public_hex;
    static const TestKey& get();
    // The 64-byte signature, in hexadecimal.
    std::string sign(std::span<const uint8_t> message) const;
};

// 128 hexadecimal digits: `lead` (whole bytes in hex), then `fill` repeated.
std::string target_text(std::string_view lead, std::string_view fill = "ff");

// A valid template: nonce prefix 01020304, header bytes 00..1f, height 42, share difficulty "65536",
// network difficulty 1000000000. `changes` is merged in (a null member removes the field).
nlohmann::json make_template(const nlohmann::json& changes = nlohmann::json::object());
// The same, with a "sig" made by the test key for the payout address `address`.
nlohmann::json signed_template(const nlohmann::json& changes, std::string_view address);

// A job to place in a registry or on a share.
MiningJob bridge_job(std::string key, uint8_t lane = LANE_USER);

}  // namespace vt::bridge_testing
