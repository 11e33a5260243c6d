/*
 * Checks the host-side arithmetic that the self-test compares kernel results with. A built-in
 * vector supplies the header and the upper nonce bytes, a lane set and a step table turn an index
 * into a nonce, and the host hash gives its digest. batch_nonce_hash does this for one index and
 * acts as the reference for HostHashes, which must be filled through a HostHashPool before
 * scan_index_range reads it.
 */
#include "engine/selftest_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "core/poseidon2.hpp"

namespace vt {
namespace {

// Index i moves lane k by i times entry k: index 3 adds 12 to lane 0 and takes 51 from lane 1.
constexpr LaneSteps kEnergySteps = {4, -17, 11, -3, -8, 34, -22, 6};
constexpr LaneSteps kSearchSteps = {-4, 17, -11, 3, 4, -17, 11, -3};

// The set is parsed once and kept, so the returned reference stays valid for the whole run; an
// index past the end throws.
const TestVector& builtin(size_t i) {
    static const std::vector<TestVector> all = embedded_vectors().value();
    return all.at(i);
}

BaseLanes lanes_of(const TestVector& v) {
    BaseLanes w{};
    // Lane k sits at nonce byte 32 + 4k. The raw copy keeps those bytes' order, so lane values
    // come out right only on a little-endian host.
    std::memcpy(w.data(), v.nonce.data() + 32, sizeof w);
    return w;
}

TEST(HostHashPool, EveryIndexRunsOnceInEveryRun) {
    for (const unsigned threads : {1u, 3u, 0u}) {
        HostHashPool pool(threads);
        for (size_t count : {0, 1, 8, 9, 1000, 4097}) {
            // Reusing one pool shows work left over from an earlier run, which a fresh pool per
            // round would hide.
            for (int round = 0; round < 20; ++round) {
                std::vector<std::atomic<int>> hits(count);
                pool.run(count, [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
                for (size_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[i].load(), 1)
                        << "threads " << threads << ", count " << count << ", i " << i;
            }
        }
    }
}

TEST(BatchNonceHash, RebuildsTheVectorAtIndexZeroAndRejectsLanesOutOfRange) {
    const TestVector& v = builtin(1);
    const BaseLanes w = lanes_of(v);
    for (const LaneSteps& steps : {kEnergySteps, kSearchSteps}) {
        const std::optional<NonceHash> h = batch_nonce_hash(v, 0, steps, w);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->nonce, v.nonce);
        EXPECT_EQ(h->digest, v.expected);
    }
    // Index 5 moves lane 1 by −85 and lane 0 by +20.
    BaseLanes edge{};
    // Both ends of the range are met exactly at index 5: lane 1 reaches 0 and lane 0 reaches
    // UINT32_MAX. Index 6 would need −17 and 2^32 + 3.
    edge.fill(1u << 31);
    edge[1] = 85;
    edge[0] = UINT32_MAX - 20;
    EXPECT_TRUE(index_representable(5, kEnergySteps, edge));
    EXPECT_FALSE(index_representable(6, kEnergySteps, edge));
    EXPECT_FALSE(batch_nonce_hash(v, 6, kEnergySteps, edge).has_value());
    const std::optional<NonceHash> h5 = batch_nonce_hash(v, 5, kEnergySteps, edge);
    ASSERT_TRUE(h5.has_value());
    EXPECT_EQ(h5->nonce[32 + 4], 0);  // lane 1 is 0, little-endian
    EXPECT_EQ(h5->digest, poseidon2_hash_96(make_preimage(v.header, h5->nonce)));
    // Products must not wrap: in 64 bits, UINT64_MAX times −17 becomes +17, which would pass for a
    // step back by one index and fit every lane.
    for (const uint64_t huge : {uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()})
        EXPECT_FALSE(index_representable(huge, kEnergySteps, edge));

    const uint64_t candidates[] = {9, 6, 5, 0, 200};
    EXPECT_EQ(representable_indices(candidates, kEnergySteps, edge), (std::vector<uint64_t>{0, 5}));
}

// Indices hashed in groups from the vector's midstate, unrepresentable ones among them and a count that
// leaves a partial group: each one holds its own nonce and digest.
TEST(HostHashes, GroupedHashesMatchEachIndexHashedAlone) {
    const TestVector& v = builtin(3);
    BaseLanes edge{};
    edge.fill(1u << 31);
    edge[1] = 17 * 40;  // lane 1 leaves the range after index 40
    HostHashPool pool(3);
    HostHashes hashes(v, kEnergySteps, edge);
    std::vector<uint64_t> indices;
    // Multiples of 3 stay in place and the others are mirrored, so 0 to 36 each occur once but out
    // of order: 0, 35, 34, 3.
    for (uint64_t i = 0; i < 37; ++i)
        indices.push_back(i % 3 == 0 ? i : 36 - i);
    hashes.add(pool, indices);
    // Indices 30 to 36 are added a second time here, which must leave their entries correct.
    hashes.add_range(pool, 30, 50);
    for (uint64_t i = 0; i < 80; ++i) {
        const std::optional<NonceHash>& got = hashes.at(i);
        const std::optional<NonceHash> want = batch_nonce_hash(v, i, kEnergySteps, edge);
        ASSERT_EQ(want.has_value(), i <= 40) << i;
        ASSERT_EQ(got.has_value(), want.has_value()) << i;
        if (want) {
            EXPECT_EQ(got->nonce, want->nonce) << i;
            EXPECT_EQ(got->digest, want->digest) << i;
        }
    }
    HostHashes at_zero(v, kEnergySteps, lanes_of(v));
    at_zero.add_range(pool, 0, 1);
    ASSERT_TRUE(at_zero.at(0).has_value());
    EXPECT_EQ(at_zero.at(0)->digest, v.expected);
}

TEST(ScanIndexRange, HitsAreAtMostTheTarget) {
    const TestVector& v = builtin(2);
    const BaseLanes w = lanes_of(v);
    HostHashPool pool(4);
    HostHashes hashes(v, kSearchSteps, w);
    hashes.add_range(pool, 0, 64);
    const uint32_t head0 = digest_head(v.expected);
    const std::vector<uint64_t> at = scan_index_range(hashes, head0, 0, 64);
    EXPECT_TRUE(std::find(at.begin(), at.end(), 0) != at.end());
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
    for (uint64_t i = 0; i < 64; ++i) {
        const auto& h = hashes.at(i);
        // An index without a representable nonce has no digest and must not be listed, whatever
        // the target.
        const bool hit = h && digest_head(h->digest) <= head0;
        EXPECT_EQ(hit, std::find(at.begin(), at.end(), i) != at.end()) << i;
    }
    // One below its own digest head, index 0 must drop out. With a head of 0 the subtraction would
    // wrap to UINT32_MAX and admit everything.
    if (head0 > 0) {
        const std::vector<uint64_t> below = scan_index_range(hashes, head0 - 1, 0, 64);
        EXPECT_TRUE(std::find(below.begin(), below.end(), 0) == below.end());
    }
    // This target admits every digest head, so only the exclusive end of the range keeps the list
    // empty.
    EXPECT_TRUE(scan_index_range(hashes, UINT32_MAX, 10, 10).empty());
}

TEST(SortByExpectedHash, AscendingAndStable) {
    std::vector<TestVector> vs = {builtin(0), builtin(1), builtin(2), builtin(1)};
    // The result holds positions, not vectors. Positions 1 and 3 carry the same digest, so 1
    // before 3 shows that ties keep their input order.
    const std::vector<size_t> order = sort_by_expected_hash(vs);
    // 7698… < 9dc3… and 6ea9… < 7698…: the published digests of lines 1 to 3.
    EXPECT_EQ(order, (std::vector<size_t>{2, 1, 3, 0}));
}

TEST(IndexList, Brackets) {
    EXPECT_EQ(index_list(std::vector<uint64_t>{}), "[]");
    EXPECT_EQ(index_list(std::vector<uint64_t>{1, 22, 3}), "[1, 22, 3]");
}

}  // namespace
}  // namespace vt
