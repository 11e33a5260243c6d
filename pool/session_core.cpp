#include "pool/session_core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/console.hpp"
#include "core/job_registry.hpp"
#include "platform/hex.hpp"
#include "platform/numfmt.hpp"
#include "platform/text.hpp"

namespace vt {

namespace {

template <size_t N>
bool decode_exact(std::string_view text, std::array<uint8_t, N>& out) {
    auto bytes = hex_decode(trim(text));
    if (!bytes || bytes->size() != N)
        return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

std::string hex_head(std::span<const uint8_t> bytes, size_t digits) {
    std::string h = hex_encode(bytes);
    h.resize(std::min(h.size(), digits));
    return h;
}

std::string share_diff(const ShareCandidate& c) {
    return fmt_exp(target_difficulty(c.digest), 3);
}

}  // namespace

Result<DecodedJob> decode_wire_job(const WireJob& w) {
    DecodedJob d;
    if (!decode_exact(w.pre_hash, d.header) || !decode_exact(w.nonce_prefix, d.nonce_prefix) ||
        !decode_exact(w.share_target, d.share_target) ||
        std::all_of(d.share_target.begin(), d.share_target.end(), [](uint8_t b) { return b == 0; }))
        return fail("malformed y7 job {}", w.job_id);
    return d;
}

std::string share_difficulty_text(double d) {
    if (d < 1e15)
        return fmt_fixed(d, 0);
    return fmt_exp(d, 3);
}

SessionCore::SessionCore(uint64_t session_id, const SessionSettings& settings,
                         std::shared_ptr<PoolSessionContext> ctx, std::shared_ptr<LoopFlag> job_seen,
                         std::shared_ptr<LoopFlag> dev_stop, MonoTime connected_at)
    : session_id_(session_id),
      lane_(settings.dev_lane == 0 ? LANE_USER : LANE_DEV),
      ctx_(std::move(ctx)),
      job_seen_(std::move(job_seen)),
      dev_stop_(std::move(dev_stop)),
      connected_at_(connected_at),
      lane_suffix_(lane_ == LANE_USER ? std::string() : paint(" [dev fee]", color::orange)) {}

void SessionCore::on_job(const WireJob& w) {
    ++job_seq_;
    auto decoded = decode_wire_job(w);
    if (!decoded) {
        log_line(paint(fmt::format("[pool] malformed y7 job {} ignored", w.job_id), color::red));
        return;
    }
    MiningJob job;
    job.source = JOB_SOURCE_POOL;
    job.wire_job_id = w.job_id;
    job.session_id = session_id_;
    job.key = fmt::format("y{}-{}-{}", session_id_, w.job_id, job_seq_);
    job.nonce_prefix.assign(decoded->nonce_prefix.begin(), decoded->nonce_prefix.end());
    job.share_difficulty = share_difficulty_text(target_difficulty(decoded->share_target));
    job.header = decoded->header;
    job.share_target = decoded->share_target;
    job.lane = lane_;

    const std::string prefix_head = hex_head(job.nonce_prefix, 16);
    const std::string header_head = hex_head(job.header, 16);
    const std::string difficulty = job.share_difficulty;

    const bool stored = ctx_->lane_jobs->locked([&](LaneJobs::State& st, JobRegistry& registry) {
        std::optional<MiningJob>& slot = st.slots[lane_];
        const bool same_identity = slot && slot->source == JOB_SOURCE_POOL && slot->wire_job_id == w.job_id &&
                                   slot->session_id == session_id_;
        if (same_identity) {
            if (slot->header == job.header && slot->nonce_prefix == job.nonce_prefix &&
                slot->share_target == job.share_target)
                return false;
            registry.mark_job_finished(slot->key);
        }
        if (lane_ == st.active_lane)
            registry.publish_job(mining_job_clone(job));
        slot = std::move(job);
        return true;
    });
    if (!stored)
        return;

    job_seen_->store(true);
    log_line(fmt::format("{}{} job {} (y7) share diff {} prefix {}… hash {}…", paint("[pool]", color::dim),
                         lane_suffix_, paint(fmt::format("{}", w.job_id), color::bold), difficulty,
                         prefix_head, header_head));
    bump(ctx_->stats->templates);
    bump(ctx_->stats->jobs_published);
    const size_t n = ctx_->queue->purge_expired(job_key_current(ctx_->registry));
    if (n != 0)
        log_line(fmt::format("[pool] {} candidate(s) abandoned: job expired", n));
}

void SessionCore::on_ack(const Msg::ShareAck& a, MonoTime now) {
    if (pending_.empty()) {
        log_line(paint(fmt::format("[pool] unexpected share answer for job {}", a.job_id), color::grey));
        return;
    }
    PendingShare p = std::move(pending_.front());
    pending_.pop_front();
    const ShareCandidate& c = p.share;
    LaneCounters& counters = ctx_->stats->lane(c.job->lane);
    const uint64_t ms = millis_between(p.sent_at, now);
    const std::string diff = share_diff(c);

    if (a.accepted) {
        bump(counters.accepted);
        log_line(fmt::format("[GPU{}]{} {} job {} diff≈{} ({} ms)", c.gpu, lane_suffix_,
                             paint("share ACCEPTED", color::green), a.job_id, diff, ms));
    } else {
        const std::string reason = a.reason.value_or("");
        if (ascii_lower(reason).find("stale") != std::string::npos)
            bump(counters.stale);
        else
            bump(counters.rejected);
        log_line(paint(fmt::format("[GPU{}]{} share REJECTED job {}: {} (hash {}… diff≈{})", c.gpu,
                                   lane_suffix_, a.job_id, peer_text(reason), hex_head(c.digest, 24), diff),
                       color::red));
    }
    for (const std::string& f : a.found) {
        bump(counters.blocks);
        block_found_banner(fmt::format("{} block{} · y7 job {} diff≈{} nonce {} hash {}…", peer_text(f),
                                       lane_suffix_, a.job_id, diff, hex_encode(c.nonce),
                                       hex_head(c.digest, 24)));
    }
}

std::optional<Msg::Share> SessionCore::admit_share(const ShareCandidate& c) const {
    if (!c.job || c.job->source != JOB_SOURCE_POOL)
        return std::nullopt;
    if (c.job->session_id != session_id_ || !ctx_->registry->job_key_valid(c.job->key)) {
        bump(ctx_->stats->abandoned);
        return std::nullopt;
    }
    return Msg::Share{c.job->wire_job_id, hex_encode(c.nonce)};
}

void SessionCore::share_written(ShareCandidate c, MonoTime now) {
    pending_.push_back(PendingShare{now, std::move(c)});
}

bool SessionCore::on_tick(MonoTime now, bool share_channel_empty) {
    while (!pending_.empty() && now - pending_.front().sent_at > kShareAnswerLimit) {
        const ShareCandidate c = std::move(pending_.front().share);
        pending_.pop_front();
        bump(ctx_->stats->net_errors);
        const std::string job =
            c.job->source == JOB_SOURCE_POOL ? fmt::format("{}", c.job->wire_job_id) : peer_text(c.job->key);
        log_line(paint(fmt::format("[GPU{}]{} share of job {} unanswered for {} s", c.gpu, lane_suffix_, job,
                                   kShareAnswerLimit.count()),
                       color::orange));
    }

    if (lane_ == LANE_USER && !job_seen_->load() && !no_job_warned_ &&
        now - connected_at_ > kNoJobWarnAfter) {
        no_job_warned_ = true;
        log_line(
            paint("[pool] connected, but the pool has sent no job yet (its nodes may still be syncing) "
                  "— GPUs wait, nothing is mined",
                  color::orange));
    }

    const bool global = flag_up(*ctx_->stop);
    const bool dev = dev_stop_ && dev_stop_->load();
    if (!global && !dev)
        return false;
    if (!stop_at_)
        stop_at_ = now;
    const auto stopping_for = now - *stop_at_;
    const bool idle = share_channel_empty && pending_.empty();
    if (global) {
        if (ctx_->queue->queue_closed() && ctx_->queue->queue_len() == 0 && idle)
            return true;
    } else if (stopping_for > kDevStopQuiet && idle) {
        return true;
    }
    return stopping_for > kStopLimit;
}

void SessionCore::on_end(size_t unsent) {
    const size_t unanswered = pending_.size();
    pending_.clear();
    if (unanswered != 0) {
        bump(ctx_->stats->net_errors, unanswered);
        log_line(paint(
            fmt::format("[pool]{} {} share(s) left unanswered: session ended", lane_suffix_, unanswered),
            color::orange));
    }
    if (unsent != 0) {
        bump(ctx_->stats->abandoned, unsent);
        log_line(fmt::format("[pool]{} {} candidate(s) abandoned: session ended", lane_suffix_, unsent));
    }
}

}  // namespace vt
