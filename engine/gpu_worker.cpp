#include "engine/gpu_worker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/console.hpp"
#include "core/poseidon2.hpp"
#include "platform/clock.hpp"
#include "platform/hex.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"

namespace vt {

std::optional<uint64_t> TemplateMemo::switch_to(const Header& header, const std::vector<uint8_t>& prefix,
                                                uint64_t counter) {
    const auto matches = [&](const Entry& e) { return e.header == header && e.prefix == prefix; };
    if (!entries_.empty() && matches(entries_.front()))
        return counter;
    if (!entries_.empty())
        entries_.front().saved = counter;
    const auto found = std::find_if(entries_.begin(), entries_.end(), matches);
    if (found != entries_.end()) {
        std::rotate(entries_.begin(), found, found + 1);
        return entries_.front().saved;
    }
    entries_.insert(entries_.begin(), Entry{header, prefix, 0});
    if (entries_.size() > CAPACITY)
        entries_.resize(CAPACITY);
    return std::nullopt;
}

CandidateVerdict judge_candidate(const Digest& digest, const Target& share_target, bool search) {
    if (digest_below(digest, share_target))
        return CandidateVerdict::share;
    if (search && std::memcmp(digest.data(), share_target.data(), 4) <= 0)
        return CandidateVerdict::prefiltered;
    return CandidateVerdict::mismatch;
}

uint32_t search_iterations(uint32_t tgt32, uint32_t blocks, uint32_t threads, uint32_t configured) {
    const uint64_t k = (uint64_t{1} << 34) / (uint64_t{tgt32} + 1);
    const uint64_t per_iteration = uint64_t{blocks} * threads;
    if (per_iteration > k)
        return 1;
    const uint64_t fit = k / std::max<uint64_t>(per_iteration, 1);
    return static_cast<uint32_t>(std::min<uint64_t>(fit, std::max<uint32_t>(configured, 1)));
}

namespace {

constexpr auto kJobPoll = std::chrono::milliseconds(50);
constexpr uint64_t kBusyEvery = 32;

class Worker {
  public:
    explicit Worker(GpuWorkerArgs args) : a_(std::move(args)) {}

    void run() {
        for (std::span<uint8_t> bytes :
             {std::span<uint8_t>(high_random_), std::span<uint8_t>(fixed_random_)}) {
            if (Result<void> r = a_.random(bytes); !r) {
                error_exit(std::move(r.error()).context(
                    fmt::format("GPU {}: no random bytes for the nonces", a_.miner.device)));
                return;
            }
        }
        if (flag_up(*a_.stop)) {
            clean_up();
            return;
        }
        if (a_.slot >= a_.hash_counters->size() || a_.slot >= a_.busy->size()) {
            error_exit(
                Error::format("GPU {}: worker slot {} is outside the GPU tables", a_.miner.device, a_.slot));
            return;
        }
        batch_size_ = uint64_t{a_.geometry.blocks} * a_.geometry.threads * a_.geometry.iters;
        iterations_ = a_.geometry.iters;
        key_current_ = job_key_current(a_.registry);

        while (true) {
            Result<Next> next = job_ ? mining_turn() : waiting_turn();
            if (!next) {
                error_exit(std::move(next.error()));
                return;
            }
            if (*next == Next::finish) {
                finish();
                return;
            }
            if (*next == Next::clean_up) {
                clean_up();
                return;
            }
        }
    }

  private:
    enum class Next { turn, finish, clean_up };

    uint32_t device() const { return a_.miner.device; }
    bool stopped() const { return flag_up(*a_.stop); }

    Result<Next> mining_turn() {
        if (flag_up(quit_flag))
            return Next::finish;
        JobSnapshot snapshot = a_.registry->current_job();
        if (snapshot.generation != last_generation_)
            return new_generation(std::move(snapshot));

        if (Result<void> r = launch(); !r)
            return std::unexpected(std::move(r.error()));
        Result<CollectedBatch> batch = gpu_collect(a_.miner, in_flight_buffer_);
        if (!batch)
            return std::unexpected(std::move(batch.error()));
        process(*batch, job_);
        if (++batches_ % kBusyEvery == 0)
            update_busy();
        if (a_.throttle_ms > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(a_.throttle_ms / 1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(a_.throttle_ms % 1000));
        }
        std::swap(free_buffer_, in_flight_buffer_);
        return stopped() ? Next::finish : Next::turn;
    }

    Result<Next> waiting_turn() {
        if (flag_up(quit_flag))
            return Next::clean_up;
        JobSnapshot snapshot = a_.registry->current_job();
        if (snapshot.generation != last_generation_)
            return new_generation(std::move(snapshot));
        if (!waiting_printed_)
            log_line(paint(fmt::format("[GPU{}] waiting for a job", device()), color::dim));
        std::this_thread::sleep_for(kJobPoll);
        waiting_printed_ = true;
        return stopped() ? Next::clean_up : Next::turn;
    }

    Result<Next> new_generation(JobSnapshot snapshot) {
        last_generation_ = snapshot.generation;
        // The batch in flight was launched for the old job: judge it against that job's targets.
        if (in_flight_) {
            Result<CollectedBatch> batch = gpu_collect(a_.miner, in_flight_buffer_);
            if (!batch)
                return std::unexpected(std::move(batch.error()));
            in_flight_ = false;
            if (job_)
                process(*batch, job_);
        }
        job_.reset();
        if (!snapshot.job)
            return stopped() ? Next::clean_up : Next::turn;

        const MiningJob& job = *snapshot.job;
        const size_t prefix_len = std::min(job.nonce_prefix.size(), nonce_high_.size());
        std::copy_n(job.nonce_prefix.begin(), prefix_len, nonce_high_.begin());
        std::copy(high_random_.begin() + prefix_len, high_random_.end(), nonce_high_.begin() + prefix_len);
        midstate_ = preimage_midstate(job.header, nonce_high_);
        base_.fill(0);
        std::copy(fixed_random_.begin(), fixed_random_.end(), base_.begin());
        if (Result<void> r = gpu_set_job(a_.miner, job.header, nonce_high_, base_, job.share_target); !r)
            return std::unexpected(std::move(r.error()));

        const LaunchGeometry& g = a_.geometry;
        if (is_search_variant(a_.miner.variant)) {
            const uint32_t reduced = search_iterations(a_.miner.tgt32, g.blocks, g.threads, g.iters);
            if (reduced != iterations_ && reduced < g.iters)
                log_line(paint(fmt::format("[GPU{}] very easy share target: batch reduced to {}×{}×{}",
                                           device(), g.blocks, g.threads, reduced),
                               color::grey));
            iterations_ = reduced;
        } else {
            iterations_ = g.iters;
        }

        if (std::optional<uint64_t> kept = memo_.switch_to(job.header, job.nonce_prefix, nonce_counter_)) {
            nonce_counter_ = *kept;
            log_line(paint(
                fmt::format("[GPU{}] job {} : same template, target updated — nonce counter kept ({:#x})",
                            device(), peer_text(job.key), nonce_counter_),
                color::grey));
        } else {
            nonce_counter_ = 0;
        }

        if (Result<void> r = launch(); !r)
            return std::unexpected(std::move(r.error()));
        in_flight_buffer_ = free_buffer_;
        free_buffer_ = 1 - free_buffer_;
        in_flight_ = true;
        waiting_printed_ = false;
        job_ = std::move(snapshot.job);
        return stopped() ? Next::finish : Next::turn;
    }

    // Queues the next batch on the free buffer; the counter advances by the configured batch size.
    Result<void> launch() {
        const LaunchGeometry& g = a_.geometry;
        Result<void> r = gpu_launch(a_.miner, nonce_counter_, g.blocks, g.threads, iterations_, free_buffer_);
        if (r)
            nonce_counter_ += batch_size_;
        return r;
    }

    void process(const CollectedBatch& batch, const JobHandle& job_handle) {
        const MiningJob& job = *job_handle;
        bump((*a_.hash_counters)[a_.slot], batch.covered);
        if (batch.raw_count > batch.returned)
            log_line(
                paint(fmt::format("[GPU{}] {} candidates in batch, {} reported (cap) — share target too easy",
                                  device(), batch.raw_count, batch.returned),
                      color::orange));
        const std::optional<BaseLanes> lanes =
            batch.has_batch_base ? std::optional<BaseLanes>(batch.batch_base) : std::nullopt;
        const std::span<const uint8_t, NONCE_FIXED_SIZE> fixed(base_.data(), NONCE_FIXED_SIZE);
        // Every candidate shares the job's header and nonce high half: hashed together from the midstate.
        nonces_.clear();
        tails_.clear();
        for (uint32_t i = 0; i < batch.returned; ++i) {
            const uint64_t c = batch.candidates[i];
            const std::optional<Nonce> nonce =
                nonce_from_counter(nonce_high_, fixed, lanes, batch.lane_steps, c);
            if (!nonce)
                continue;
            nonces_.push_back({c, *nonce});
            tails_.push_back(preimage_tail(*nonce));
        }
        digests_.resize(tails_.size());
        poseidon2_hash_tail_batch(midstate_, tails_, digests_);
        for (size_t k = 0; k < nonces_.size(); ++k) {
            const auto& [c, nonce] = nonces_[k];
            const Digest& digest = digests_[k];
            switch (judge_candidate(digest, job.share_target, batch.search)) {
                case CandidateVerdict::share:
                    a_.queue->push_candidate(ShareCandidate{mono_now(), job_handle, nonce, digest, device(),
                                                            digest_below(digest, job.block_target)},
                                             key_current_);
                    break;
                case CandidateVerdict::prefiltered:
                    break;
                case CandidateVerdict::mismatch:
                    bump(a_.stats->gpu_mismatch);
                    log_line(paint_bold(
                        fmt::format("[GPU{}] GPU/HOST MISMATCH: candidate {:#x} host hash {}… ≥ target — NOT "
                                    "submitted",
                                    device(), c, hex_encode(std::span<const uint8_t>(digest.data(), 12))),
                        color::red));
                    break;
            }
        }
    }

    void update_busy() {
        double kernel_ms = 0;
        double wall_ms = 0;
        switch (a_.miner.variant) {
            case KernelKind::energy:
            case KernelKind::compact:
                mine_ctx_times(a_.miner.mining_ctx, &kernel_ms, &wall_ms);
                break;
            case KernelKind::hb89:
                return;
            case KernelKind::fast89:
            case KernelKind::fast120:
            case KernelKind::fast86:
                mvn_stub_times(a_.miner.stub_ctx, &kernel_ms, &wall_ms);
                break;
            case KernelKind::prime:
            case KernelKind::y7s:
                prime_ctx_times(a_.miner.search_ctx, &kernel_ms, &wall_ms);
                break;
            case KernelKind::automatic:
                return;
        }
        if (wall_ms > 0) {
            const double permille = std::min(kernel_ms / wall_ms * 1000.0, 1000.0);
            (*a_.busy)[a_.slot].store(static_cast<uint64_t>(permille));
        }
    }

    // Stop or quit while mining: the batch in flight still counts; a failure to collect it is dropped.
    void finish() {
        if (in_flight_) {
            Result<CollectedBatch> batch = gpu_collect(a_.miner, in_flight_buffer_);
            in_flight_ = false;
            if (batch && job_)
                process(*batch, job_);
        }
        clean_up();
    }

    void clean_up() {
        memo_.clear();
        job_.reset();
        gpu_context_drop(a_.miner);
    }

    void error_exit(const Error& error) {
        clean_up();
        const std::string line = fmt::format("[GPU] worker thread stopped on error: {:#}\n", error);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        raise_flag(*a_.stop);
        raise_flag(quit_flag);
    }

    GpuWorkerArgs a_;
    std::array<uint8_t, NONCE_HALF> high_random_{};
    std::array<uint8_t, NONCE_FIXED_SIZE> fixed_random_{};
    std::array<uint8_t, NONCE_HALF> nonce_high_{};
    Poseidon2Midstate midstate_;  // of the job's header and nonce_high_
    // A batch's candidates, kept between batches so that re-hashing allocates only for the largest.
    std::vector<std::pair<uint64_t, Nonce>> nonces_;
    std::vector<PreimageTail> tails_;
    std::vector<Digest> digests_;
    JobBase base_{};
    JobHandle job_;
    uint64_t last_generation_ = 0;
    uint32_t free_buffer_ = 0;
    uint32_t in_flight_buffer_ = 1;
    bool in_flight_ = false;
    uint64_t nonce_counter_ = 0;
    uint64_t batch_size_ = 0;
    uint32_t iterations_ = 0;
    uint64_t batches_ = 0;
    bool waiting_printed_ = false;
    TemplateMemo memo_;
    KeyPredicate key_current_;
};

}  // namespace

void gpu_worker(GpuWorkerArgs args) {
    Worker(std::move(args)).run();
}

}  // namespace vt
