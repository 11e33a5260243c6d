/*
 * Plays the pool's side of the wire protocol, so a client can be driven through normal and failing
 * sessions while a log records what it sent. Bytes arrive on the server thread, where each
 * connection's Handler cuts them into messages and passes them to Shared, which answers a Hello
 * with jobs and a share with a verdict. Test threads don't touch connections directly: their calls
 * are posted to the server thread, and settings and log go through one mutex. Answers, default
 * rule and hello jobs should be set before the client's message that needs them arrives.
 */
#include "testing/y7pool/y7_pool.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/poseidon2.hpp"
#include "platform/hex.hpp"

namespace vt::y7test {

using testpool::ConnEnd;
using testpool::PoolConn;

namespace {

struct SentJob {
    Header header{};
    std::vector<uint8_t> prefix;
    Target target{};
};

// Empty when a field is not hex, or the header or target has the wrong size. The prefix may have
// any length here; on_share deals with one longer than a nonce.
std::optional<SentJob> decode_sent(const WireJob& w) {
    auto h = hex_decode(w.pre_hash);
    auto p = hex_decode(w.nonce_prefix);
    auto t = hex_decode(w.share_target);
    if (!h || !p || !t || h->size() != HEADER_SIZE || t->size() != TARGET_SIZE)
        return std::nullopt;
    SentJob j;
    std::copy(h->begin(), h->end(), j.header.begin());
    j.prefix = std::move(*p);
    std::copy(t->begin(), t->end(), j.target.begin());
    return j;
}

}  // namespace

// Everything the handlers and the test thread share. `conns` and the per-connection state are touched
// on the server thread only; the rest under `mutex`.
struct FakeY7Pool::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    PoolLog log;
    std::vector<WireJob> hello_jobs;
    std::deque<AnswerRule> answers;
    AnswerRule default_answer;

    struct Conn {
        PoolConn* conn = nullptr;
        bool said_hello = false;
        std::map<uint64_t, SentJob> jobs;
    };
    std::map<uint64_t, Conn> conns;  // server thread only

    // `f` runs with the mutex held, so it must not lock it again, which rules out a nested update.
    // Waiters are woken after the unlock and can take the mutex at once.
    template <typename F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f(log);
        }
        changed.notify_all();
    }

    // A job that doesn't decode is still sent, so tests can send malformed ones, but it isn't
    // recorded: shares for a new id of that kind get "unknown job". Sending an id again replaces
    // the recorded job, and later shares are checked against the new one.
    void send_job_to(Conn& c, const WireJob& job) {
        if (auto sent = decode_sent(job))
            c.jobs[job.job_id] = std::move(*sent);
        if (auto frame = encode_frame(Msg::Job{job}))
            c.conn->send(std::move(*frame));
    }

    void on_msg(Conn& c, const Msg& msg) {
        if (const auto* hello = msg.get_if<Msg::Hello>()) {
            c.said_hello = true;
            std::vector<WireJob> jobs;
            update([&](PoolLog& l) {
                l.hellos.push_back(*hello);
                l.hello_conns.push_back(c.conn->id());
            });
            {
                // Copied out so that the mutex is not held while sending. A test that sees the
                // Hello in the log and then calls send_job gets its job after these, because the
                // posted call has to wait for this thread.
                std::lock_guard lock(mutex);
                jobs = hello_jobs;
            }
            for (const WireJob& j : jobs)
                send_job_to(c, j);
            return;
        }
        const auto* share = msg.get_if<Msg::Share>();
        if (!share) {
            update([&](PoolLog& l) { l.bad_input.push_back(msg_debug(msg)); });
            return;
        }
        on_share(c, *share);
    }

    // The check runs whatever the rule says, so the log tells whether a share met its target even
    // when the answer is a scripted refusal. An unknown job or unreadable nonce is logged as not
    // meeting it.
    void on_share(Conn& c, const Msg::Share& share) {
        std::string cause;
        bool meets = false;
        auto it = c.jobs.find(share.job_id);
        auto nonce_bytes = hex_decode(share.nonce);
        if (it == c.jobs.end()) {
            cause = "unknown job";
        } else if (!nonce_bytes || nonce_bytes->size() != NONCE_SIZE) {
            cause = "bad nonce";
        } else {
            Nonce nonce;
            std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
            const std::vector<uint8_t>& prefix = it->second.prefix;
            const Digest digest = poseidon2_hash_96(make_preimage(it->second.header, nonce));
            meets = digest_below(digest, it->second.target);
            // The size test must come first, or std::equal would read past the nonce. With a wrong
            // prefix `meets` may still be true: the share is refused but counts as meeting the
            // target.
            if (prefix.size() > NONCE_SIZE || !std::equal(prefix.begin(), prefix.end(), nonce.begin()))
                cause = "bad nonce prefix";
            else if (!meets)
                cause = "low difficulty share";
        }
        AnswerRule rule;
        {
            // Each share uses up one queued rule, including malformed and unanswered ones. With
            // two rules queued, the third share gets the default.
            std::lock_guard lock(mutex);
            if (!answers.empty()) {
                rule = std::move(answers.front());
                answers.pop_front();
            } else {
                rule = default_answer;
            }
        }
        // Logged before the answer goes out, so a client that has its answer can rely on the share
        // being in the log.
        update([&](PoolLog& l) { l.shares.push_back({c.conn->id(), share.job_id, share.nonce, meets}); });

        // Starts as a refusal without a reason; only the verify rule can turn it into an
        // acceptance.
        Msg::ShareAck ack{share.job_id, false, std::nullopt, rule.found};
        switch (rule.kind) {
            case AnswerRule::Kind::silent:
                return;
            case AnswerRule::Kind::verify:
                ack.accepted = cause.empty();
                if (!cause.empty())
                    ack.reason = cause;
                break;
            case AnswerRule::Kind::reject:
                if (!rule.reason.empty())
                    ack.reason = rule.reason;
                break;
            case AnswerRule::Kind::stale:
                ack.reason = "stale job";
                break;
        }
        if (auto frame = encode_frame(ack))
            c.conn->send(std::move(*frame));
    }

    template <typename F>
    void for_each_hello_conn(F&& f) {
        for (auto& [id, c] : conns)
            if (c.said_hello && c.conn->open())
                f(c);
    }
};

namespace {

class Handler : public testpool::ConnHandler {
  public:
    explicit Handler(std::shared_ptr<FakeY7Pool::Shared> shared) : shared_(std::move(shared)) {}

    void on_stream_open(PoolConn& conn) override { entry(conn); }

    void on_bytes(PoolConn& conn, std::string_view bytes) override {
        FakeY7Pool::Shared::Conn& c = entry(conn);
        // feed may take only part of the input, so the loop drains the complete frames and offers
        // the rest again: if it takes 10 of 25 bytes, 15 remain for the next round. After a
        // framing error all further input on this connection is ignored, though the connection
        // stays open.
        while (!bytes.empty() && !failed_) {
            bytes.remove_prefix(frames_.feed(bytes));
            for (;;) {
                auto next = frames_.next();
                if (!next) {
                    failed_ = true;
                    shared_->update([&](PoolLog& l) { l.bad_input.push_back(next.error().full()); });
                    break;
                }
                if (!*next)
                    break;
                shared_->on_msg(c, **next);
            }
        }
    }

    void on_closed(PoolConn& conn, const ConnEnd& end) override {
        // Erased before counting, so open_conns no longer includes this connection, and before the
        // PoolConn pointer stops being valid.
        shared_->conns.erase(conn.id());
        shared_->update([&](PoolLog& l) {
            l.ends.push_back(end);
            l.open_conns = shared_->conns.size();
        });
    }

  private:
    // Creates the record on first use. The reference stays good while other connections come and
    // go, since std::map doesn't move its elements.
    FakeY7Pool::Shared::Conn& entry(PoolConn& conn) {
        auto [it, inserted] = shared_->conns.try_emplace(conn.id());
        if (inserted) {
            it->second.conn = &conn;
            shared_->update([&](PoolLog& l) { l.open_conns = shared_->conns.size(); });
        }
        return it->second;
    }

    std::shared_ptr<FakeY7Pool::Shared> shared_;
    FrameReader frames_;
    bool failed_ = false;
};

}  // namespace

FakeY7Pool::FakeY7Pool(testpool::ServerOptions options) : shared_(std::make_shared<Shared>()) {
    auto server =
        testpool::QuicTestServer::start([s = shared_] { return std::make_unique<Handler>(s); }, options);
    if (!server)
        throw std::runtime_error(server.error().full());
    server_ = std::move(*server);
}

FakeY7Pool::~FakeY7Pool() {
    // Waits for the server thread, so no handler or posted call is running when the members are
    // destroyed.
    server_->stop();
}

std::string FakeY7Pool::address() const {
    return server_->address();
}

std::string FakeY7Pool::pin_hex() const {
    return server_->cert_pin_hex();
}

void FakeY7Pool::set_hello_jobs(std::vector<WireJob> jobs) {
    std::lock_guard lock(shared_->mutex);
    shared_->hello_jobs = std::move(jobs);
}

void FakeY7Pool::push_answers(std::vector<AnswerRule> rules) {
    std::lock_guard lock(shared_->mutex);
    for (auto& r : rules)
        shared_->answers.push_back(std::move(r));
}

void FakeY7Pool::set_default_answer(AnswerRule rule) {
    std::lock_guard lock(shared_->mutex);
    shared_->default_answer = std::move(rule);
}

void FakeY7Pool::send_job(const WireJob& job) {
    // The job is copied because the call returns before the posted function runs.
    server_->post(
        [s = shared_, job] { s->for_each_hello_conn([&](Shared::Conn& c) { s->send_job_to(c, job); }); });
}

void FakeY7Pool::send_msg(const Msg& msg) {
    // Encoded on the caller's thread, so a failure throws here, whereas send_job skips a job that
    // can't be encoded.
    auto frame = encode_frame(msg);
    if (!frame)
        throw std::runtime_error(frame.error().full());
    send_raw(std::move(*frame));
}

void FakeY7Pool::send_raw(std::string bytes) {
    server_->post([s = shared_, bytes = std::move(bytes)] {
        s->for_each_hello_conn([&](Shared::Conn& c) { c.conn->send(bytes); });
    });
}

void FakeY7Pool::close_all(std::string reason) {
    // Also reaches connections that have not said Hello, unlike the send functions.
    server_->post([s = shared_, reason = std::move(reason)] {
        for (auto& [id, c] : s->conns)
            if (c.conn->open())
                c.conn->close(0, reason);
    });
}

void FakeY7Pool::finish_all() {
    server_->post([s = shared_] {
        for (auto& [id, c] : s->conns)
            c.conn->finish();
    });
}

void FakeY7Pool::reset_all(uint64_t code) {
    server_->post([s = shared_, code] {
        for (auto& [id, c] : s->conns)
            c.conn->reset(code);
    });
}

void FakeY7Pool::stop_reading_all(uint64_t code) {
    server_->post([s = shared_, code] {
        for (auto& [id, c] : s->conns)
            c.conn->stop_reading(code);
    });
}

PoolLog FakeY7Pool::log() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->log;
}

bool FakeY7Pool::wait_for(const std::function<bool(const PoolLog&)>& pred,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    // `pred` runs with the mutex held, so it must use the log it is given and not call log(). It
    // is tested before waiting, so a condition that already holds returns at once.
    return shared_->changed.wait_for(lock, limit, [&] { return pred(shared_->log); });
}

WireJob make_wire_job(uint64_t job_id, const Target& share_target, uint8_t seed) {
    Header header;
    std::array<uint8_t, 32> prefix;
    for (size_t i = 0; i < header.size(); ++i) {
        // Sums wrap modulo 256. Seed 1 gives a header starting 31, 38 and a prefix starting 18,
        // 21; seed 9 starts its header with 279 - 256 = 23. As 31 is odd, no two seeds share a
        // first header byte.
        header[i] = static_cast<uint8_t>(seed * 31 + i * 7);
        prefix[i] = static_cast<uint8_t>(seed * 17 + i * 3 + 1);
    }
    return WireJob{job_id, hex_encode(header), hex_encode(prefix), hex_encode(share_target)};
}

Target easy_target() {
    Target t;
    t.fill(0xff);
    return t;
}

Target impossible_target() {
    Target t{};
    // As a big-endian number this is 1, which only an all-zero digest is below.
    t.back() = 1;
    return t;
}

}  // namespace vt::y7test
