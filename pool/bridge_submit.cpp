#include "pool/bridge_submit.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/console.hpp"
#include "core/pow.hpp"
#include "platform/hex.hpp"
#include "platform/numfmt.hpp"
#include "platform/text.hpp"
#include "pool/bridge_getwork.hpp"

namespace vt {
namespace {

using nlohmann::json;

struct ShareView {
    const ShareCandidate& share;
    std::string tag;  // follows "[GPU{n}]"
    std::string diff;
    uint64_t age_ms;
    LaneCounters& counters;
};

void on_refused(const SubmitArgs& a, const ShareView& v, const JobSourceError& e) {
    const std::string key = peer_text(v.share.job->key);
    if (e.code == kRpcStale) {
        bump(v.counters.stale);
        log_line(paint(
            fmt::format("[GPU{}]{} share STALE job {} : {}", v.share.gpu, v.tag, key, peer_text(e.message)),
            color::red));
        a.registry->job_done(v.share.job->key);
    } else if (e.code == kRpcDuplicate) {
        bump(v.counters.duplicates);
        log_line(paint(fmt::format("[GPU{}]{} share DUPLICATE job {} (nonce {}…)", v.share.gpu, v.tag, key,
                                   hex_encode(v.share.nonce).substr(0, 16)),
                       color::orange));
    } else {
        bump(v.counters.rejected);
        log_line(
            paint(fmt::format("[GPU{}]{} share REJECTED job {} ({}: {} {}) hash {}… diff≈{}", v.share.gpu,
                              v.tag, key, e.code, peer_text(e.message), peer_text(compact_json(e.data)),
                              hex_encode(v.share.digest).substr(0, 24), v.diff),
                  color::red));
    }
}

void on_answer(const ShareView& v, const json& result) {
    std::string status = "?";
    std::string next_diff;
    if (result.is_object()) {
        if (auto s = result.find("status"); s != result.end() && s->is_string())
            status = s->get<std::string>();
        if (auto d = result.find("share_difficulty"); d != result.end())
            next_diff = peer_text(display_trimmed(*d));
    }
    const ShareCandidate& share = v.share;
    const std::string key = peer_text(share.job->key);
    bump(v.counters.accepted);
    if (status == "share") {
        log_line(fmt::format("[GPU{}]{} {} job {} diff≈{} ({} ms) → next diff {}", share.gpu, v.tag,
                             paint("share ACCEPTED", color::green), key, v.diff, v.age_ms, next_diff));
    } else if (status == "block") {
        bump(v.counters.blocks);
        block_found_banner(fmt::format("job {} hauteur {} diff≈{} nonce {} hash {}…", key,
                                       share.job->height ? fmt::to_string(*share.job->height) : "?", v.diff,
                                       hex_encode(share.nonce), hex_encode(share.digest).substr(0, 24)));
    } else if (status == "late") {
        bump(v.counters.late);
        log_line(paint(fmt::format("[GPU{}]{} share accepted but LATE (job superseded) job {} diff≈{}",
                                   share.gpu, v.tag, key, v.diff),
                       color::orange));
    } else {
        log_line(fmt::format("[GPU{}]{} share accepted, status « {} » job {} (local block={})", share.gpu,
                             v.tag, peer_text(status), key, share.block_candidate ? "true" : "false"));
    }
}

}  // namespace

void submit_share(const SubmitArgs& a, const ShareCandidate& share, MonoTime taken_at) {
    uint8_t lane = share.job->lane;
    BridgeClient& client = lane == LANE_DEV && a.clients.dev ? *a.clients.dev : *a.clients.user;
    ShareView v{share, lane == LANE_DEV ? paint(" [dev fee]", color::orange) : std::string(),
                fmt_exp(target_difficulty(share.digest), 3), millis_between(share.found_at, taken_at),
                a.stats->lane(lane)};

    for (int attempt = 1;; ++attempt) {
        json params = {{"address", client.address},
                       {"job_id", share.job->key},
                       {"nonce", hex_encode(share.nonce)},
                       {"worker", client.worker}};
        auto answer = rpc_call(client, "morvane_submitWork", params);
        if (answer)
            return on_answer(v, *answer);
        const JobSourceError& e = answer.error();
        if (e.kind != JobSourceError::Kind::Network)
            return on_refused(a, v, e);
        bump(a.stats->net_errors);
        if (attempt == kSubmitAttempts || flag_up(*a.stop)) {
            bump(v.counters.rejected);
            log_line(paint(fmt::format("[GPU{}]{} share LOST (network) job {} : {}", share.gpu, v.tag,
                                       peer_text(share.job->key), e.message),
                           color::red));
            return;
        }
        log_line(
            paint(fmt::format("[GPU{}]{} soumission: {} — retry {}/3", share.gpu, v.tag, e.message, attempt),
                  color::grey));
        a.clock.wait(kSubmitRetryWait, *a.stop);
    }
}

void submit_thread(SubmitArgs args) {
    while (!flag_up(*args.stop)) {
        std::optional<ShareCandidate> share = args.queue->pop_candidate(*args.registry);
        if (!share)
            continue;  // 200 ms without a share, or the queue closed and empty: look at the flag again
        submit_share(args, *share, args.clock.now());
    }
}

}  // namespace vt
