// mvn_search of the three search images against a host scan with the host hash.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tests/softgpu/support.hpp"

namespace vt::softgpu_test {
namespace {

// Ordinals of SOFTGPU_DEVICES=86:2,89:2,120:4 (set for this program).
constexpr int DEV_89 = 1, DEV_120 = 2;

struct Image {
    const char* name;
    const mvn_image* image;
    int device;
};

// A failing case names its image rather than dumping the struct's bytes.
void PrintTo(const Image& i, std::ostream* os) {
    *os << i.name;
}

class SearchKernels : public ::testing::TestWithParam<Image> {
  protected:
    struct Hits {
        uint32_t count = 0;
        std::vector<uint32_t> slots;  // the 15 slots
    };

    Hits search(const Job& job, uint32_t start, uint32_t tgt32, unsigned blocks, unsigned threads,
                unsigned iters) {
        CUmodule m = load_module(GetParam().device, *GetParam().image);
        DeviceBuffer hits(64);
        std::vector<uint32_t> fill(16, 0xFFFFFFFFu);
        fill[0] = 0;
        hits.upload(fill.data(), 64);
        SearchBlock sp = search_block(job, start, tgt32, iters);
        CUdeviceptr d_hits = hits.ptr();
        const CUresult r = launch_sync(function(m, "mvn_search"), blocks, threads, {&d_hits, &sp});
        EXPECT_EQ(CUDA_SUCCESS, r) << error_text(r);
        const auto words = hits.read<uint32_t>(16);
        return {words[0], std::vector<uint32_t>(words.begin() + 1, words.end())};
    }

    static std::vector<uint32_t> heads(const Job& job, uint32_t start, uint32_t n) {
        std::vector<uint32_t> h;
        for (uint32_t i = start; i < start + n; ++i)
            h.push_back(digest_head(job.digest(i)));
        return h;
    }
};

TEST_P(SearchKernels, HitsEqualAHostScanIncludingEquality) {
    struct Case {
        uint32_t start;
        unsigned blocks, threads, iters;
        size_t rank;  // tgt32 is the head of this rank: a hit by equality
    };
    for (const Case c : {Case{0, 4, 32, 2, 9}, Case{1000, 1, 16, 3, 4}}) {
        const Job job = make_job(21 + c.start, true);
        const uint32_t n = c.blocks * c.threads * c.iters;
        auto h = heads(job, c.start, n);
        auto sorted = h;
        std::sort(sorted.begin(), sorted.end());
        const uint32_t tgt32 = sorted[c.rank];
        std::set<uint32_t> want;
        for (uint32_t k = 0; k < n; ++k)
            if (h[k] <= tgt32)
                want.insert(c.start + k);
        ASSERT_LE(want.size(), 15u);
        const auto res = search(job, c.start, tgt32, c.blocks, c.threads, c.iters);
        EXPECT_EQ(res.count, want.size());
        EXPECT_EQ(
            std::set<uint32_t>(res.slots.begin(), res.slots.begin() + std::min<uint32_t>(res.count, 15)),
            want);
    }
}

TEST_P(SearchKernels, AllOnesFilterHitsEveryIndexAndFillsFifteenSlots) {
    const auto res = search(make_job(4, true), 0, 0xFFFFFFFFu, 4, 32, 2);
    EXPECT_EQ(res.count, 256u);
    const std::set<uint32_t> slots(res.slots.begin(), res.slots.end());
    EXPECT_EQ(slots.size(), 15u);
    for (uint32_t s : slots)
        EXPECT_LT(s, 256u);
}

INSTANTIATE_TEST_SUITE_P(SearchImages, SearchKernels,
                         ::testing::Values(Image{"prime", &mvn_image_prime, DEV_120},
                                           Image{"y7s_89", &mvn_image_y7s_89, DEV_89},
                                           Image{"y7s_120", &mvn_image_y7s_120, DEV_120}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::softgpu_test
