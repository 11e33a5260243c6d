#pragma once
// A scripted y7 pool on the test pool's QUIC server (127.0.0.1, free port, self-signed certificate):
// it takes the client's Hello, sends scripted jobs, re-hashes every received share with the core hash
// and accepts it only when the digest is below the job's share target, answers in order, and on
// request rejects, answers stale, reports found blocks, stays silent, sends bad or oversized frames
// or a Hello, ends the connection, or finishes, resets or stops reading the stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/pow.hpp"
#include "pool/wire.hpp"
#include "testing/testpool/quic_server.hpp"

namespace vt::y7test {

// How the pool answers one share. Found blocks are reported with any kind that answers.
struct AnswerRule {
    enum class Kind {
        verify,  // accepted when the digest meets the job's target, else rejected with the cause
        reject,  // refused with `reason` (none when empty)
        stale,   // refused with "stale job"
        silent,  // no answer at all
    };
    Kind kind = Kind::verify;
    std::string reason;
    std::vector<std::string> found;
};

struct ReceivedShare {
    uint64_t conn = 0;
    uint64_t job_id = 0;
    std::string nonce;
    bool meets_target = false;  // the pool's own check against the job it sent
};

// What the pool has seen so far.
struct PoolLog {
    std::vector<Msg::Hello> hellos;     // one per connection, in order
    std::vector<uint64_t> hello_conns;  // the connection of each Hello
    std::vector<ReceivedShare> shares;
    std::vector<std::string> bad_input;  // frames from the client it could not read, and unexpected messages
    std::vector<testpool::ConnEnd> ends;
    size_t open_conns = 0;

    // The shares that met the target of the job they answered.
    size_t shares_meeting_target() const {
        size_t n = 0;
        for (const ReceivedShare& s : shares)
            n += s.meets_target;
        return n;
    }
};

class FakeY7Pool {
  public:
    // Throws std::runtime_error when the server cannot start.
    explicit FakeY7Pool(testpool::ServerOptions options = {});
    ~FakeY7Pool();
    FakeY7Pool(const FakeY7Pool&) = delete;
    FakeY7Pool& operator=(const FakeY7Pool&) = delete;

    std::string address() const;
    std::string pin_hex() const;

    // Sent to each connection right after its Hello.
    void set_hello_jobs(std::vector<WireJob> jobs);
    // Rules for the next shares, in arrival order; the default rule after them.
    void push_answers(std::vector<AnswerRule> rules);
    void set_default_answer(AnswerRule rule);

    // To every connection that has said Hello.
    void send_job(const WireJob& job);
    void send_msg(const Msg& msg);
    void send_raw(std::string bytes);
    // Ends every open connection: CONNECTION_CLOSE with code 0 and `reason`.
    void close_all(std::string reason = "pool restarting");
    // Finishes the pool's sending half of every stream.
    void finish_all();
    // Abandons the pool's sending half of every stream (RESET_STREAM), connections left open.
    void reset_all(uint64_t code);
    // Stops reading every client's half (STOP_SENDING), connections left open.
    void stop_reading_all(uint64_t code);

    PoolLog log() const;
    // Waits until `pred(log)` holds; false after `limit`.
    bool wait_for(const std::function<bool(const PoolLog&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<testpool::QuicTestServer> server_;
};

// A job with a header and nonce prefix derived from `seed` and the given share target, as hex texts.
WireJob make_wire_job(uint64_t job_id, const Target& share_target, uint8_t seed = 1);
// A target every digest meets (all 0xff: a digest of canonical field elements is always below it), and
// one no digest meets in practice (a single 1 in the last byte).
Target easy_target();
Target impossible_target();

}  // namespace vt::y7test
