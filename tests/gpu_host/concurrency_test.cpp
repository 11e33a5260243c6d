// Two threads reach two devices at once: first uses, module loads, launches and collects interleave.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/gpu_host/support.hpp"

namespace vt::test {
namespace {

// The threads start together. A lock and condition rather than std::barrier: libstdc++ 12's barrier can
// lose its wake-up where it has no futex to wait on (mingw-w64), and one thread then waits for ever.
class StartGate {
  public:
    explicit StartGate(int parties) : left_(parties) {}
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        if (--left_ == 0)
            all_here_.notify_all();
        else
            all_here_.wait(lock, [&] { return left_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_here_;
    int left_;
};

// Runs one device's whole life; returns an empty text or the first failure.
std::string drive_device(uint32_t device, const mvn_image& search_image, StartGate& start) {
    std::mt19937_64 rng(device + 1);
    start.arrive_and_wait();
    char err[256] = {};
    MineCtx* mine = mine_ctx_create_energy(device, 64, err, sizeof err);
    if (!mine)
        return std::string("energy: ") + err;
    MineCtx* compact = mine_ctx_create_compact(device, 0, err, sizeof err);
    PrimeCtx* search = prime_ctx_create(device, search_image.data, search_image.size, err, sizeof err);
    std::string failure;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok && failure.empty())
            failure = what;
        return ok;
    };
    if (check(compact && search, std::string("creation: ") + err)) {
        std::array<uint8_t, 64> target{};
        target.fill(0xFF);
        mvn_sp sp{};
        SearchParams params{};
        params.tgt32 = 0xFFFFFFFFu;
        params.iterations = 1;
        for (int round = 0; round < 20 && failure.empty(); ++round) {
            auto hdr = random_bytes<32>(rng);
            auto nhi = random_bytes<32>(rng);
            int rc = mvn_set_job(mine, hdr.data(), nhi.data(), hdr.data(), target.data());
            check(rc == 0, mine_ctx_error(mine));
            std::array<uint64_t, 12> mid{};
            check(mvn_get_mid(mine, mid.data()) == 0 && mid == host_midstate(hdr.data(), nhi.data()),
                  "midstate round " + std::to_string(round));
            const uint32_t buf = round & 1;
            rc = mvn_mine_launch(mine, &sp, 0, 2, 32, 1, buf);
            check(rc == 0, mine_ctx_error(mine));
            rc = mvn_prime_launch(search, &params, 1, 10 + round, 1, buf);
            check(rc == 0, prime_ctx_error(search));
            uint64_t cands[64];
            uint32_t raw = 0;
            uint64_t covered = 0;
            check(mvn_mine_collect(mine, buf, cands, &raw, &covered) == 0 && raw == 64 && covered == 64,
                  "mine collect round " + std::to_string(round));
            uint64_t hits[15];
            check(mvn_prime_collect(search, buf, hits, &raw, &covered) == 0 && raw == uint32_t(10 + round),
                  "search collect round " + std::to_string(round));
            std::array<uint8_t, 96> pre{};
            std::memcpy(pre.data(), hdr.data(), 32);
            std::array<uint8_t, 64> out{};
            check(mvn_hash_full(compact, pre.data(), out.data(), 1) == 0 && out == poseidon2_hash_96(pre),
                  "full hash round " + std::to_string(round));
        }
    }
    prime_ctx_destroy(search);
    mine_ctx_destroy(compact);
    mine_ctx_destroy(mine);
    return failure;
}

TEST(GpuHostConcurrency, TwoDevicesAtOnce) {
    register_mining_images();
    StartGate start(2);
    std::string failure0, failure1;
    std::thread t0([&] { failure0 = drive_device(0, mvn_image_y7s_89, start); });
    std::thread t1([&] { failure1 = drive_device(1, mvn_image_prime, start); });
    t0.join();
    t1.join();
    EXPECT_EQ(failure0, "");
    EXPECT_EQ(failure1, "");
}

}  // namespace
}  // namespace vt::test
