#include "engine/selftest_checks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "core/poseidon2.hpp"

namespace vt {

// One call of `run`: the work, its size and the next unclaimed index, on the caller's stack.
struct HostHashPool::Job {
    const std::function<void(size_t)>* work = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    unsigned helpers = 0;  // pool threads inside drain, under the pool's lock
};

namespace {
// A hash costs some microseconds: small claims keep the threads even at the end of a run.
constexpr size_t kClaim = 8;
}  // namespace

HostHashPool::HostHashPool(unsigned threads) {
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < threads; ++i)
        threads_.emplace_back([this] { serve(); });
}

HostHashPool::~HostHashPool() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void HostHashPool::drain(Job& job) {
    while (true) {
        const size_t first = job.next.fetch_add(kClaim, std::memory_order_relaxed);
        if (first >= job.count)
            return;
        const size_t end = std::min(job.count, first + kClaim);
        for (size_t i = first; i < end; ++i)
            (*job.work)(i);
    }
}

void HostHashPool::serve() {
    uint64_t seen = 0;
    std::unique_lock l(lock_);
    while (true) {
        wake_.wait(l, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
        if (stopping_)
            return;
        seen = generation_;
        Job& job = *job_;
        ++job.helpers;
        l.unlock();
        drain(job);
        l.lock();
        if (--job.helpers == 0)
            idle_.notify_all();
    }
}

void HostHashPool::run(size_t count, const std::function<void(size_t)>& work) {
    if (threads_.empty() || count <= kClaim) {
        for (size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    Job job;
    job.work = &work;
    job.count = count;
    {
        std::lock_guard g(lock_);
        job_ = &job;
        ++generation_;
    }
    wake_.notify_all();
    drain(job);
    // No thread joins once the job is withdrawn; those inside finish their claims.
    std::unique_lock l(lock_);
    job_ = nullptr;
    idle_.wait(l, [&] { return job.helpers == 0; });
}

bool index_representable(uint64_t index, const LaneSteps& steps, const BaseLanes& base) {
    const auto i = static_cast<__int128>(index);
    for (size_t k = 0; k < NONCE_LANES; ++k) {
        const __int128 lane = static_cast<__int128>(base[k]) + i * steps[k];
        if (lane < 0 || lane > static_cast<__int128>(UINT32_MAX))
            return false;
    }
    return true;
}

namespace {

std::optional<Nonce> batch_nonce(const TestVector& vector, uint64_t index, const LaneSteps& steps,
                                 const BaseLanes& base) {
    if (!index_representable(index, steps, base))
        return std::nullopt;
    const std::array<uint8_t, NONCE_FIXED_SIZE> unused{};
    return nonce_from_counter(std::span<const uint8_t, NONCE_HALF>(vector.nonce.data(), NONCE_HALF), unused,
                              base, steps, index);
}

// Indices hashed together by one call of the batch hash.
constexpr size_t kHashGroup = 16;

}  // namespace

std::optional<NonceHash> batch_nonce_hash(const TestVector& vector, uint64_t index, const LaneSteps& steps,
                                          const BaseLanes& base) {
    const std::optional<Nonce> nonce = batch_nonce(vector, index, steps, base);
    if (!nonce)
        return std::nullopt;
    return NonceHash{*nonce, poseidon2_hash_96(make_preimage(vector.header, *nonce))};
}

std::vector<uint64_t> representable_indices(std::span<const uint64_t> candidates, const LaneSteps& steps,
                                            const BaseLanes& base) {
    std::vector<uint64_t> out;
    for (const uint64_t c : candidates)
        if (index_representable(c, steps, base))
            out.push_back(c);
    std::sort(out.begin(), out.end());
    return out;
}

HostHashes::HostHashes(const TestVector& vector, const LaneSteps& steps, const BaseLanes& base)
    : vector_(&vector), steps_(steps), base_(base) {}

void HostHashes::add(HostHashPool& pool, std::span<const uint64_t> indices) {
    std::vector<uint64_t> missing;
    for (const uint64_t i : indices)
        if (!known_.contains(i))
            missing.push_back(i);
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    std::vector<std::optional<NonceHash>> results(missing.size());
    // Every index continues the same 64 bytes: the groups hash their nonces' low halves from one
    // midstate.
    const Poseidon2Midstate midstate =
        preimage_midstate(vector_->header, std::span(vector_->nonce).first<NONCE_HALF>());
    const size_t groups = (missing.size() + kHashGroup - 1) / kHashGroup;
    pool.run(groups, [&](size_t g) {
        const size_t first = g * kHashGroup;
        const size_t end = std::min(missing.size(), first + kHashGroup);
        std::array<PreimageTail, kHashGroup> tails;
        std::array<size_t, kHashGroup> slots;
        size_t n = 0;
        for (size_t k = first; k < end; ++k) {
            const std::optional<Nonce> nonce = batch_nonce(*vector_, missing[k], steps_, base_);
            if (!nonce)
                continue;
            results[k] = NonceHash{*nonce, {}};
            tails[n] = preimage_tail(*nonce);
            slots[n++] = k;
        }
        std::array<Digest, kHashGroup> digests;
        poseidon2_hash_tail_batch(midstate, std::span(tails).first(n), std::span(digests).first(n));
        for (size_t i = 0; i < n; ++i)
            results[slots[i]]->digest = digests[i];
    });
    for (size_t n = 0; n < missing.size(); ++n)
        known_.emplace(missing[n], std::move(results[n]));
}

void HostHashes::add_range(HostHashPool& pool, uint64_t first, uint64_t count) {
    std::vector<uint64_t> indices(count);
    std::iota(indices.begin(), indices.end(), first);
    add(pool, indices);
}

const std::optional<NonceHash>& HostHashes::at(uint64_t index) const {
    return known_.at(index);
}

uint32_t digest_head(const Digest& digest) {
    return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
           uint32_t{digest[3]};
}

std::vector<uint64_t> scan_index_range(const HostHashes& hashes, uint32_t tgt32, uint64_t a, uint64_t b) {
    std::vector<uint64_t> hits;
    for (uint64_t i = a; i < b; ++i)
        if (const auto& h = hashes.at(i); h && digest_head(h->digest) <= tgt32)
            hits.push_back(i);
    return hits;
}

std::vector<size_t> sort_by_expected_hash(std::span<const TestVector> vectors) {
    std::vector<size_t> order(vectors.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::memcmp(vectors[a].expected.data(), vectors[b].expected.data(), DIGEST_SIZE) < 0;
    });
    return order;
}

std::string index_list(std::span<const uint64_t> indices) {
    return fmt::format("[{}]", fmt::join(indices, ", "));
}

}  // namespace vt
