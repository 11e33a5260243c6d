#pragma once
// Found shares on their way from the GPU workers to whoever submits them, best first. Duplicates and
// shares on expired jobs are dropped, and every drop is counted in MinerStats (dedup, abandoned,
// queue_full).
//
// Lock order: the queue's lock before the registry's locks (a pop or a purge asks the registry about
// queued shares while holding it); nothing takes the queue's lock while holding a registry lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/run_state.hpp"
#include "core/job.hpp"
#include "platform/clock.hpp"

namespace vt {

class JobRegistry;

inline constexpr size_t SHARE_DUPLICATE_WINDOW = 4096;
inline constexpr std::chrono::milliseconds SHARE_POP_WAIT{200};

struct ShareCandidate {
    MonoTime found_at;  // when the worker confirmed the share on the host
    JobHandle job;
    Nonce nonce{};
    Digest digest{};
    uint32_t gpu = 0;  // CUDA device index of the GPU that found it
    bool block_candidate = false;
};

// Block candidates first; within each class the smaller digest (as a 64-byte string) is better.
bool share_better(const ShareCandidate& a, const ShareCandidate& b);

class ShareQueue {
  public:
    ShareQueue(size_t submit_queue, std::shared_ptr<MinerStats> stats);
    ShareQueue(const ShareQueue&) = delete;
    ShareQueue& operator=(const ShareQueue&) = delete;

    // Admits a share unless it is an ordinary share whose job `key_current` rejects (tested before the
    // lock), the queue is closed, or its (cut key, nonce) pair was admitted within the last 4096
    // admissions. When the list overflows its capacity the worst ordinary shares go.
    void push_candidate(ShareCandidate candidate, const KeyPredicate& key_current);
    // The best share whose job is still valid on `registry`; waits up to 200 ms for a push when the
    // queue is empty and open. None when the wait ran out or the queue is closed and empty.
    std::optional<ShareCandidate> pop_candidate(const JobRegistry& registry);
    // Removes every ordinary share whose job key `keep` rejects; returns how many went.
    size_t purge_expired(const KeyPredicate& keep);
    size_t queue_len() const;
    // Marks the queue closed for good and wakes every waiter.
    void close_queue();
    bool queue_closed() const;

    size_t capacity() const { return capacity_; }

  private:
    struct SharePair {
        std::string cut_key;
        Nonce nonce;
        bool operator==(const SharePair&) const = default;
    };
    struct SharePairHash {
        size_t operator()(const SharePair& p) const;
    };

    // Under the lock: drops ordinary shares whose job fails `keep`; returns how many.
    template <typename Keep>
    size_t purge_locked(Keep&& keep);
    void wake(bool all);

    const std::shared_ptr<MinerStats> stats_;
    mutable std::mutex lock_;
    std::condition_variable waiters_;
    std::vector<ShareCandidate> list_;
    std::deque<SharePair> window_;
    std::unordered_set<SharePair, SharePairHash> window_set_;
    bool closed_ = false;
    const size_t capacity_;
    std::atomic<uint32_t> wake_counter_{0};
};

// An empty, open queue with capacity max(submit_queue, 1).
std::shared_ptr<ShareQueue> share_queue_new(size_t submit_queue, std::shared_ptr<MinerStats> stats);

}  // namespace vt
