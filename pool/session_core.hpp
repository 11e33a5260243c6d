#pragma once
// What a pool session decides, without its transport: turning the pool's jobs into mining jobs on the
// session's lane, sending routed shares, matching the pool's answers to them in order, giving up
// shares that stay unanswered, the no-job warning and the stop rules. The session coroutine feeds it
// events and instants; everything here runs on the pool thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/pow.hpp"
#include "core/share_queue.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "pool/session_context.hpp"
#include "pool/website.hpp"
#include "pool/wire.hpp"

namespace vt {

inline constexpr std::chrono::milliseconds kSessionTick{200};
inline constexpr std::chrono::seconds kNoJobWarnAfter{30};
inline constexpr std::chrono::milliseconds kDevStopQuiet{1500};
inline constexpr std::chrono::seconds kStopLimit{3};

// The three texts of a WireJob, decoded.
struct DecodedJob {
    Header header{};
    std::array<uint8_t, 32> nonce_prefix{};
    Target share_target{};
};

// Each text trimmed, then hexadecimal of exactly 32, 32 and 64 bytes; a zero share target fails too.
Result<DecodedJob> decode_wire_job(const WireJob& w);

// The share difficulty text of a job: a whole number below 1e15, else (also for NaN) "{:.3e}".
std::string share_difficulty_text(double difficulty);

struct PendingShare {
    MonoTime sent_at;  // when its Share had been written
    ShareCandidate share;
};

class SessionCore {
  public:
    SessionCore(uint64_t session_id, const SessionSettings& settings, std::shared_ptr<PoolSessionContext> ctx,
                std::shared_ptr<LoopFlag> job_seen, std::shared_ptr<LoopFlag> dev_stop,
                MonoTime connected_at);

    void on_job(const WireJob& w);
    void on_ack(const Msg::ShareAck& a, MonoTime now);

    // Routed shares are taken only below the in-flight limit.
    bool share_branch_enabled() const { return pending_.size() < ctx_->in_flight_limit; }
    // The Share to write for a routed share, or none when it is dropped (counted as abandoned unless
    // it is not a pool job).
    std::optional<Msg::Share> admit_share(const ShareCandidate& c) const;
    void share_written(ShareCandidate c, MonoTime now);

    // One tick: unanswered shares, the no-job warning, the stop rules. True when the session is to
    // close now.
    bool on_tick(MonoTime now, bool share_channel_empty);

    // The session has ended: `unsent` routed shares never reached the pool (abandoned), and the pending
    // ones will never be answered (network errors, as when the tick gives them up).
    void on_end(size_t unsent);

    uint64_t session_id() const { return session_id_; }
    uint8_t lane() const { return lane_; }
    const std::string& lane_suffix() const { return lane_suffix_; }
    size_t pending() const { return pending_.size(); }
    bool stopping() const { return stop_at_.has_value(); }

  private:
    const uint64_t session_id_;
    const uint8_t lane_;
    const std::shared_ptr<PoolSessionContext> ctx_;
    const std::shared_ptr<LoopFlag> job_seen_;
    const std::shared_ptr<LoopFlag> dev_stop_;  // dev-fee sessions only
    std::deque<PendingShare> pending_;
    uint64_t job_seq_ = 0;
    MonoTime connected_at_;
    std::optional<MonoTime> stop_at_;
    bool no_job_warned_ = false;
    std::string lane_suffix_;
};

}  // namespace vt
