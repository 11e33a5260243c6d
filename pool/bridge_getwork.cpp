#include "pool/bridge_getwork.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "common/console.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "pool/gnutls_init.hpp"

#ifndef VT_VESKPOOL_JOB_KEY
#error "VT_VESKPOOL_JOB_KEY (the VeskPool job key) must be defined by the build"
#endif

namespace vt {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kJobSigDomain = "vesk-mvn-job-v1";  // followed by one zero byte: 16 bytes
constexpr milliseconds kMinLongPoll{50};
constexpr milliseconds kNoJobRetry{500};
// A bridge's "retry_in_ms" is cut to this: a huge value would otherwise stop the loop for good.
constexpr milliseconds kNoJobRetryMax{60000};
constexpr milliseconds kRefusalWait{10000};
constexpr int64_t kErrorLineEvery_s = 5;
constexpr int64_t kRefusalLineEvery_s = 30;
constexpr int64_t kNoJobWarningAfter_s = 15;
constexpr seconds kUnreachable{60};
constexpr uint64_t kBackoffCap_s = 5;  // the wait doubles up to 10 s

std::string_view strip_0x(std::string_view s) {
    while (s.starts_with("0x"))
        s.remove_prefix(2);
    return s;
}

std::optional<uint64_t> non_negative_integer(const json& v) {
    if (v.is_number_unsigned())
        return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

const std::string* string_member(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::expected<const std::string*, std::string> required(const json& obj, const char* name) {
    if (const std::string* s = string_member(obj, name))
        return s;
    return std::unexpected(fmt::format("champ {} absent", name));
}

std::string optional_display(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() ? display_trimmed(*it) : std::string();
}

int64_t whole_seconds_since(MonoTime then, MonoTime now) {
    return now > then ? std::chrono::duration_cast<seconds>(now - then).count() : 0;
}

std::string joined_lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty())
            out += '\n';
        out += l;
    }
    return out;
}

}  // namespace

std::string veskpool_job_key() {
    return VT_VESKPOOL_JOB_KEY;
}

std::expected<BridgeTemplate, std::string> check_template(const json& result) {
    if (!result.is_object())
        return std::unexpected("champ nonce_prefix absent");
    BridgeTemplate t;

    auto prefix_text = required(result, "nonce_prefix");
    if (!prefix_text)
        return std::unexpected(prefix_text.error());
    auto prefix = hex_decode(strip_0x(**prefix_text));
    if (!prefix)
        return std::unexpected(prefix.error().full());
    if (prefix->size() != t.nonce_prefix.size())
        return std::unexpected("nonce_prefix: expected 4 bytes");
    std::copy(prefix->begin(), prefix->end(), t.nonce_prefix.begin());

    for (auto [name, target] :
         {std::pair{"share_target", &t.share_target}, std::pair{"block_target", &t.block_target}}) {
        auto text = required(result, name);
        if (!text)
            return std::unexpected(text.error());
        auto parsed = parse_target(**text);
        if (!parsed)
            return std::unexpected(parsed.error().full());
        *target = *parsed;
    }
    if (t.share_target < t.block_target)  // arrays compare bytewise: big-endian order
        return std::unexpected("share_target < block_target");

    auto job_id = required(result, "job_id");
    if (!job_id)
        return std::unexpected(job_id.error());
    t.job_id = **job_id;

    auto hash_text = required(result, "mining_hash");
    if (!hash_text)
        return std::unexpected(hash_text.error());
    std::string_view digits = strip_0x(trim(**hash_text));
    if (digits.size() != 2 * t.mining_hash.size())
        return std::unexpected(fmt::format("expected 64 hex digits, got {}", digits.size()));
    if (auto decoded = hex_decode_into(digits, t.mining_hash, ""); !decoded)
        return std::unexpected(decoded.error().full());

    if (auto h = result.find("height"); h != result.end())
        t.height = non_negative_integer(*h);
    t.share_difficulty = optional_display(result, "share_difficulty");
    t.net_difficulty = optional_display(result, "net_difficulty");
    if (const std::string* sig = string_member(result, "sig"))
        t.sig = *sig;
    if (const std::string* alg = string_member(result, "sig_alg"))
        t.sig_alg = *alg;
    return t;
}

std::vector<uint8_t> signed_job_message(const BridgeTemplate& t, std::string_view address) {
    constexpr size_t fixed = 16 + HEADER_SIZE + 2 * TARGET_SIZE + 4 + 2 + 2;  // 184
    std::vector<uint8_t> m(fixed + t.job_id.size() + address.size());
    uint8_t* at = m.data();
    auto put = [&at](const void* bytes, size_t n) {
        if (n > 0)
            std::memcpy(at, bytes, n);
        at += n;
    };
    put(kJobSigDomain.data(), kJobSigDomain.size());
    *at++ = 0;
    put(t.mining_hash.data(), t.mining_hash.size());
    put(t.share_target.data(), t.share_target.size());
    put(t.block_target.data(), t.block_target.size());
    put(t.nonce_prefix.data(), t.nonce_prefix.size());
    for (std::string_view text : {std::string_view(t.job_id), address}) {
        auto n = static_cast<uint16_t>(text.size());  // the length modulo 65536, big-endian
        *at++ = static_cast<uint8_t>(n >> 8);
        *at++ = static_cast<uint8_t>(n);
        put(text.data(), text.size());
    }
    return m;
}

bool verify_job_signature(std::string_view key_hex, std::span<const uint8_t> message,
                          std::string_view sig_hex) {
    auto key = hex_decode(key_hex);
    auto sig = hex_decode(sig_hex);
    if (!key || key->size() != 32 || !sig || sig->size() != 64)
        return false;
    if (message.size() > std::numeric_limits<unsigned>::max())
        return false;
    init_gnutls();
    gnutls_pubkey_t raw = nullptr;
    if (gnutls_pubkey_init(&raw) < 0)
        return false;
    std::unique_ptr<gnutls_pubkey_st, decltype(&gnutls_pubkey_deinit)> pub(raw, &gnutls_pubkey_deinit);
    gnutls_datum_t x{key->data(), static_cast<unsigned>(key->size())};
    if (gnutls_pubkey_import_ecc_raw(pub.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr) < 0)
        return false;
    gnutls_datum_t data{const_cast<uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
    gnutls_datum_t signature{sig->data(), static_cast<unsigned>(sig->size())};
    return gnutls_pubkey_verify_data2(pub.get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &signature) >= 0;
}

std::optional<JobSourceError> signature_refusal(const BridgeTemplate& t, std::string_view address,
                                                std::string_view key_hex, bool unsigned_allowed) {
    if (t.sig) {
        if (t.sig_alg && *t.sig_alg != kJobSigAlg)
            return JobSourceError::unsigned_job(
                fmt::format("unknown signature scheme '{}'", peer_text(*t.sig_alg)));
        if (!verify_job_signature(key_hex, signed_job_message(t, address), *t.sig))
            return JobSourceError::unsigned_job("signature does not verify with the VeskPool key");
        return std::nullopt;
    }
    if (unsigned_allowed)
        return std::nullopt;
    return JobSourceError::unsigned_job("job not signed (no 'sig' field) and --require-signed-jobs is set");
}

GetworkLoop::GetworkLoop(GetworkArgs args) : a_(std::move(args)) {
    started_ = a_.clock.now();
    last_success_ = started_;
}

void GetworkLoop::run() {
    while (!flag_up(*a_.stop))
        cycle();
}

void GetworkLoop::wait(milliseconds time) {
    a_.clock.wait(time, *a_.stop);
}

uint64_t GetworkLoop::long_poll_ms(MonoTime now) const {
    // The long poll never reaches past the next switch of the dev-fee schedule.
    auto d = time_to_switch(*a_.schedule, now);
    if (!d)
        return a_.wait_ms;
    auto ms = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(*d).count());
    return std::min(std::max(ms, static_cast<uint64_t>(kMinLongPoll.count())), a_.wait_ms);
}

GetworkLoop::Hashrate GetworkLoop::read_hashrate() {
    uint64_t total = a_.meter->counters_total();
    MonoTime t = a_.clock.now();
    double dt = 0;
    uint64_t base = 0;
    a_.meter->with_window([&](HashrateWindow& w) {
        dt = t > w.start ? std::chrono::duration<double>(t - w.start).count() : 0.0;
        base = w.total_at_start;
        if (total > base && dt >= 30.0) {
            w.start = t;
            w.total_at_start = total;
        }
    });
    Hashrate h;
    h.measured = total > base && dt >= 0.5;
    h.rate = h.measured ? static_cast<double>(total - base) / dt : a_.meter->hint();
    return h;
}

void GetworkLoop::cycle() {
    MonoTime now = a_.clock.now();
    bool in_dev = dev_fee_tick(*a_.schedule, now);
    BridgeClient& client = in_dev && a_.clients.dev ? *a_.clients.dev : *a_.clients.user;
    JobSnapshot snap = a_.registry->current_job();
    uint64_t poll_ms = long_poll_ms(now);
    Hashrate rate = read_hashrate();

    json params = {{"address", client.address}, {"worker", client.worker}, {"wait_ms", poll_ms}};
    if (snap.job && snap.job->lane == (in_dev ? LANE_DEV : LANE_USER))
        params["current_job_id"] = snap.job->key;
    if ((rate.measured || a_.meter->hint_given()) && std::isfinite(rate.rate) && rate.rate >= 1.0)
        params["hashrate"] = rate.rate;

    auto answer = rpc_call(client, "morvane_getBlockTemplate", params);
    if (!answer) {
        const JobSourceError& e = answer.error();
        if (e.kind == JobSourceError::Kind::Rpc && e.code == kRpcNoJob)
            return on_no_job(e, snap, now);
        return on_error(e, snap, now);
    }
    auto checked = check_template(*answer);
    if (!checked) {
        return on_error(JobSourceError::network(fmt::format("invalid template: {} ({})", checked.error(),
                                                            peer_text(compact_json(*answer)))),
                        snap, now);
    }
    bool unsigned_allowed = unsigned_jobs_allowed.load();
    if (auto refused = signature_refusal(*checked, client.address, a_.job_key, unsigned_allowed))
        return on_refusal(*refused, now);
    on_template(*checked, client, snap, now);
}

void GetworkLoop::on_template(const BridgeTemplate& t, const BridgeClient& client, const JobSnapshot& snap,
                              MonoTime now) {
    MiningJob job;
    job.height = t.height;
    job.source = JOB_SOURCE_BRIDGE;
    job.key = t.job_id;
    job.nonce_prefix.assign(t.nonce_prefix.begin(), t.nonce_prefix.end());
    job.share_difficulty = t.share_difficulty;
    job.network_difficulty = t.net_difficulty;
    job.header = t.mining_hash;
    job.share_target = t.share_target;
    job.block_target = t.block_target;
    job.lane = client.lane;
    bump(a_.stats->templates);
    last_success_ = now;

    const char* reason = nullptr;
    if (!snap.job) {
        reason = "new";
    } else if (snap.job->lane != job.lane) {
        reason = "dev fee session";
    } else if (snap.job->key == job.key && snap.job->share_target == job.share_target &&
               snap.job->nonce_prefix == job.nonce_prefix && snap.job->header == job.header) {
        reason = nullptr;  // the job being mined: nothing to do
    } else if (snap.job->header != job.header || cut_key(snap.job->key) != cut_key(job.key)) {
        reason = "new";
    } else if (snap.job->key == job.key) {
        reason = "target/prefix updated";
    } else {
        reason = "same template, share difficulty updated — counter kept";
    }

    if (reason) {
        log_line(fmt::format("{} job {} [{}] ({}) height {} share diff {} / net {} prefix {} hash {}…",
                             paint("[pool]", color::dim), paint(peer_text(job.key), color::bold),
                             job.lane == LANE_USER ? "user" : "dev", reason,
                             job.height ? fmt::to_string(*job.height) : "?", peer_text(job.share_difficulty),
                             peer_text(job.network_difficulty), hex_encode(job.nonce_prefix),
                             hex_encode(job.header).substr(0, 16)));
        bump(a_.stats->jobs_published);
        a_.registry->publish_job(std::move(job));
        if (size_t n = a_.queue->purge_expired(job_key_current(a_.registry)); n > 0)
            log_line(fmt::format("[pool] {} candidate(s) abandoned: job expired", n));
    }
    answered_ = true;
    backoff_s_ = 1;
}

void GetworkLoop::on_no_job(const JobSourceError& e, const JobSnapshot& snap, MonoTime now) {
    uint64_t retry_ms = static_cast<uint64_t>(kNoJobRetry.count());
    if (e.data.is_object()) {
        if (auto it = e.data.find("retry_in_ms"); it != e.data.end())
            retry_ms = non_negative_integer(*it).value_or(retry_ms);
    }
    retry_ms = std::min(retry_ms, static_cast<uint64_t>(kNoJobRetryMax.count()));
    if (snap.job)
        log_line(fmt::format("[pool] no job available (-32011) — GPUs paused, retry in {} ms", retry_ms));
    a_.registry->clear_job();
    a_.queue->purge_expired(job_key_current(a_.registry));
    last_success_ = now;
    wait(milliseconds(static_cast<milliseconds::rep>(retry_ms)));
    answered_ = true;
}

bool GetworkLoop::error_line_due(MonoTime now, int64_t every_s) const {
    return !last_error_line_ || whole_seconds_since(*last_error_line_, now) >= every_s;
}

void GetworkLoop::on_refusal(const JobSourceError& e, MonoTime now) {
    bump(a_.stats->net_errors);
    if (error_line_due(now, kRefusalLineEvery_s)) {
        log_line(paint(
            joined_lines({
                fmt::format("[pool] JOB REFUSED from {}: {}.", a_.clients.user->url, e.message),
                "[pool] a job that carries an VeskPool signature must verify with the VeskPool key, and",
                "[pool] --require-signed-jobs refuses unsigned jobs. Nothing is being mined; retrying every "
                "10 s.",
            }),
            color::red));
        last_error_line_ = now;
    }
    // The previous job keeps running: a refused template changes nothing but the counters.
    wait(kRefusalWait);
}

void GetworkLoop::on_error(const JobSourceError& e, const JobSnapshot& snap, MonoTime now) {
    bump(a_.stats->net_errors);
    if (error_line_due(now, kErrorLineEvery_s)) {
        log_line(fmt::format("[pool] getBlockTemplate: {} — retry in {} s", e.display(), backoff_s_));
        last_error_line_ = now;
    }
    if (!answered_ && !no_job_warning_printed_ &&
        whole_seconds_since(started_, now) >= kNoJobWarningAfter_s) {
        log_line(
            paint(joined_lines({
                      fmt::format("[pool] NO JOB EVER RECEIVED from {} — nothing is being mined.",
                                  a_.clients.user->url),
                      "[pool] check, in this order:",
                      "[pool]   1. the pool URL: it must be the getwork endpoint given by the pool",
                      "[pool]      (a website hostname behind an HTTP proxy does NOT relay this port)",
                      "[pool]   2. the port is open from this machine: curl -sv <url> (or telnet host port)",
                      "[pool]   3. the address passed to --address starts with mz and is yours",
                      "[pool] the miner keeps retrying; this message is printed once.",
                  }),
                  color::red));
        no_job_warning_printed_ = true;
    }
    if (now - last_success_ > kUnreachable && snap.job) {
        log_line("[pool] unreachable for 60 s: job dropped, GPUs paused");
        a_.registry->clear_job();
        a_.queue->purge_expired(job_keys_equal(std::nullopt));
    }
    wait(seconds(backoff_s_));
    backoff_s_ = std::min(backoff_s_, kBackoffCap_s) * 2;
}

void getwork_loop(const GetworkArgs& args) {
    GetworkLoop(args).run();
}

void getwork_thread(GetworkArgs args) {
    GetworkLoop(std::move(args)).run();
}

}  // namespace vt
