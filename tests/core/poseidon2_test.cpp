#include "core/poseidon2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "core/goldilocks.hpp"
#include "core/host_cpu.hpp"
#include "core/poseidon2_constants.hpp"
#include "core/poseidon2_lanes.hpp"
#include "platform/hex.hpp"

// Counts heap allocations so that the hash can be shown to make none.
namespace {
std::atomic<uint64_t> g_allocations{0};
}
// All three kept out of line: inlined next to each other, GCC would warn that free releases memory
// from operator new, which here is exactly what happens.
__attribute__((noinline)) void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

// Built with VT_GL_PORTABLE, this program holds the plain C++ forms against the same answers; any
// assembly left in it would test the x86-64 folds twice.
#if defined(VT_GL_PORTABLE)
static_assert(!VT_GL_X86_ASM);
#endif

namespace vt {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t P = GOLDILOCKS_P;

// Plain modular arithmetic on canonical values: slow and obviously right.
uint64_t ref_reduce(u128 x) {
    return static_cast<uint64_t>(x % P);
}
uint64_t ref_add(uint64_t a, uint64_t b) {
    return ref_reduce(static_cast<u128>(a) + b);
}
uint64_t ref_mul(uint64_t a, uint64_t b) {
    return ref_reduce(static_cast<u128>(a) * b);
}
uint64_t ref_pow7(uint64_t x) {
    uint64_t r = 1;
    for (int i = 0; i < 7; ++i)
        r = ref_mul(r, x);
    return r;
}

// The external layer straight from its definition: 2*M4 on the diagonal blocks, M4 elsewhere.
void ref_linear(Poseidon2State& s) {
    static constexpr uint64_t M4[4][4] = {{2, 3, 1, 1}, {1, 2, 3, 1}, {1, 1, 2, 3}, {3, 1, 1, 2}};
    Poseidon2State out{};
    for (int i = 0; i < 12; ++i) {
        uint64_t acc = 0;
        for (int j = 0; j < 12; ++j) {
            const uint64_t coeff = M4[i % 4][j % 4] * (i / 4 == j / 4 ? 2 : 1);
            acc = ref_add(acc, ref_mul(coeff, ref_reduce(s[j])));
        }
        out[i] = acc;
    }
    s = out;
}

void ref_permute(Poseidon2State& s) {
    const auto& t = POSEIDON2_CONSTANTS;
    for (auto& w : s)
        w = ref_reduce(w);
    ref_linear(s);
    auto full = [&](size_t offset) {
        for (int r = 0; r < 4; ++r) {
            for (int i = 0; i < 12; ++i)
                s[i] = ref_pow7(ref_add(s[i], t[offset + 12 * r + i]));
            ref_linear(s);
        }
    };
    full(RC_EXT_INIT_OFFSET);
    for (int r = 0; r < 22; ++r) {
        s[0] = ref_pow7(ref_add(s[0], t[RC_INT_OFFSET + r]));
        uint64_t sum = 0;
        for (uint64_t w : s)
            sum = ref_add(sum, w);
        for (int i = 0; i < 12; ++i)
            s[i] = ref_add(ref_mul(t[DIAG_OFFSET + i], s[i]), sum);
    }
    full(RC_EXT_TERM_OFFSET);
}

Poseidon2State canonical(Poseidon2State s) {
    for (auto& w : s)
        w = ref_reduce(w);
    return s;
}

// Words that sit on the carry and borrow edges of the folds, plus random ones.
std::vector<uint64_t> edge_words() {
    std::vector<uint64_t> w = {0,
                               1,
                               GOLDILOCKS_EPS - 1,
                               GOLDILOCKS_EPS,
                               GOLDILOCKS_EPS + 1,
                               0xFFFFFFFFULL << 32,
                               P - 1,
                               P,
                               P + 1,
                               ~0ULL - GOLDILOCKS_EPS,
                               ~0ULL - 1,
                               ~0ULL,
                               1ULL << 63,
                               (1ULL << 63) - 1};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 40; ++i)
        w.push_back(rng());
    return w;
}

Poseidon2State random_state(std::mt19937_64& rng, bool partly_reduced) {
    Poseidon2State s;
    for (auto& w : s) {
        w = rng();
        if (partly_reduced && (rng() & 3) == 0)
            w = ~0ULL - (rng() & 0xFFFFFFFF);  // above p: stands for a small residue
    }
    return s;
}

Digest hash_hex(const std::string& preimage_hex) {
    auto bytes = hex_decode(preimage_hex);
    EXPECT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 96u);
    return poseidon2_hash_96(std::span<const uint8_t, 96>(bytes->data(), 96));
}

TEST(Poseidon2, KnownAnswers) {
    const std::string header = "ad763674ec79cfea8b8e1503fd9e1fffb8754f196def1adebde4133f2d7d37f5";
    const std::string high = "5aeced52f609b3205ec2b9acbbd20d75b9ec5fd926121026a679afc6e3c81745";
    struct Case {
        const char* low;
        const char* digest;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000d8f30b16630d2b730000000000000000",
         "9dc3c76301db19074880cf57a9b0fea367de226a8b6a740ce1a0a228c8bdaa9a"
         "765a7068a32e199bdc688cfbb95a28f33abdaad8664afd51706ad3bf333aa791"},
        {"000000000000000000000000000000007110b72632258de52545f4914f6cdd1c",
         "76981f1508480d8b09b3999b492a8a67067318c0f51829551513389729db5093"
         "415d765f55350df26fd77aab5e053822f53a6962486630bec534b4aab122646a"},
        {"00000000000000000000000000000000543b14bc79e21fbe4a8be9229ed9ba38",
         "6ea9cf3f77a95c920c2a324eb5596222c5ff1cf76999b42e4aa9f186d71a06cf"
         "9e34edebee663488dc3e49f9f8dad1cb1fc1424017f138cd1ecb4ffa1b135542"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_encode(hash_hex(header + high + c.low)), c.digest) << c.low;
}

// The sponge by hand, on the reference permutation: four absorbed blocks (the last one the padding
// block 1, 1, 0...), then two squeezes around one more permutation.
Digest ref_hash(const std::array<uint8_t, 96>& in) {
    Poseidon2State s{};
    auto absorb = [&](const uint64_t* block) {
        for (int k = 0; k < 8; ++k)
            s[k] = ref_add(s[k], block[k]);
        ref_permute(s);
    };
    for (int b = 0; b < 3; ++b) {
        uint64_t block[8];
        for (int k = 0; k < 8; ++k) {
            const uint8_t* p = in.data() + 32 * b + 4 * k;
            block[k] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint64_t>(p[3]) << 24;
        }
        absorb(block);
    }
    const uint64_t pad[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    absorb(pad);
    Digest d{};
    auto put = [&](int offset) {
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 8; ++b)
                d[offset + 8 * i + b] = static_cast<uint8_t>(s[i] >> (8 * b));
    };
    put(0);
    ref_permute(s);
    put(32);
    return d;
}

TEST(Poseidon2, HashMatchesReferenceAndDigestGroupsAreCanonical) {
    std::mt19937_64 rng(11);
    for (int n = 0; n < 64; ++n) {
        std::array<uint8_t, 96> in;
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        if (n % 4 == 0)
            in.fill(0xFF);  // the largest input elements
        const Digest d = poseidon2_hash_96(in);
        ASSERT_EQ(d, ref_hash(in));
        for (int g = 0; g < 8; ++g) {
            uint64_t w = 0;
            for (int b = 0; b < 8; ++b)
                w |= static_cast<uint64_t>(d[8 * g + b]) << (8 * b);
            EXPECT_LT(w, P);
        }
    }
}

// The published answers as whole preimages, then random ones, then preimages of the largest input
// elements; consecutive groups of four share their first 64 bytes, as a job's candidates do.
std::vector<PreimageBytes> batch_inputs() {
    const std::string header = "ad763674ec79cfea8b8e1503fd9e1fffb8754f196def1adebde4133f2d7d37f5";
    const std::string high = "5aeced52f609b3205ec2b9acbbd20d75b9ec5fd926121026a679afc6e3c81745";
    std::vector<PreimageBytes> out;
    for (const char* low : {"00000000000000000000000000000000d8f30b16630d2b730000000000000000",
                            "000000000000000000000000000000007110b72632258de52545f4914f6cdd1c"}) {
        const auto bytes = hex_decode(header + high + low);
        EXPECT_TRUE(bytes.has_value());
        PreimageBytes p{};
        std::copy(bytes->begin(), bytes->end(), p.begin());
        out.push_back(p);
    }
    std::mt19937_64 rng(17);
    for (int n = 0; n < 22; ++n) {
        PreimageBytes p;
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
        if (n % 4 != 0)
            std::copy_n(out.back().begin(), PREIMAGE_PREFIX_SIZE, p.begin());
        out.push_back(p);
    }
    PreimageBytes ones;
    ones.fill(0xFF);
    out.insert(out.end(), 4, ones);
    return out;
}

std::span<const uint8_t, PREIMAGE_PREFIX_SIZE> prefix_of(const PreimageBytes& p) {
    return std::span<const uint8_t, PREIMAGE_PREFIX_SIZE>(p.data(), PREIMAGE_PREFIX_SIZE);
}
PreimageTail tail_of(const PreimageBytes& p) {
    PreimageTail t;
    std::copy(p.begin() + PREIMAGE_PREFIX_SIZE, p.end(), t.begin());
    return t;
}

TEST(Poseidon2Midstate, HashFromTheMidstateIsTheWholeHash) {
    for (const PreimageBytes& p : batch_inputs())
        ASSERT_EQ(poseidon2_hash_tail(poseidon2_midstate(prefix_of(p)), tail_of(p)), poseidon2_hash_96(p));
    // Words at or above p in a midstate stand for their residues.
    std::mt19937_64 rng(19);
    for (int n = 0; n < 16; ++n) {
        Poseidon2Midstate wide;
        wide.state = random_state(rng, true);
        if (n == 0)
            wide.state.fill(~0ULL);
        Poseidon2Midstate reduced;
        reduced.state = canonical(wide.state);
        const PreimageTail tail = tail_of(batch_inputs()[n]);
        ASSERT_EQ(poseidon2_hash_tail(wide, tail), poseidon2_hash_tail(reduced, tail)) << n;
    }
}

using poseidon2_lanes::LanePath;
using poseidon2_lanes::LaneWords;

// Each lane path on the machines that can run it; the others are skipped with the reason.
class Poseidon2Lanes : public testing::TestWithParam<const LanePath*> {
  protected:
    void SetUp() override {
        const HostCpu cpu = decode_host_cpu(read_cpuid_bits());
        const LanePath& path = *GetParam();
        if (&path == &poseidon2_lanes::AVX2_PATH && !cpu.avx2)
            GTEST_SKIP() << "this machine has no AVX2 with the YMM state saved by the operating system";
        if (&path == &poseidon2_lanes::AVX512_PATH && !cpu.avx512)
            GTEST_SKIP() << "this machine has no AVX-512 F, DQ and VL with the opmask and ZMM state saved "
                            "by the operating system";
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Poseidon2Lanes,
                         testing::Values(&poseidon2_lanes::SCALAR_PATH, &poseidon2_lanes::AVX2_PATH,
                                         &poseidon2_lanes::AVX512_PATH),
                         [](const auto& info) { return std::string(info.param->name); });

// Whole states of one edge word each, states of mixed edge words, then random states, partly reduced
// in every other one: 80 states, a whole number of groups of every width.
std::vector<Poseidon2State> lane_test_states() {
    std::vector<Poseidon2State> states;
    for (const uint64_t w : std::initializer_list<uint64_t>{0, ~0ULL, P, P - 1, P + 1, GOLDILOCKS_EPS,
                                                            1ULL << 63, ~0ULL - GOLDILOCKS_EPS}) {
        Poseidon2State s;
        s.fill(w);
        states.push_back(s);
    }
    std::mt19937_64 rng(23);
    const auto edges = edge_words();
    while (states.size() < 32) {
        Poseidon2State s;
        for (auto& w : s)
            w = edges[rng() % 14];  // the edge words proper, not the random ones that follow
        states.push_back(s);
    }
    while (states.size() < 80)
        states.push_back(random_state(rng, states.size() % 2 == 1));
    return states;
}

// Every state in every lane position of each width against the single permutation: the groups are
// taken from the list rotated by one state per pass.
template <size_t L>
void check_permutation(std::string_view name, poseidon2_lanes::Permute<L> permute) {
    if (permute == nullptr)
        return;
    const std::vector<Poseidon2State> states = lane_test_states();
    for (size_t shift = 0; shift < L; ++shift)
        for (size_t first = 0; first + L <= states.size(); first += L) {
            LaneWords<L> st;
            for (size_t lane = 0; lane < L; ++lane)
                st.set_lane(lane, states[(first + lane + shift) % states.size()]);
            permute(st);
            for (size_t lane = 0; lane < L; ++lane) {
                Poseidon2State expected = states[(first + lane + shift) % states.size()];
                poseidon2_permute(expected);
                ASSERT_EQ(canonical(st.lane(lane)), canonical(expected))
                    << name << " x" << L << ", state " << (first + lane + shift) % states.size();
            }
        }
}

TEST_P(Poseidon2Lanes, PermutationsMatchTheSingleOne) {
    const LanePath& path = *GetParam();
    check_permutation<4>(path.name, path.x4);
    check_permutation<8>(path.name, path.x8);
    check_permutation<16>(path.name, path.x16);
}

// Whole preimages, then tails from the midstate of groups that share their prefix; lanes past the
// inputs repeat the last one, as the batch calls fill a group.
template <size_t L>
void check_hashes(std::string_view name, poseidon2_lanes::Permute<L> permute) {
    if (permute == nullptr)
        return;
    const std::vector<PreimageBytes> in = batch_inputs();
    for (size_t first = 0; first < in.size(); first += L) {
        std::array<Digest, L> got{};
        std::array<const PreimageBytes*, L> whole;
        std::array<PreimageTail, L> tails;
        std::array<const PreimageTail*, L> tail_ptrs;
        std::array<Digest*, L> out;
        const Poseidon2Midstate midstate = poseidon2_midstate(prefix_of(in[first]));
        bool same_prefix = true;
        for (size_t lane = 0; lane < L; ++lane) {
            const size_t k = std::min(first + lane, in.size() - 1);
            whole[lane] = &in[k];
            tails[lane] = tail_of(in[k]);
            tail_ptrs[lane] = &tails[lane];
            out[lane] = &got[lane];
            same_prefix = same_prefix && std::equal(in[first].begin(),
                                                    in[first].begin() + PREIMAGE_PREFIX_SIZE, in[k].begin());
        }
        poseidon2_lanes::hash_96_lanes<L>(permute, whole, out);
        for (size_t lane = 0; lane < L; ++lane)
            ASSERT_EQ(got[lane], poseidon2_hash_96(*whole[lane])) << name << " x" << L << " " << first + lane;
        if (!same_prefix)
            continue;
        got = {};
        poseidon2_lanes::hash_tail_lanes<L>(permute, midstate, tail_ptrs, out);
        for (size_t lane = 0; lane < L; ++lane)
            ASSERT_EQ(got[lane], poseidon2_hash_96(*whole[lane])) << name << " x" << L << " " << first + lane;
    }
}

TEST_P(Poseidon2Lanes, HashesAtOnceMatchTheSingleHash) {
    const LanePath& path = *GetParam();
    check_hashes<4>(path.name, path.x4);
    check_hashes<8>(path.name, path.x8);
    check_hashes<16>(path.name, path.x16);
}

// The AVX-512 folds on the words where they borrow and carry, which permutations of random states
// almost never reach: every pair of edge words multiplied, and layers of edge-word states.
TEST(Poseidon2Avx512, ProductsAndLayerMatchPlainModularArithmeticOnEdgeWords) {
    if (!decode_host_cpu(read_cpuid_bits()).avx512)
        GTEST_SKIP() << "this machine has no AVX-512 F, DQ and VL with the opmask and ZMM state saved by the "
                        "operating system";
    const auto words = edge_words();
    for (const uint64_t a : words)
        for (size_t first = 0; first < words.size(); first += 8) {
            uint64_t as[8], bs[8], product[8], square[8];
            for (size_t lane = 0; lane < 8; ++lane) {
                as[lane] = a;
                bs[lane] = words[(first + lane) % words.size()];
            }
            poseidon2_lanes::products_x8_avx512(as, bs, product, square);
            for (size_t lane = 0; lane < 8; ++lane) {
                ASSERT_EQ(ref_reduce(product[lane]), ref_mul(ref_reduce(a), ref_reduce(bs[lane])))
                    << a << " * " << bs[lane];
                ASSERT_EQ(ref_reduce(square[lane]), ref_mul(ref_reduce(a), ref_reduce(a))) << a << "^2";
            }
        }
    std::mt19937_64 rng(31);
    for (int round = 0; round < 8; ++round) {
        LaneWords<8> st;
        for (size_t lane = 0; lane < 8; ++lane)
            for (size_t i = 0; i < POSEIDON2_WIDTH; ++i)
                st.w[i][lane] = round == 0 ? words[lane] : words[rng() % 14];
        const LaneWords<8> in = st;
        poseidon2_lanes::external_layer_x8_avx512(st);
        for (size_t lane = 0; lane < 8; ++lane) {
            Poseidon2State expected = in.lane(lane);
            ref_linear(expected);
            ASSERT_EQ(canonical(st.lane(lane)), expected) << round << " " << lane;
        }
    }
}

// Every count up to two of the widest groups and more, so that each mix of group widths and single
// hashes comes out in place.
TEST_P(Poseidon2Lanes, BatchCallsMatchTheSingleHashForEveryCount) {
    const LanePath& path = *GetParam();
    std::vector<PreimageBytes> in = batch_inputs();
    std::mt19937_64 rng(29);
    while (in.size() < 40) {
        PreimageBytes p;
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
        in.push_back(p);
    }
    for (PreimageBytes& p : in)
        std::copy_n(in[0].begin(), PREIMAGE_PREFIX_SIZE, p.begin());
    std::vector<PreimageTail> tails;
    std::vector<Digest> expected;
    for (const PreimageBytes& p : in) {
        tails.push_back(tail_of(p));
        expected.push_back(poseidon2_hash_96(p));
    }
    const Poseidon2Midstate midstate = poseidon2_midstate(prefix_of(in[0]));
    for (size_t count = 0; count <= in.size(); ++count) {
        std::vector<Digest> whole(count), from_tails(count);
        poseidon2_lanes::hash_96_batch(path, std::span(in).first(count), whole);
        poseidon2_lanes::hash_tail_batch(path, midstate, std::span(tails).first(count), from_tails);
        const std::vector<Digest> want(expected.begin(), expected.begin() + count);
        ASSERT_EQ(whole, want) << count;
        ASSERT_EQ(from_tails, want) << count;
    }
    // The calls of the program, on this machine's path.
    std::vector<Digest> whole(in.size()), from_tails(in.size());
    poseidon2_hash_96_batch(in, whole);
    poseidon2_hash_tail_batch(midstate, tails, from_tails);
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(from_tails, expected);
}

// Fewer digests than inputs (or more) is a caller's fault; hashing the smaller count would leave
// digests that look computed.
TEST(Poseidon2BatchDeathTest, SpansOfDifferentSizesEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::array<PreimageBytes, 3> in{};
    std::array<PreimageTail, 3> tails{};
    std::array<Digest, 2> out{};
    EXPECT_DEATH(poseidon2_hash_96_batch(in, out), "3 inputs but 2 digests");
    EXPECT_DEATH(
        poseidon2_hash_tail_batch(poseidon2_midstate(prefix_of(in[0])), std::span(tails).first(1), out),
        "1 inputs but 2 digests");
}

// CPUID words of real processors (leaf 1 EAX), with the feature bits and the register state saved
// by the operating system varied one at a time.
TEST(Poseidon2Path, ChosenFromWhatTheProcessorReports) {
    constexpr uint32_t kOsxsaveAvx = 1u << 27 | 1u << 28;
    constexpr uint32_t kAvx2 = 1u << 5;
    constexpr uint32_t kAvx512 = kAvx2 | 1u << 16 | 1u << 17 | 1u << 31;  // F, DQ, VL
    constexpr uint64_t kYmm = 0x7, kZmm = 0xE7;
    struct Case {
        const char* what;
        const char* vendor;
        uint32_t eax;
        uint32_t ecx;
        uint32_t ebx7;
        uint64_t xcr0;
        uint32_t family, model;
        const char* path;
    };
    const Case cases[] = {
        {"Zen", "AuthenticAMD", 0x00800F11, kOsxsaveAvx, kAvx2, kYmm, 0x17, 0x01, "scalar"},
        {"Zen+", "AuthenticAMD", 0x00800F82, kOsxsaveAvx, kAvx2, kYmm, 0x17, 0x08, "scalar"},
        {"Zen, mobile", "AuthenticAMD", 0x00820F01, kOsxsaveAvx, kAvx2, kYmm, 0x17, 0x20, "scalar"},
        {"Excavator", "AuthenticAMD", 0x00660F01, kOsxsaveAvx, kAvx2, kYmm, 0x15, 0x60, "scalar"},
        {"Zen 2", "AuthenticAMD", 0x00830F10, kOsxsaveAvx, kAvx2, kYmm, 0x17, 0x31, "avx2"},
        {"Zen 3", "AuthenticAMD", 0x00A20F10, kOsxsaveAvx, kAvx2, kYmm, 0x19, 0x21, "avx2"},
        {"Zen 5", "AuthenticAMD", 0x00B00F20, kOsxsaveAvx, kAvx512, kZmm, 0x1A, 0x02, "avx512"},
        {"Zen 5, ZMM state not saved", "AuthenticAMD", 0x00B00F20, kOsxsaveAvx, kAvx512, kYmm, 0x1A, 0x02,
         "avx2"},
        {"Zen 5, opmask and ZMM_Hi256 only", "AuthenticAMD", 0x00B00F20, kOsxsaveAvx, kAvx512, 0x67, 0x1A,
         0x02, "avx2"},
        {"Haswell", "GenuineIntel", 0x000306C3, kOsxsaveAvx, kAvx2, kYmm, 0x06, 0x3C, "avx2"},
        {"Skylake-SP", "GenuineIntel", 0x00050654, kOsxsaveAvx, kAvx512, kZmm, 0x06, 0x55, "avx512"},
        {"Skylake-SP without VL", "GenuineIntel", 0x00050654, kOsxsaveAvx, kAvx512 & ~(1u << 31), kZmm, 0x06,
         0x55, "avx2"},
        {"Skylake-SP without DQ", "GenuineIntel", 0x00050654, kOsxsaveAvx, kAvx512 & ~(1u << 17), kZmm, 0x06,
         0x55, "avx2"},
        {"no OSXSAVE", "GenuineIntel", 0x000306C3, 1u << 28, kAvx2, kYmm, 0x06, 0x3C, "scalar"},
        {"AVX2 but YMM state not saved", "GenuineIntel", 0x000306C3, kOsxsaveAvx, kAvx2, 0x3, 0x06, 0x3C,
         "scalar"},
        {"other vendor", "HygonGenuine", 0x00900F01, kOsxsaveAvx, kAvx2, kYmm, 0x18, 0x00, "avx2"},
    };
    for (const Case& c : cases) {
        CpuidBits bits;
        std::copy_n(c.vendor, 12, bits.vendor.begin());
        bits.max_leaf = 0xD;
        bits.leaf1_eax = c.eax;
        bits.leaf1_ecx = c.ecx;
        bits.leaf7_ebx = c.ebx7;
        bits.xcr0 = c.xcr0;
        const HostCpu cpu = decode_host_cpu(bits);
        EXPECT_EQ(cpu.family, c.family) << c.what;
        EXPECT_EQ(cpu.model, c.model) << c.what;
        EXPECT_EQ(poseidon2_lanes::path_for(cpu).name, c.path) << c.what;
        // A processor without leaf 7 has neither AVX2 nor AVX-512.
        bits.max_leaf = 6;
        EXPECT_EQ(poseidon2_lanes::path_for(decode_host_cpu(bits)).name, "scalar") << c.what;
    }
    // This machine takes the path of its own bits, which holds in every process.
    EXPECT_EQ(&poseidon2_lanes::batch_path(), &poseidon2_lanes::path_for(decode_host_cpu(read_cpuid_bits())));
    EXPECT_EQ(poseidon2_batch_path_name(), poseidon2_lanes::batch_path().name);
}

// Eight lanes that get one word wrong, in one lane only.
void wrong_in_lane_5(LaneWords<8>& st) {
    for (size_t lane = 0; lane < 8; ++lane) {
        Poseidon2State s = st.lane(lane);
        poseidon2_permute(s);
        st.set_lane(lane, s);
    }
    st.w[3][5] ^= 1;
}

TEST(Poseidon2Path, APathThatDisagreesWithTheScalarCodeFallsBackWithOneWarning) {
    std::vector<std::string> lines;
    console_testing::set_sink([&](std::string_view text) { lines.emplace_back(text); });
    EXPECT_EQ(&poseidon2_lanes::verified(poseidon2_lanes::SCALAR_PATH), &poseidon2_lanes::SCALAR_PATH);
    const LanePath& good = poseidon2_lanes::batch_path();
    EXPECT_EQ(&poseidon2_lanes::verified(good), &good);
    EXPECT_TRUE(lines.empty());

    // Right on four lanes, wrong on eight; then wrong on four.
    const LanePath broken{"broken", poseidon2_lanes::permute_x4_scalar, wrong_in_lane_5};
    EXPECT_FALSE(poseidon2_lanes::agrees_with_scalar(broken));
    EXPECT_EQ(&poseidon2_lanes::verified(broken), &poseidon2_lanes::SCALAR_PATH);
    const LanePath broken_x4{"broken", [](LaneWords<4>& st) {
                                 poseidon2_lanes::permute_x4_scalar(st);
                                 st.w[11][0] += 1;
                             }};
    EXPECT_FALSE(poseidon2_lanes::agrees_with_scalar(broken_x4));
    EXPECT_EQ(&poseidon2_lanes::verified(broken_x4), &poseidon2_lanes::SCALAR_PATH);
    console_testing::set_sink({});
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("the broken lanes disagree with the scalar code"), std::string::npos) << line;
}

TEST(Poseidon2, HashAllocatesNothing) {
    std::array<uint8_t, 96> in{};
    const uint64_t before = g_allocations.load();
    Digest d = poseidon2_hash_96(in);
    const Poseidon2Midstate m = poseidon2_midstate(prefix_of(in));
    std::array<PreimageTail, 5> tails{};
    std::array<Digest, 5> digests{};
    poseidon2_hash_tail_batch(m, tails, digests);
    std::array<PreimageBytes, 5> whole{};
    poseidon2_hash_96_batch(whole, digests);
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_NE(d, Digest{});
    EXPECT_EQ(digests[4], d);
}

TEST(Goldilocks, FoldsAgreeWithPlainModularArithmetic) {
    const auto words = edge_words();
    for (uint64_t a : words) {
        for (uint64_t b : words) {
            ASSERT_EQ(ref_reduce(gl_add(a, b)), ref_add(ref_reduce(a), ref_reduce(b))) << a << " + " << b;
            ASSERT_EQ(ref_reduce(gl_mul(a, b)), ref_mul(ref_reduce(a), ref_reduce(b))) << a << " * " << b;
            const uint64_t ca = ref_reduce(a), cb = ref_reduce(b);
            ASSERT_EQ(gl_add_canonical(ca, cb), ref_add(ca, cb)) << ca << " + " << cb;
        }
        ASSERT_EQ(gl_canonical(a), ref_reduce(a));
    }
}

// 128-bit values on the edges of the reduction: lo below hh (the rare borrow), the carry of the last
// addition, the largest halves, and the largest sums c * x + lo + 2^64 hi that gl_mul_add accepts.
struct Wide128 {
    uint64_t lo, hi;
};
constexpr Wide128 REDUCE_CASES[] = {
    {0, 0},
    {0, ~0ULL},
    {~0ULL, ~0ULL},
    {0, 1ULL << 32},
    {1, 0xFFFFFFFF00000000ULL},
    {0xFFFFFFFEULL, 0xFFFFFFFF00000000ULL},
    {0xFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL},
    {~0ULL, 0xFFFFFFFFULL},
    {0xFFFFFFFF00000000ULL, 0xFFFFFFFFULL},
    {P, P},
    {P - 1, 0x00000001FFFFFFFFULL},
    {0x8000000000000000ULL, 0x7FFFFFFF80000000ULL},
};
// gl_mul_add operands: c canonical, hi below 2^32.
struct MulAdd {
    uint64_t c, x, lo, hi;
};
constexpr MulAdd MUL_ADD_CASES[] = {
    {P - 1, ~0ULL, ~0ULL, 0xFFFFFFFFULL},
    {P - 1, P - 1, 0, 0},
    {0xc3b6c08e23ba9300ULL, ~0ULL, ~0ULL, 11},
    {1, 0xFFFFFFFF00000000ULL, 0, 1},
    {0, ~0ULL, ~0ULL, 28},
    {0xFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0x12345, 0},
};
constexpr uint64_t FOLD_HIGHS[] = {0, 1, 27, 0xFFFFFFFFULL};

// The same operations under constant evaluation, which takes the portable forms.
constexpr auto PORTABLE_REDUCE = [] {
    std::array<uint64_t, std::size(REDUCE_CASES)> r{};
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = gl_reduce128(REDUCE_CASES[i].lo, REDUCE_CASES[i].hi);
    return r;
}();
constexpr auto PORTABLE_MUL_ADD = [] {
    std::array<uint64_t, std::size(MUL_ADD_CASES)> r{};
    for (size_t i = 0; i < r.size(); ++i) {
        const auto& m = MUL_ADD_CASES[i];
        r[i] = gl_mul_add(m.c, m.x, m.lo, m.hi);
    }
    return r;
}();
constexpr auto PORTABLE_FOLD = [] {
    std::array<uint64_t, std::size(FOLD_HIGHS)> r{};
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = gl_reduce_small(~0ULL - i, FOLD_HIGHS[i]);
    return r;
}();
constexpr uint64_t PORTABLE_WORDS[] = {~0ULL, P, 0xFFFFFFFF00000000ULL, 1ULL << 63, 3};
constexpr auto PORTABLE_WORD_OPS = [] {
    std::array<uint64_t, 4 * std::size(PORTABLE_WORDS)> r{};
    size_t k = 0;
    for (uint64_t a : PORTABLE_WORDS) {
        r[k++] = gl_add(a, ~0ULL);
        r[k++] = gl_mul(a, 0xFFFFFFFF00000000ULL);
        r[k++] = gl_mul(a, a);
        r[k++] = gl_sbox(a);
    }
    return r;
}();

// The assembly folds give the same words as the portable forms, and the right residues.
TEST(Goldilocks, AssemblyAndPortableFormsAgreeOnEdges) {
    for (size_t i = 0; i < std::size(REDUCE_CASES); ++i) {
        const auto [lo, hi] = REDUCE_CASES[i];
        const uint64_t got = gl_reduce128(lo, hi);
        EXPECT_EQ(got, PORTABLE_REDUCE[i]) << i;
        EXPECT_EQ(ref_reduce(got), ref_reduce(static_cast<u128>(hi) << 64 | lo)) << i;
    }
    for (size_t i = 0; i < std::size(MUL_ADD_CASES); ++i) {
        const auto& m = MUL_ADD_CASES[i];
        const uint64_t got = gl_mul_add(m.c, m.x, m.lo, m.hi);
        EXPECT_EQ(got, PORTABLE_MUL_ADD[i]) << i;
        const u128 exact = static_cast<u128>(m.c) * m.x + (static_cast<u128>(m.hi) << 64 | m.lo);
        EXPECT_EQ(ref_reduce(got), ref_reduce(exact)) << i;
    }
    for (size_t i = 0; i < std::size(FOLD_HIGHS); ++i) {
        const uint64_t got = gl_reduce_small(~0ULL - i, FOLD_HIGHS[i]);
        EXPECT_EQ(got, PORTABLE_FOLD[i]) << i;
        EXPECT_EQ(ref_reduce(got), ref_reduce(static_cast<u128>(FOLD_HIGHS[i]) << 64 | (~0ULL - i))) << i;
    }
    size_t k = 0;
    for (uint64_t a : PORTABLE_WORDS) {
        EXPECT_EQ(gl_add(a, ~0ULL), PORTABLE_WORD_OPS[k++]) << a;
        EXPECT_EQ(gl_mul(a, 0xFFFFFFFF00000000ULL), PORTABLE_WORD_OPS[k++]) << a;
        EXPECT_EQ(gl_mul(a, a), PORTABLE_WORD_OPS[k++]) << a;
        EXPECT_EQ(gl_sbox(a), PORTABLE_WORD_OPS[k++]) << a;
    }
    // Random products whose low word is below hh take the borrow path of the reduction.
    std::mt19937_64 rng(13);
    for (int n = 0; n < 2000; ++n) {
        const uint64_t a = rng() << 32, b = rng() << (n % 33);
        ASSERT_EQ(ref_reduce(gl_mul(a, b)), ref_mul(ref_reduce(a), ref_reduce(b))) << a << " * " << b;
        ASSERT_EQ(ref_reduce(gl_sbox(a)), ref_pow7(ref_reduce(a))) << a;
    }
}

TEST(Poseidon2, PermutationAndRoundsMatchReference) {
    std::mt19937_64 rng(3);
    for (int n = 0; n < 32; ++n) {
        Poseidon2State s = random_state(rng, n % 2 == 1);
        if (n == 0)
            s.fill(~0ULL);
        Poseidon2State ref = s;
        poseidon2_permute(s);
        ref_permute(ref);
        ASSERT_EQ(canonical(s), ref);

        Poseidon2State round = random_state(rng, true);
        if (n == 0)
            round.fill(~0ULL);  // the most carries in every sum
        Poseidon2State round_ref = canonical(round);
        full_round(round, poseidon2_rc_ext_term().subspan<12, 12>());
        for (int i = 0; i < 12; ++i)
            round_ref[i] = ref_pow7(ref_add(round_ref[i], POSEIDON2_CONSTANTS[RC_EXT_TERM_OFFSET + 12 + i]));
        ref_linear(round_ref);
        ASSERT_EQ(canonical(round), round_ref);
    }
}

TEST(Poseidon2, SpongeAbsorbAddsPermutesAndClears) {
    Poseidon2Sponge sp;
    for (size_t k = 0; k < 8; ++k)
        sp.rate[k] = 100 + k;
    sp.state[3] = 5;
    sp.buffered = 8;
    Poseidon2State expected{};
    for (size_t k = 0; k < 8; ++k)
        expected[k] = 100 + k;
    expected[3] += 5;
    ref_permute(expected);
    sponge_absorb(sp);
    EXPECT_EQ(canonical(sp.state), expected);
    EXPECT_EQ(sp.rate, (std::array<uint64_t, 8>{}));
    EXPECT_EQ(sp.buffered, 0u);
}

TEST(Poseidon2, ExternalLayers) {
    Poseidon2State s = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Poseidon2State expected = {144, 156, 168, 148, 172, 184, 196, 176, 200, 212, 224, 204};
    Poseidon2State lazy = s;
    external_linear_layer(lazy);
    EXPECT_EQ(canonical(lazy), expected);
    midstate_external_layer(s);
    EXPECT_EQ(s, expected);

    Poseidon2State all_p;
    all_p.fill(P);
    midstate_external_layer(all_p);
    EXPECT_EQ(all_p, Poseidon2State{});

    Poseidon2State all_ones;
    all_ones.fill(~0ULL);
    midstate_external_layer(all_ones);
    for (uint64_t w : all_ones)
        EXPECT_EQ(w, 0x1BFFFFFFC8ULL);

    // Both layers agree with the matrix on arbitrary words; the midstate output is always canonical.
    std::mt19937_64 rng(5);
    for (int n = 0; n < 64; ++n) {
        Poseidon2State in = random_state(rng, true);
        if (n == 0)
            in.fill(~0ULL);
        Poseidon2State ref = canonical(in);
        ref_linear(ref);
        Poseidon2State a = in, b = in;
        external_linear_layer(a);
        midstate_external_layer(b);
        ASSERT_EQ(canonical(a), ref);
        ASSERT_EQ(b, ref);
    }
}

TEST(Poseidon2Constants, GroupsAndTable) {
    EXPECT_EQ(poseidon2_rc_ext_init().front(), 0xc002e770975b1607ULL);
    EXPECT_EQ(poseidon2_rc_ext_init().back(), 0xde795c20a2357af7ULL);
    EXPECT_EQ(poseidon2_rc_ext_term().front(), 0x7b72c539e0ea4c6eULL);
    EXPECT_EQ(poseidon2_rc_ext_term().back(), 0xe0a3389266fb6dc9ULL);
    EXPECT_EQ(poseidon2_rc_int().front(), 0x97f7798a784ad863ULL);
    EXPECT_EQ(poseidon2_rc_int().back(), 0x5538cdf4f23445d3ULL);
    EXPECT_EQ(poseidon2_diag().front(), 0xc3b6c08e23ba9300ULL);
    EXPECT_EQ(poseidon2_diag().back(), 0xd27dbb6944917b60ULL);
    for (uint64_t w : POSEIDON2_CONSTANTS)
        EXPECT_LT(w, P);
}

}  // namespace
}  // namespace vt
