#pragma once
// The records the pool thread shares with its session loops, its sessions and the dev-fee scheduler:
// the two lanes' job slots, the share channel of each live session, the session counter and the
// per-loop flags.
//
// Lock order: the LaneJobs lock before the registry's locks; the SessionSenders lock alone, never
// while the share queue's lock is held.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/run_state.hpp"
#include "core/job.hpp"
#include "core/job_registry.hpp"
#include "core/share_queue.hpp"

namespace vt {

// How long the pool has to answer a share, and to take a message the session writes.
inline constexpr std::chrono::seconds kShareAnswerLimit{30};

// ---------------------------------------------------------------- lane slots

class LaneJobs {
  public:
    // Guarded by the LaneJobs lock.
    struct State {
        uint8_t active_lane = LANE_USER;                  // the lane whose job the GPUs mine
        std::array<std::optional<MiningJob>, 2> slots{};  // index = lane; the latest job of its session
    };

    explicit LaneJobs(std::shared_ptr<JobRegistry> registry) : registry_(std::move(registry)) {}
    LaneJobs(const LaneJobs&) = delete;
    LaneJobs& operator=(const LaneJobs&) = delete;

    // Runs f(state, registry) under the lock; the registry's operations may be called inside it, nothing
    // else that locks.
    template <typename F>
    decltype(auto) locked(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_, *registry_);
    }

    const std::shared_ptr<JobRegistry>& registry() const { return registry_; }

  private:
    const std::shared_ptr<JobRegistry> registry_;
    std::mutex mutex_;
    State state_;
};

// ---------------------------------------------------------------- share channels

// The unbounded channel from the relay thread to one session. It is a locked queue plus a wake-up
// that the session installs, so that it serves any event loop and a wake that comes before the wait
// is never lost: the session re-checks the queue after every wake.
class ShareChannel {
  public:
    // Relay side: false when the receiving end is gone (the share is then dropped).
    bool send(ShareCandidate share);

    // Session side.
    std::optional<ShareCandidate> try_receive();
    bool empty() const;
    size_t size() const;
    // True once every sending end has been dropped.
    bool senders_gone() const;
    // Called after every send and when the last sending end goes, on the thread that did it. A send
    // under way may still call it after the receiving end is gone, so it must own what it touches
    // (e.g. a shared pointer to the session's wake-up).
    void set_waker(std::function<void()> waker);

  private:
    friend class ShareSender;
    friend class ShareReceiver;
    void wake();
    // The number of queued shares it dropped.
    size_t close_receiver();

    mutable std::mutex mutex_;
    std::deque<ShareCandidate> queue_;
    std::function<void()> waker_;
    size_t senders_ = 0;
    bool receiver_gone_ = false;
};

// A sending end; copies count as further senders, and dropping the last one closes the channel.
class ShareSender {
  public:
    ShareSender() = default;
    explicit ShareSender(std::shared_ptr<ShareChannel> channel);
    ShareSender(const ShareSender& o);
    ShareSender(ShareSender&& o) noexcept : channel_(std::move(o.channel_)) {}
    ShareSender& operator=(ShareSender o) noexcept {
        std::swap(channel_, o.channel_);
        return *this;
    }
    ~ShareSender();

    // False when the receiving end is gone or this sender is empty.
    bool send(ShareCandidate share) const { return channel_ && channel_->send(std::move(share)); }

  private:
    std::shared_ptr<ShareChannel> channel_;
};

// The receiving end a session owns. Dropping it drops the queued shares, uncounted, and makes every
// later send fail.
class ShareReceiver {
  public:
    ShareReceiver() = default;
    explicit ShareReceiver(std::shared_ptr<ShareChannel> channel) : channel_(std::move(channel)) {}
    ShareReceiver(ShareReceiver&&) noexcept = default;
    ShareReceiver& operator=(ShareReceiver&& o) noexcept;
    ShareReceiver(const ShareReceiver&) = delete;
    ShareReceiver& operator=(const ShareReceiver&) = delete;
    ~ShareReceiver();

    ShareChannel* operator->() const { return channel_.get(); }
    ShareChannel& operator*() const { return *channel_; }
    // Drops the queued shares now and makes every later send fail; returns how many it dropped.
    size_t close();

  private:
    std::shared_ptr<ShareChannel> channel_;
};

struct ShareChannelEnds {
    ShareSender sender;
    ShareReceiver receiver;
};
ShareChannelEnds share_channel_new();

// ---------------------------------------------------------------- session senders

class SessionSenders {
  public:
    // Inserts the session's sending end; one already there under the same id is replaced and dropped.
    void register_sender(uint64_t session_id, ShareSender sender);
    // A copy of the session's sending end, taken under the lock, which is released on return.
    std::optional<ShareSender> sender_for(uint64_t session_id) const;
    size_t size() const;

  private:
    friend void unregister_session_sender(SessionSenders& senders, uint64_t session_id);
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, ShareSender> map_;
};

// Removes the session's entry, if any; the sending end is dropped after the lock is released.
void unregister_session_sender(SessionSenders& senders, uint64_t session_id);

// ---------------------------------------------------------------- context

using SessionCounter = std::atomic<uint64_t>;
// `job_seen` and `dev_stop`: owned by a session loop, handed to each of its sessions.
using LoopFlag = std::atomic<bool>;

struct PoolSessionContext {
    std::shared_ptr<LaneJobs> lane_jobs;
    std::shared_ptr<JobRegistry> registry;
    std::shared_ptr<MinerStats> stats;
    std::shared_ptr<ShareQueue> queue;
    std::shared_ptr<SessionSenders> senders;
    std::shared_ptr<StopFlag> stop;
    std::shared_ptr<SessionCounter> session_counter;  // the last id handed out; 0 before the first
    uint64_t in_flight_limit = 1;                     // at least 1
    // How long a message may wait for the stream to take it before the session ends (tests shorten it).
    std::chrono::milliseconds write_limit = kShareAnswerLimit;
};

// A context with empty lane slots (user lane active), no senders and a fresh counter.
std::shared_ptr<PoolSessionContext> pool_session_context_new(std::shared_ptr<JobRegistry> registry,
                                                             std::shared_ptr<MinerStats> stats,
                                                             std::shared_ptr<ShareQueue> queue,
                                                             std::shared_ptr<SessionSenders> senders,
                                                             std::shared_ptr<StopFlag> stop,
                                                             uint64_t in_flight_limit);

// The next session id: 1 for the first session of the run, never repeated, whichever lane asks.
uint64_t next_session_id(const PoolSessionContext& ctx);

std::shared_ptr<LoopFlag> loop_flag_new(bool value);

}  // namespace vt
