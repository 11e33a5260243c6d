#include "engine/selftest.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "common/run_state.hpp"
#include "core/poseidon2.hpp"
#include "core/pow.hpp"
#include "engine/gpu_miner.hpp"
#include "engine/selftest_checks.hpp"
#include "gpu_host/gpu_host.h"
#include "platform/clock.hpp"
#include "platform/hex.hpp"

namespace vt {
namespace {

// The energy and compact miners hold a whole production batch of candidates, so no hit is lost.
constexpr uint64_t kCandidateBatchLimit = uint64_t{1} << 24;
constexpr LaunchGeometry kSmallGrid{4, 32, 2};
constexpr LaunchGeometry kWindowGrid{1, 32, 1};
constexpr uint64_t kSmallGridNonces = 256;
constexpr uint32_t kWindows = 8;
constexpr uint64_t kWindowNonces = 32;
constexpr size_t kProductionSamples = 4096;
constexpr size_t kMovedCandidates = 3;
constexpr uint32_t kMinMoved = 6;
constexpr uint32_t kMinWindows = 4;
constexpr uint64_t kSpread = 0x9E3779B1;  // spreads sample positions over the batch
constexpr uint64_t kMaxProductionIndex = uint64_t{1} << 61;
constexpr uint32_t kMovedBaseOffset = 0x60000000;
constexpr uint32_t kWindowTarget = 0x1FFFFFFF;
constexpr uint32_t kMaxReturnedHits = PRIME_MAX_HITS;

using Span32 = std::span<const uint8_t, 32>;

Span32 nonce_high(const TestVector& v) {
    return Span32(v.nonce.data(), 32);
}
Span32 nonce_lanes(const TestVector& v) {
    return Span32(v.nonce.data() + 32, 32);
}

BatchBase lanes_of(const TestVector& v) {
    BatchBase w{};
    std::memcpy(w.data(), v.nonce.data() + 32, sizeof w);  // little-endian host, as the wire
    return w;
}

Target lead_target(std::initializer_list<uint8_t> lead) {
    Target t;
    t.fill(0xFF);
    std::copy(lead.begin(), lead.end(), t.begin());
    return t;
}

Target tgt32_target(uint32_t tgt32) {
    Target t{};
    t[0] = static_cast<uint8_t>(tgt32 >> 24);
    t[1] = static_cast<uint8_t>(tgt32 >> 16);
    t[2] = static_cast<uint8_t>(tgt32 >> 8);
    t[3] = static_cast<uint8_t>(tgt32);
    return t;
}

std::string failed_mark(size_t wrong) {
    return wrong == 0 ? "" : "  <<< FAILED";
}

bool contains(std::span<const uint64_t> list, uint64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Both ascending.
bool is_subset(const std::vector<uint64_t>& part, const std::vector<uint64_t>& whole) {
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

struct Batch {
    CollectedBatch collected;
    std::vector<uint64_t> candidates;  // the returned ones
};

class SelfTest {
  public:
    SelfTest(GpuMiner& miner, std::span<const TestVector> vectors, LaunchGeometry production)
        : miner_(miner),
          vectors_(vectors),
          production_(production),
          batch_(uint64_t{production.blocks} * production.threads * production.iters) {}

    Result<void> host_reference();
    Result<void> gpu_full_hash();
    Result<void> gpu_mining_check();
    Result<uint32_t> mining_kernel(const std::vector<size_t>& order);
    Result<uint32_t> search_kernel(const std::vector<size_t>& order);

  private:
    Result<void> set_job(const TestVector& v, const Target& target) {
        return gpu_set_job(miner_, v.header, nonce_high(v), nonce_lanes(v), target);
    }
    // Host work passed as `meanwhile` runs while the GPU computes the batch.
    Result<Batch> launch(const BatchBase& base, uint64_t nonce_start, const LaunchGeometry& g,
                         const std::function<void()>& meanwhile = {});

    Result<void> mining_vector(size_t vi, uint32_t& checks);
    Result<void> search_vector(size_t vi, uint32_t& checks, uint32_t& moved);

    Result<void> check_index_candidates(size_t vi, const HostHashes& hashes,
                                        std::span<const uint64_t> candidates, const Target& target,
                                        std::string_view label);
    Result<bool> check_batch_index(size_t vi, const HostHashes& hashes, uint64_t index, const Target& target);
    Result<void> confirm_search_hits(size_t vi, const HostHashes& hashes,
                                     std::span<const uint64_t> candidates, uint32_t tgt32);

    GpuMiner& miner_;
    std::span<const TestVector> vectors_;
    LaunchGeometry production_;
    uint64_t batch_;
    HostHashPool pool_;
};

Result<Batch> SelfTest::launch(const BatchBase& base, uint64_t nonce_start, const LaunchGeometry& g,
                               const std::function<void()>& meanwhile) {
    if (Result<void> launched = gpu_launch_lanes(miner_, base, nonce_start, g.blocks, g.threads, g.iters, 0);
        !launched)
        return std::unexpected(std::move(launched.error()));
    if (meanwhile)
        meanwhile();
    Result<CollectedBatch> collected = gpu_collect(miner_, 0);
    if (!collected)
        return std::unexpected(std::move(collected.error()));
    Batch b{std::move(*collected), {}};
    b.candidates.assign(b.collected.candidates.begin(),
                        b.collected.candidates.begin() + b.collected.returned);
    return b;
}

Result<void> SelfTest::host_reference() {
    std::vector<uint8_t> right(vectors_.size());
    // Groups of vectors through the batch hash, the path the later host checks take.
    constexpr size_t kGroup = 16;
    pool_.run((vectors_.size() + kGroup - 1) / kGroup, [&](size_t g) {
        const size_t first = g * kGroup;
        const size_t n = std::min(vectors_.size() - first, kGroup);
        std::array<PreimageBytes, kGroup> preimages;
        std::array<Digest, kGroup> digests;
        for (size_t k = 0; k < n; ++k)
            preimages[k] = make_preimage(vectors_[first + k].header, vectors_[first + k].nonce);
        poseidon2_hash_96_batch(std::span(preimages).first(n), std::span(digests).first(n));
        for (size_t k = 0; k < n; ++k)
            right[first + k] = digests[k] == vectors_[first + k].expected;
    });
    const size_t wrong = static_cast<size_t>(std::count(right.begin(), right.end(), 0));
    log_line(fmt::format("  [1] host {} {}       : {}/{} OK{}", POSEIDON2_MODULE_NAME,
                         POSEIDON2_MODULE_VERSION, vectors_.size() - wrong, vectors_.size(),
                         failed_mark(wrong)));
    if (wrong != 0)
        return fail("selftest 1: {} vector(s) wrong host-side", wrong);
    return {};
}

Result<void> SelfTest::gpu_full_hash() {
    const size_t n = vectors_.size();
    std::vector<uint8_t> input(n * PREIMAGE_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const Preimage p = make_preimage(vectors_[i].header, vectors_[i].nonce);
        std::memcpy(input.data() + i * PREIMAGE_SIZE, p.data(), PREIMAGE_SIZE);
    }
    std::vector<uint8_t> output(n * DIGEST_SIZE);
    const int status = mvn_hash_full(miner_.mining_ctx, input.data(), output.data(), static_cast<int32_t>(n));
    if (Result<void> e = gpu_error(miner_, GpuErrorSource::mining, "mvn_hash_full", status); !e)
        return e;
    size_t wrong = 0;
    std::optional<size_t> first;
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(output.data() + i * DIGEST_SIZE, vectors_[i].expected.data(), DIGEST_SIZE) == 0)
            continue;
        ++wrong;
        if (!first)
            first = i;
    }
    log_line(
        fmt::format("  [2] GPU full hash (5 permutations)   : {}/{} OK{}", n - wrong, n, failed_mark(wrong)));
    if (!first)
        return {};
    log_line(fmt::format("      first mismatch vector {}\n      got {}\n      exp {}", *first,
                         hex_encode(std::span(output.data() + *first * DIGEST_SIZE, DIGEST_SIZE)),
                         hex_encode(vectors_[*first].expected)));
    return fail("selftest 2 : {} hash(s) GPU faux", wrong);
}

Result<void> SelfTest::gpu_mining_check() {
    const size_t n = vectors_.size();
    const Target zero_target{};
    const std::array<uint8_t, 32> zero_base{};
    size_t wrong = 0;
    for (size_t first = 0; first < n;) {
        // One job per run of vectors with the same header and nonce high part.
        size_t end = first + 1;
        while (end < n && vectors_[end].header == vectors_[first].header &&
               std::equal(vectors_[end].nonce.begin(), vectors_[end].nonce.begin() + 32,
                          vectors_[first].nonce.begin()))
            ++end;
        const TestVector& lead = vectors_[first];
        if (Result<void> set = gpu_set_job(miner_, lead.header, nonce_high(lead), zero_base, zero_target);
            !set)
            return set;
        const size_t count = end - first;
        std::vector<uint8_t> low(count * 32);
        for (size_t i = 0; i < count; ++i)
            std::memcpy(low.data() + 32 * i, vectors_[first + i].nonce.data() + 32, 32);
        std::vector<uint8_t> h1(count * 32);
        const int status =
            mvn_mine_check(miner_.mining_ctx, low.data(), h1.data(), static_cast<int32_t>(count));
        if (Result<void> e = gpu_error(miner_, GpuErrorSource::mining, "mvn_mine_check", status); !e)
            return e;
        for (size_t i = 0; i < count; ++i)
            if (std::memcmp(h1.data() + 32 * i, vectors_[first + i].expected.data(), 32) != 0)
                ++wrong;
        first = end;
    }
    log_line(
        fmt::format("  [3] GPU mining path (midstate+P3+P4): {}/{} OK{}", n - wrong, n, failed_mark(wrong)));
    if (wrong != 0)
        return fail("selftest 3 : {} h1 faux", wrong);
    return {};
}

Result<void> SelfTest::check_index_candidates(size_t vi, const HostHashes& hashes,
                                              std::span<const uint64_t> candidates, const Target& target,
                                              std::string_view label) {
    if (!contains(candidates, 0))
        return fail("vector {} ({}): index {} NOT reported (candidates: {})", vi, label, 0,
                    index_list(candidates));
    const TestVector& v = vectors_[vi];
    for (const uint64_t c : candidates) {
        const std::optional<NonceHash>& h = hashes.at(c);
        if (!h)
            continue;
        if (!digest_below(h->digest, target))
            return fail("vector {} ({}): candidate {} reported but host hash ≥ target", vi, label, c);
        if (c == 0 && (h->nonce != v.nonce || h->digest != v.expected))
            return fail("vector {} ({}) : rebuilt nonce != vector\n  got {}\n  exp {}", vi, label,
                        hex_encode(h->nonce), hex_encode(v.nonce));
    }
    return {};
}

Result<bool> SelfTest::check_batch_index(size_t vi, const HostHashes& hashes, uint64_t index,
                                         const Target& target) {
    const std::optional<NonceHash>* h = index < kMaxProductionIndex ? &hashes.at(index) : nullptr;
    if (h == nullptr || !h->has_value())
        return fail("vector {} : index {} not representable in a production lot", vi, index);
    return digest_below((*h)->digest, target);
}

Result<void> SelfTest::mining_vector(size_t vi, uint32_t& checks) {
    const TestVector& v = vectors_[vi];
    Target above = v.expected;
    if (!increment_512(above))
        return {};  // nothing lies above an all-0xFF digest
    const BatchBase w = lanes_of(v);
    HostHashes at_w(v, ENERGY_LANE_STEPS, w);

    // The vector's own nonce at index 0, target just above its digest.
    if (Result<void> set = set_job(v, above); !set)
        return set;
    Result<Batch> small = launch(w, 0, kSmallGrid, [&] { at_w.add_range(pool_, 0, kSmallGridNonces); });
    if (!small)
        return std::unexpected(std::move(small.error()));
    at_w.add(pool_, small->candidates);
    if (Result<void> ok =
            check_index_candidates(vi, at_w, small->candidates, above, "petite grille, cible=hash+1");
        !ok)
        return ok;
    if (small->collected.covered != kSmallGridNonces)
        return fail("vector {} : hash counter {} != 256", vi, small->collected.covered);
    ++checks;

    // The production grid on a batch base as the miner builds them, checked at sampled indices.
    const BatchBase lot = batch_base_for(false, vi + 7, nonce_lanes(v));
    const Target lot_target = lead_target({0x00, 0x0F});
    if (Result<void> set = set_job(v, lot_target); !set)
        return set;
    std::vector<uint64_t> samples(kProductionSamples);
    for (size_t g = 0; g < kProductionSamples; ++g)
        samples[g] = g == 0 ? 0 : g == 1 ? batch_ - 1 : (g * kSpread) % batch_;
    HostHashes at_lot(v, ENERGY_LANE_STEPS, lot);
    Result<Batch> prod = launch(lot, 0, production_, [&] { at_lot.add(pool_, samples); });
    if (!prod)
        return std::unexpected(std::move(prod.error()));
    const CollectedBatch& pc = prod->collected;
    if (pc.returned < pc.raw_count)
        return fail("vector {} : {} candidates > cap {}", vi, pc.raw_count, pc.returned);
    if (pc.covered != batch_)
        return fail("vector {} : hash counter {} != {}", vi, pc.covered, batch_);
    std::vector<uint64_t> wanted;
    for (const uint64_t c : prod->candidates)
        if (c < pc.covered && c < kMaxProductionIndex)
            wanted.push_back(c);
    at_lot.add(pool_, wanted);
    for (const uint64_t c : prod->candidates) {
        if (c >= pc.covered)
            return fail("vector {} (production grid): candidate {} reported but host hash ≥ target", vi, c);
        Result<bool> hit = check_batch_index(vi, at_lot, c, lot_target);
        if (!hit)
            return std::unexpected(std::move(hit.error()));
        if (!*hit)
            return fail("vector {} (production grid): candidate {} reported but host hash ≥ target", vi, c);
    }
    std::vector<uint64_t> reported = prod->candidates;
    std::sort(reported.begin(), reported.end());
    for (const uint64_t p : samples) {
        Result<bool> host = check_batch_index(vi, at_lot, p, lot_target);
        if (!host)
            return std::unexpected(std::move(host.error()));
        const bool kernel = std::binary_search(reported.begin(), reported.end(), p);
        if (*host != kernel)
            return fail("vector {} (production grid): index {} host {} / kernel {}", vi, p, *host, kernel);
    }
    ++checks;

    // Every hit of the small grid, and nothing else, under an easy target.
    const Target easy = lead_target({0x1F});
    if (Result<void> set = set_job(v, easy); !set)
        return set;
    Result<Batch> exact = launch(w, 0, kSmallGrid);
    if (!exact)
        return std::unexpected(std::move(exact.error()));
    const std::vector<uint64_t> kernel_set = representable_indices(exact->candidates, ENERGY_LANE_STEPS, w);
    std::vector<uint64_t> host_set;
    for (uint64_t i = 0; i < kSmallGridNonces; ++i)
        if (const auto& h = at_w.at(i); h && digest_below(h->digest, easy))
            host_set.push_back(i);
    if (kernel_set != host_set)
        return fail("vector {} (exact set, 256 indices): kernel {} != host {}", vi, index_list(kernel_set),
                    index_list(host_set));
    ++checks;

    // A digest equal to the target does not meet it.
    if (Result<void> set = set_job(v, v.expected); !set)
        return set;
    Result<Batch> strict = launch(w, 0, kSmallGrid);
    if (!strict)
        return std::unexpected(std::move(strict.error()));
    if (contains(strict->candidates, 0))
        return fail("vector {}: reported with target = hash (comparison must be strict)", vi);
    ++checks;

    // Same upper 256 bits as the digest: the kernel must decide on the lower half.
    Target upper_equal = v.expected;
    bool carried = true;
    for (size_t k = TARGET_SIZE; k-- > TARGET_SIZE / 2 && carried;)
        carried = ++upper_equal[k] == 0;
    if (carried)
        return {};
    if (Result<void> set = set_job(v, upper_equal); !set)
        return set;
    Result<Batch> halves = launch(w, 0, kSmallGrid);
    if (!halves)
        return std::unexpected(std::move(halves.error()));
    at_w.add(pool_, halves->candidates);
    if (Result<void> ok = check_index_candidates(vi, at_w, halves->candidates, upper_equal,
                                                 "top-256-bits equality (P5 path)");
        !ok)
        return ok;
    ++checks;
    return {};
}

Result<uint32_t> SelfTest::mining_kernel(const std::vector<size_t>& order) {
    uint32_t checks = 0;
    for (const size_t vi : order) {
        // A whole set takes minutes on a slow device: a stop request is honoured between vectors.
        if (flag_up(quit_flag))
            return fail("interrupted");
        if (Result<void> ok = mining_vector(vi, checks); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    return checks;
}

Result<void> SelfTest::confirm_search_hits(size_t vi, const HostHashes& hashes,
                                           std::span<const uint64_t> candidates, uint32_t tgt32) {
    for (const uint64_t c : candidates) {
        const std::optional<NonceHash>* h = c < batch_ ? &hashes.at(c) : nullptr;
        if (h == nullptr || !h->has_value() || digest_head((*h)->digest) > tgt32)
            return fail("vector {} (production grid): index {} reported but not confirmed by the host", vi,
                        c);
    }
    return {};
}

Result<void> SelfTest::search_vector(size_t vi, uint32_t& checks, uint32_t& moved) {
    const TestVector& v = vectors_[vi];
    const uint32_t limit = miner_.tgt32_limit;
    const uint32_t tgt = std::min(limit, digest_head(v.expected));
    const BatchBase w = lanes_of(v);
    HostHashes at_w(v, SEARCH_LANE_STEPS, w);

    // The vector's own target on the small grid.
    if (Result<void> set = set_job(v, tgt32_target(tgt)); !set)
        return set;
    Result<Batch> small = launch(w, 0, kSmallGrid, [&] { at_w.add_range(pool_, 0, kSmallGridNonces); });
    if (!small)
        return std::unexpected(std::move(small.error()));
    if (small->collected.covered != kSmallGridNonces)
        return fail("vector {} : hash counter {} != 256", vi, small->collected.covered);
    const std::vector<uint64_t> host_hits = scan_index_range(at_w, tgt, 0, kSmallGridNonces);
    if (const auto& h0 = at_w.at(0); !h0 || h0->nonce != v.nonce || h0->digest != v.expected)
        return fail("vector {} : rebuilt nonce != vector", vi);
    if (host_hits.size() > kMaxReturnedHits) {
        if (small->collected.raw_count <= kMaxReturnedHits && !contains(small->candidates, 0))
            return fail("vector {} : index 0 NOT reported", vi);
    } else if (const std::vector<uint64_t> kernel =
                   representable_indices(small->candidates, SEARCH_LANE_STEPS, w);
               small->collected.raw_count <= kMaxReturnedHits ? kernel != host_hits
                                                              : !is_subset(kernel, host_hits)) {
        // The kernel also counts the hits of unrepresentable indices, whose lanes wrap: when those
        // overflow its list, what it returned can only be checked against the host set, not matched.
        return fail("vector {} (vector target, 256 indices): kernel {} != host {}", vi, index_list(kernel),
                    index_list(host_hits));
    }

    // Exact sets on 32-nonce windows, each launched at its own nonce start.
    const uint32_t window_tgt = std::min(limit, kWindowTarget);
    if (Result<void> set = set_job(v, tgt32_target(window_tgt)); !set)
        return set;
    uint32_t compared = 0;
    for (uint32_t win = 0; win < kWindows; ++win) {
        const uint64_t start = kWindowNonces * win;
        Result<Batch> b = launch(w, start, kWindowGrid);
        if (!b)
            return std::unexpected(std::move(b.error()));
        const std::vector<uint64_t> host = scan_index_range(at_w, window_tgt, start, start + kWindowNonces);
        const std::vector<uint64_t> kernel = representable_indices(b->candidates, SEARCH_LANE_STEPS, w);
        // A list that overflowed (unrepresentable hits count too) is incomplete: not an exact set, and
        // not counted as compared, but whatever it holds must still be a host hit.
        const bool overflowed = host.size() > kMaxReturnedHits || b->collected.raw_count > kMaxReturnedHits;
        if (!overflowed)
            ++compared;
        if (overflowed ? !is_subset(kernel, host) : kernel != host)
            return fail("vector {} (exact set, window {}): kernel {} != host {}", vi, win, index_list(kernel),
                        index_list(host));
    }
    if (compared < kMinWindows)
        return fail("vector {} : only {} exact windows could be compared", vi, compared);

    // One below the digest's head: the comparison is "at most".
    if (tgt != 0) {
        if (Result<void> set = set_job(v, tgt32_target(tgt - 1)); !set)
            return set;
        Result<Batch> below = launch(w, 0, kSmallGrid);
        if (!below)
            return std::unexpected(std::move(below.error()));
        if (contains(below->candidates, 0))
            return fail("vector {}: reported one step below its hash", vi);
        checks += 3;
    } else {
        checks += 2;
    }

    // The production grid on a moved base that keeps every index representable, about four hits.
    BatchBase lot{};
    for (size_t k = 0; k < NONCE_LANES; ++k)
        lot[k] = (w[k] >> 2) + kMovedBaseOffset;
    const auto lot_tgt = static_cast<uint32_t>(std::min<uint64_t>(limit, (uint64_t{1} << 34) / batch_));
    if (Result<void> set = set_job(v, tgt32_target(lot_tgt)); !set)
        return set;
    Result<Batch> prod = launch(lot, 0, production_);
    if (!prod)
        return std::unexpected(std::move(prod.error()));
    if (prod->collected.covered != batch_)
        return fail("vector {} : hash counter {} != {}", vi, prod->collected.covered, batch_);
    HostHashes at_lot(v, SEARCH_LANE_STEPS, lot);
    at_lot.add(pool_, prod->candidates);
    if (Result<void> ok = confirm_search_hits(vi, at_lot, prod->candidates, lot_tgt); !ok)
        return ok;

    // Each of the first hits moved to the batch's ends and to a spread position by shifting the base.
    std::vector<uint64_t> hits = prod->candidates;
    std::sort(hits.begin(), hits.end());
    hits.resize(std::min(hits.size(), kMovedCandidates));
    for (const uint64_t c : hits) {
        for (const uint64_t p : {uint64_t{0}, batch_ - 1, (c * kSpread) % batch_}) {
            const auto d = static_cast<int64_t>(c) - static_cast<int64_t>(p);
            BatchBase shifted{};
            for (size_t k = 0; k < NONCE_LANES; ++k) {
                const int64_t lane = static_cast<int64_t>(lot[k]) + d * SEARCH_LANE_STEPS[k];
                if (lane < 0 || lane > static_cast<int64_t>(UINT32_MAX))
                    return fail("vector {} : shifted lot base not representable", vi);
                shifted[k] = static_cast<uint32_t>(lane);
            }
            Result<Batch> b = launch(shifted, 0, production_);
            if (!b)
                return std::unexpected(std::move(b.error()));
            if (b->collected.covered != batch_)
                return fail("vector {} : hash counter {} != {}", vi, b->collected.covered, batch_);
            HostHashes at_shift(v, SEARCH_LANE_STEPS, shifted);
            at_shift.add(pool_, b->candidates);
            if (Result<void> ok = confirm_search_hits(vi, at_shift, b->candidates, lot_tgt); !ok)
                return ok;
            if (b->collected.raw_count <= kMaxReturnedHits) {
                if (!contains(b->candidates, p))
                    return fail("vector {} (production grid): candidate moved to index {} NOT reported", vi,
                                p);
                ++moved;
            }
        }
    }
    ++checks;
    return {};
}

Result<uint32_t> SelfTest::search_kernel(const std::vector<size_t>& order) {
    uint32_t checks = 0;
    uint32_t moved = 0;
    for (const size_t vi : order) {
        if (flag_up(quit_flag))
            return fail("interrupted");
        if (Result<void> ok = search_vector(vi, checks, moved); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (moved < kMinMoved)
        return fail("production grid: only {} moved candidates checked", moved);
    return checks + moved;
}

}  // namespace

Result<void> run_selftest(uint32_t device, std::span<const TestVector> vectors, uint32_t blocks,
                          uint32_t threads, uint32_t iterations, KernelKind variant) {
    if (vectors.empty())
        return fail("no vector");
    const uint64_t batch = uint64_t{blocks} * threads * iterations;
    const bool search = is_search_variant(variant);
    if (!search && batch > kCandidateBatchLimit)
        return fail("selftest : lot de {} nonces trop grand (> 16 M) pour le buffer de candidats", batch);
    const auto cap = search ? uint32_t{256} : static_cast<uint32_t>(std::max<uint64_t>(batch, 256));
    Result<GpuMiner> miner = gpu_miner_new(static_cast<int32_t>(device), cap, variant);
    if (!miner)
        return std::unexpected(std::move(miner.error()));
    const MonoTime started = mono_now();

    SelfTest test(*miner, vectors, LaunchGeometry{blocks, threads, iterations});
    if (Result<void> ok = test.host_reference(); !ok)
        return ok;
    if (Result<void> ok = test.gpu_full_hash(); !ok)
        return ok;
    if (Result<void> ok = test.gpu_mining_check(); !ok)
        return ok;
    const std::vector<size_t> order = sort_by_expected_hash(vectors);
    Result<uint32_t> checks = search ? test.search_kernel(order) : test.mining_kernel(order);
    if (!checks)
        return std::unexpected(std::move(checks.error()));
    if (search)
        log_line(
            fmt::format("  [4] real mining GPU kernel            : {} checks OK (grids 4×32×2, 1×32×1 and "
                        "{}×{}×{}, all host-rehashed)",
                        *checks, blocks, threads, iterations));
    else
        log_line(
            fmt::format("  [4] real mining GPU kernel            : {} checks OK (grids 4×32×2 and "
                        "{}×{}×{}, all host-rehashed < target)",
                        *checks, blocks, threads, iterations));
    const double seconds = std::chrono::duration<double>(mono_now() - started).count();
    log_line(fmt::format("  selftest OK in {:.2f} s", seconds));
    return {};
}

Result<void> selftest_refusal(Result<void> result, KernelKind variant, uint32_t device) {
    if (result)
        return result;
    return std::unexpected(std::move(result.error())
                               .context(fmt::format("GPU{} [{}]: selftest FAILED — refusing to start", device,
                                                    kernel_name(variant))));
}

}  // namespace vt
