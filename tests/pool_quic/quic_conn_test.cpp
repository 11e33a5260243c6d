// The QUIC client against the test pool's server on 127.0.0.1 (server on its own thread).

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <thread>

#include "platform/clock.hpp"
#include "pool/quic/wakeup.hpp"
#include "pool/wire.hpp"
#include "testing/testpool/harness.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testpool::ConnEnd;
using testpool::PoolConn;
using testpool::ServerLog;
// Makes co_await return the error code as part of a tuple instead of throwing it.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// The ASSERT macros of GoogleTest use a plain `return`, which a coroutine may not contain. This
// one records the failure and leaves with co_return. It ends only the coroutine it stands in; the
// test body around run_client goes on, so later checks there still run.
#define CO_ASSERT(cond)                              \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // The error code is dropped, so a cancelled timer simply ends the sleep early.
    co_await t.async_wait(as_tuple_awaitable);
}

// Receives until `want` bytes arrived (or the stream or connection ended).
asio::awaitable<Result<std::string>> receive_bytes(QuicConnection& conn, size_t want) {
    // Chunks are appended whole, so the result can be longer than `want`. It is shorter when the
    // stream ends first, which callers notice by comparing size or content. An error discards what
    // had arrived so far.
    std::string got;
    while (got.size() < want) {
        auto r = co_await conn.receive();
        if (!r)
            co_return std::unexpected(r.error());
        got += r->bytes;
        if (r->fin)
            break;
    }
    co_return got;
}

void echo(PoolConn& conn, std::string_view bytes) {
    conn.send(std::string(bytes));
}

// Both cases use the same server and differ only in the pin, so the pin alone explains the
// different outcomes.
TEST(QuicConnect, PinDecidesTheHandshake) {
    ServerLog log;
    auto server = testpool::start_server(log, nullptr);
    CertPin wrong = server->cert_pin();
    // Flips one bit in the last of the 32 bytes, so a comparison that stopped early or checked
    // only a prefix would accept the wrong pin and fail the test.
    wrong[31] ^= 1;
    struct Case {
        const char* name;
        CertPin pin;
        const char* error;  // empty: the handshake succeeds
    } cases[] = {
        {"correct pin", server->cert_pin(), ""},
        {"wrong pin", wrong, "pool certificate SHA-256 fingerprint mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool done = testpool::run_client([&]() -> asio::awaitable<void> {
            auto conn = co_await QuicConnection::connect(server->address(), testpool::pin_check(c.pin));
            // Looks at the first character: an empty string starts with its terminating zero.
            if (*c.error == 0) {
                CO_ASSERT(conn.has_value());
                EXPECT_EQ(conn->peer().port(), server->port());
                EXPECT_TRUE(conn->local().address().is_v4());
                co_await conn->close();
            } else {
                CO_ASSERT(!conn.has_value());
                EXPECT_EQ(conn.error().full(),
                          fmt::format("QUIC handshake with {} failed: {}", server->address(), c.error));
            }
        });
        EXPECT_TRUE(done);
    }
}

// Covers two ways of not agreeing on a protocol. A server offering a different one refuses with a
// TLS alert, while a server offering none lets TLS carry on, so the client has to notice the
// missing agreement itself. The pin is correct in both cases and cannot be the cause.
TEST(QuicConnect, ServerWithoutTheProtocolFailsTheHandshake) {
    struct Case {
        const char* alpn;  // the server's only protocol, or none
        const char* why;   // after "QUIC handshake with {0} failed: "
    } cases[] = {
        {"y7-pool/2",
         "connection closed by {0} (TLS alert 120: No supported application protocol could be "
         "negotiated)"},
        {"", "the server did not agree on y7-pool/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alpn);
        ServerLog log;
        testpool::ServerOptions options;
        options.alpn = c.alpn;
        auto server = testpool::start_server(log, nullptr, options);
        bool done = testpool::run_client([&]() -> asio::awaitable<void> {
            auto conn =
                co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
            CO_ASSERT(!conn.has_value());
            // The text is joined at run time, so fmt cannot check it while compiling and needs
            // fmt::runtime. The numbered {0} lets the one address argument fill both places in the
            // first case.
            EXPECT_EQ(conn.error().full(),
                      fmt::format(fmt::runtime(std::string("QUIC handshake with {0} failed: ") + c.why),
                                  server->address()));
        });
        EXPECT_TRUE(done);
    }
}

TEST(QuicConnect, SilentOrClosedPortTimesOutWithTheLimit) {
    // A bound socket that never answers, and a port nobody holds (ICMP "port unreachable" comes back).
    asio::io_context io;
    // Stays open for the whole test, so its port remains taken and datagrams sent there are
    // accepted by the system but never answered.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t closed_port = 0;
    {
        // Port 0 lets the system choose a free port. The socket closes at the end of this block,
        // which leaves a number that was free a moment ago.
        asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = s.local_endpoint().port();
    }
    // Both ports must give the same timeout message, so an ICMP error from the closed port must
    // not surface as a different failure.
    for (uint16_t port : {silent.local_endpoint().port(), closed_port}) {
        const std::string address = fmt::format("127.0.0.1:{}", port);
        SCOPED_TRACE(address);
        QuicLimits limits;
        limits.handshake_timeout = 300ms;
        bool done = testpool::run_client([&]() -> asio::awaitable<void> {
            // The certificate check accepts everything. No server answers, so only the 300 ms
            // limit can end the attempt.
            auto conn = co_await QuicConnection::connect(
                address, [](gnutls_session_t) -> Result<void> { return {}; }, limits);
            CO_ASSERT(!conn.has_value());
            EXPECT_EQ(conn.error().full(),
                      fmt::format("QUIC handshake with {} timed out (UDP port reachable?)", address));
        });
        EXPECT_TRUE(done);
    }
}

// Nothing listens on the port, so a successful connection is not expected. The timeout message is
// the evidence: a client that sent from an IPv4 socket would fail with a different error, as such
// a socket cannot address [::1].
TEST(QuicConnect, Ipv6PeerIsReachedFromTheIpv6Wildcard) {
    asio::io_context io;
    asio::error_code ec;
    asio::ip::udp::socket probe(io);
    probe.open(asio::ip::udp::v6(), ec);
    // Opening can succeed where binding fails, for example when the loopback interface has no IPv6
    // address, so both steps feed the same skip.
    if (!ec)
        probe.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec)
        GTEST_SKIP() << "no IPv6 loopback here";
    const uint16_t port = probe.local_endpoint().port();
    // Frees the port before the client dials it, so that nobody holds it.
    probe.close();
    const std::string address = fmt::format("[::1]:{}", port);
    QuicLimits limits;
    limits.handshake_timeout = 200ms;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect(
            address, [](gnutls_session_t) -> Result<void> { return {}; }, limits);
        CO_ASSERT(!conn.has_value());
        EXPECT_EQ(conn.error().full(),
                  fmt::format("QUIC handshake with {} timed out (UDP port reachable?)", address));
    });
    EXPECT_TRUE(done);
}

TEST(QuicConnect, HostNameConnectsToTheIpv4Answer) {
    ServerLog log;
    auto server = testpool::start_server(log, nullptr);
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect(fmt::format("localhost:{}", server->port()),
                                                     testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        EXPECT_EQ(endpoint_text(conn->peer()), server->address());
        co_await conn->close();
    });
    EXPECT_TRUE(done);
}

// Checks that the boundaries between writes leave no trace in the stream: the echo is compared as
// one run of bytes, not piece by piece.
TEST(QuicStream, ManySmallWritesComeBackInOrder) {
    ServerLog log;
    auto server = testpool::start_server(log, echo);
    std::string sent;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        // Uneven sizes from 1 to 300 bytes, all written before anything is read back.
        for (uint64_t i = 0, pos = 0; i < 3000; ++i) {
            std::string piece;
            // Sizes step by 37 modulo 300: piece 0 has 1 byte, piece 1 has 38, piece 8 has 297 and
            // piece 9 wraps round to 34. Each run of 300 pieces uses every size once, 45150 bytes,
            // so the 3000 pieces make 451500 bytes. `pos` runs on across pieces, so the pattern
            // does not restart with each write.
            for (uint64_t k = 0; k < 1 + (i * 37) % 300; ++k)
                piece += testpool::pattern_byte(pos++);
            sent += piece;
            CO_ASSERT((co_await conn->write(std::move(piece))).has_value());
        }
        auto got = co_await receive_bytes(*conn, sent.size());
        CO_ASSERT(got.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not hundreds of
        // kilobytes of text.
        EXPECT_TRUE(*got == sent) << "received " << got->size() << " of " << sent.size()
                                  << " bytes, not equal";
        co_await conn->close();
    });
    EXPECT_TRUE(done);
}

// 12 MiB is 48 times the stream window and 12 times the connection window, so neither direction
// can finish unless the receiving side keeps granting more credit.
TEST(QuicStream, LargeTransfersBothWaysPassTheFlowControlWindows) {
    // Far beyond the initial windows (256 KiB per stream, 1 MiB per connection) in each direction.
    constexpr size_t kTotal = 12 * 1024 * 1024;
    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    std::string blob(kTotal, '\0');
    for (size_t i = 0; i < kTotal; ++i)
        blob[i] = testpool::pattern_byte(i);
    ServerLog log;
    // Once the upload is complete, the server sends the same bytes back as one queued write.
    auto server =
        testpool::start_server(log, [&, received = size_t{0}](PoolConn& conn, std::string_view b) mutable {
            // The count lives in the handler itself and persists between calls. Chunk sizes do not
            // matter, as only the running total is compared, and the client sends exactly kTotal
            // bytes, so the reply goes out once.
            received += b.size();
            if (received == kTotal)
                conn.send(blob);
        });
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        // 192 writes of 64 KiB. After each one the drain holds the loop back until no more than 1
        // MiB is outstanding.
        for (size_t off = 0; off < kTotal; off += 64 * 1024) {
            CO_ASSERT((co_await conn->write(blob.substr(off, 64 * 1024))).has_value());
            // Bounded queueing, as a producer that waits for the peer would do.
            CO_ASSERT((co_await conn->drain(1024 * 1024)).has_value());
        }
        auto got = co_await receive_bytes(*conn, kTotal);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(got->size(), kTotal);
        EXPECT_TRUE(*got == blob) << "download differs";
        co_await conn->close();
    });
    EXPECT_TRUE(done);
    // The reply starts only after the handler has counted the whole upload, so a finished download
    // means the server had received everything by then.
    std::lock_guard lock(log.m);
    EXPECT_TRUE(log.bytes == blob) << "upload differs (" << log.bytes.size() << " bytes)";
}

TEST(QuicStream, SendQueueStaysWithinItsBound) {
    // Writes alone, no drain: every write returns with at most the bound unacknowledged.
    constexpr size_t kTotal = 4 * 1024 * 1024;
    // With a 16 KiB bound, four pieces fill the queue, and the 1024 writes have to pause for
    // acknowledgements again and again.
    constexpr size_t kPiece = 4 * 1024;
    ServerLog log;
    auto server = testpool::start_server(log, nullptr);
    QuicLimits limits;
    limits.max_unacked = 16 * 1024;
    uint64_t most = 0;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect(server->address(),
                                                     testpool::pin_check(server->cert_pin()), limits);
        CO_ASSERT(conn.has_value());
        for (size_t off = 0; off < kTotal; off += kPiece) {
            std::string piece(kPiece, '\0');
            for (size_t i = 0; i < kPiece; ++i)
                piece[i] = testpool::pattern_byte(off + i);
            CO_ASSERT((co_await conn->write(std::move(piece))).has_value());
            // Sampled straight after each write returns, when the queue is fullest, and compared
            // with the bound once the run is over.
            most = std::max(most, conn->unacked());
        }
        // Waits for the rest to be acknowledged, so that the close does not cut off the tail of
        // the upload.
        CO_ASSERT((co_await conn->drain()).has_value());
        co_await conn->close();
    });
    EXPECT_TRUE(done);
    EXPECT_LE(most, limits.max_unacked);
    // An acknowledgement says that the peer's QUIC layer has the bytes, not that the application
    // has taken them, so the log is awaited separately. The size check also keeps the index in the
    // loop below within range.
    ASSERT_TRUE(log.wait_for([](ServerLog& l) { return l.bytes.size() == kTotal; }));
    std::lock_guard lock(log.m);
    for (size_t i = 0; i < kTotal; ++i)
        if (log.bytes[i] != testpool::pattern_byte(i))
            FAIL() << "upload differs at byte " << i;
}

TEST(QuicStream, LongExchangeOfFramedMessages) {
    // The server answers every Share frame with a ShareAck of the same job id, as the pool does.
    ServerLog log;
    // The reader belongs to the handler and keeps a partial frame from one call to the next,
    // because chunk boundaries need not match frame boundaries.
    auto server =
        testpool::start_server(log, [reader = FrameReader{}](PoolConn& conn, std::string_view b) mutable {
            for (;;) {
                // feed() returns how many bytes it took, and only those are removed. The loop then
                // goes round again, so several frames in one chunk are all answered; it stops at a
                // malformed frame or when no complete one is left.
                b.remove_prefix(reader.feed(b));
                auto msg = reader.next();
                if (!msg || !*msg)
                    return;
                if (auto share = (*msg)->get_if<Msg::Share>())
                    conn.send(*encode_frame(Msg::ShareAck{share->job_id, true, std::nullopt, {}}));
            }
        });
    constexpr uint64_t kRounds = 3000;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        FrameReader reader;
        std::string pending;
        // One share is outstanding at a time: the next is sent only after the previous ack has
        // been read. The ack read in a round must therefore carry that round's number, and a lost,
        // doubled or swapped answer shows up at once.
        for (uint64_t round = 1; round <= kRounds; ++round) {
            std::string frame = *encode_frame(Msg::Share{round, std::string(128, 'a')});
            CO_ASSERT((co_await conn->write(std::move(frame))).has_value());
            std::optional<Msg> answer;
            while (!answer) {
                // The reader is tried before the connection is asked for more, so an answer that
                // is already buffered is not waited for. Bytes the reader did not take stay in
                // `pending` for the next pass.
                pending.erase(0, reader.feed(pending));
                auto next = reader.next();
                CO_ASSERT(next.has_value());
                if (*next) {
                    answer = std::move(**next);
                    break;
                }
                auto r = co_await conn->receive();
                // The server does not end its stream in this exchange, so a fin is a failure too;
                // going on after it would wait for an answer that cannot come.
                CO_ASSERT(r.has_value() && !r->fin);
                pending += r->bytes;
            }
            auto ack = answer->get_if<Msg::ShareAck>();
            CO_ASSERT(ack != nullptr);
            CO_ASSERT(ack->job_id == round);
        }
        co_await conn->close();
    });
    EXPECT_TRUE(done);
}

TEST(QuicClose, ByeReachesTheServerWithCodeZero) {
    ServerLog log;
    auto server = testpool::start_server(log, nullptr);
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        CO_ASSERT((co_await conn->write("last words")).has_value());
        // Waits until the text is acknowledged; closing a QUIC connection does not wait for data
        // still in flight.
        CO_ASSERT((co_await conn->drain()).has_value());
        co_await conn->close("bye");
        // A closed connection has to report an error in both directions rather than suspend, or
        // this coroutine would hang.
        auto after = co_await conn->receive();
        EXPECT_FALSE(after.has_value());
        EXPECT_FALSE((co_await conn->write("too late")).has_value());
    });
    EXPECT_TRUE(done);
    // The close packet reaches the server on its own schedule, after the client is done, so the
    // test waits for the logged end before reading the log.
    ASSERT_TRUE(log.wait_for([](ServerLog& l) { return !l.ends.empty(); }));
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.bytes, "last words");
    EXPECT_TRUE(log.stream_end);
    ASSERT_EQ(log.ends.size(), 1u);
    EXPECT_EQ(log.ends[0].kind, ConnEnd::Kind::peer_closed);
    // QUIC has separate close frames for the transport and the application; code and reason here
    // must have come in the application's.
    EXPECT_TRUE(log.ends[0].application);
    EXPECT_EQ(log.ends[0].code, 0u);
    EXPECT_EQ(log.ends[0].reason, "bye");
}

// close() is not called. The connection is a local of the coroutine, and its destruction at the
// end must tell the server, which would otherwise learn of it only through its idle timeout.
TEST(QuicClose, ReleasedConnectionIsClosedAtOnce) {
    ServerLog log;
    auto server = testpool::start_server(log, echo);
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        // One round trip confirms the handshake; a close before that travels as a transport close.
        CO_ASSERT((co_await conn->write("x")).has_value());
        CO_ASSERT((co_await receive_bytes(*conn, 1)).has_value());
    });
    EXPECT_TRUE(done);
    ASSERT_TRUE(log.wait_for([](ServerLog& l) { return !l.ends.empty(); }));
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.ends[0].kind, ConnEnd::Kind::peer_closed);
    EXPECT_TRUE(log.ends[0].application);
    EXPECT_EQ(log.ends[0].code, 0u);
}

// The receiver is taken by value, so it lives in the coroutine's own frame and does not depend on
// the caller's variables. `out` must outlive the coroutine, which runs detached.
asio::awaitable<void> receive_once(QuicReceiver rx, std::optional<Result<QuicReceived>>* out) {
    *out = co_await rx.receive();
}

TEST(QuicClose, ReceiverEndsWhenTheConnectionIsReleased) {
    ServerLog log;
    auto server = testpool::start_server(log, nullptr);
    // Declared outside the client coroutine because the detached reader writes to it. Empty means
    // that the receive is still pending.
    std::optional<Result<QuicReceived>> reader_saw;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        asio::co_spawn(co_await asio::this_coro::executor, receive_once(conn->receiver(), &reader_saw),
                       asio::detached);
        co_await sleep_for(50ms);
        // Proves that the receive was really waiting before the release; otherwise an error from
        // earlier would pass for the expected one.
        EXPECT_FALSE(reader_saw.has_value());
        { QuicConnection released = std::move(*conn); }
        // The block above moved the connection into a local that was destroyed at its closing
        // brace. The pause gives the reader's coroutine a turn to resume and store its result.
        co_await sleep_for(10ms);
        CO_ASSERT(reader_saw.has_value());
        CO_ASSERT(!reader_saw->has_value());
        EXPECT_EQ(reader_saw->error().full(), "connection released");
    });
    EXPECT_TRUE(done);
}

// Each action runs when the client's "go" arrives, so the connection is fully set up by then. A
// clean end of the stream is a successful receive with fin set and no bytes, whereas a close or a
// lost peer is an error that names the server.
TEST(QuicClose, ServerSideEndsReachTheClientsReceive) {
    struct Case {
        const char* name;
        std::function<void(PoolConn&)> act;
        bool fin;              // the receive reports the end of the stream
        const char* contains;  // otherwise: the receive fails with this text
    } cases[] = {
        {"close", [](PoolConn& c) { c.close(7, "maintenance"); }, false,
         "(application code 7: \"maintenance\")"},
        {"finish", [](PoolConn& c) { c.finish(); }, true, ""},
        {"drop", [](PoolConn& c) { c.drop(); }, false, "(idle timeout)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        auto server = testpool::start_server(log, [&](PoolConn& conn, std::string_view) { c.act(conn); });
        QuicLimits limits;
        limits.keep_alive = 100ms;
        // Only the "drop" case depends on this limit. The client's keep-alives every 100 ms must
        // not count as signs of life from the peer, or the silent server would never be noticed.
        limits.idle_timeout = 600ms;
        bool done = testpool::run_client([&]() -> asio::awaitable<void> {
            auto conn = co_await QuicConnection::connect(server->address(),
                                                         testpool::pin_check(server->cert_pin()), limits);
            CO_ASSERT(conn.has_value());
            CO_ASSERT((co_await conn->write("go")).has_value());
            auto r = co_await conn->receive();
            if (c.fin) {
                CO_ASSERT(r.has_value());
                EXPECT_TRUE(r->fin);
                EXPECT_TRUE(r->bytes.empty());
                co_await conn->close();
            } else {
                CO_ASSERT(!r.has_value());
                EXPECT_NE(r.error().full().find(c.contains), std::string::npos) << r.error().full();
                EXPECT_NE(r.error().full().find(server->address()), std::string::npos) << r.error().full();
            }
        });
        EXPECT_TRUE(done);
    }
}

TEST(QuicClose, WritesFailOnceTheStreamOrTheConnectionCannotTakeThem) {
    // The server answers "go" with "ok", and acts on the first bytes of the 1 MiB write that follows.
    struct Case {
        const char* name;
        std::function<void(PoolConn&)> act;
        const char* text;  // the second write fails with this, after the server's address
    } cases[] = {
        {"stops reading", [](PoolConn& c) { c.stop_reading(5); },
         " stopped reading the stream (STOP_SENDING)"},
        {"resets its half", [](PoolConn& c) { c.reset(6); }, " reset the stream (application code 6)"},
        // The write cannot complete while nobody acknowledges; the idle timeout ends it.
        {"goes silent", [](PoolConn& c) { c.drop(); }, " lost: nothing heard for 600 ms (idle timeout)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        auto server =
            testpool::start_server(log, [&, seen = size_t{0}](PoolConn& conn, std::string_view b) mutable {
                // `seen` is 0 when "go" arrives and is answered, then 2 for the first chunk of the
                // large write, which triggers the action. After that it is larger, so further
                // chunks do nothing and the action runs once.
                if (seen == 0)
                    conn.send("ok");
                else if (seen == 2)
                    c.act(conn);
                seen += b.size();
            });
        QuicLimits limits;
        limits.keep_alive = 100ms;
        limits.idle_timeout = 600ms;
        bool done = testpool::run_client([&]() -> asio::awaitable<void> {
            auto conn = co_await QuicConnection::connect(server->address(),
                                                         testpool::pin_check(server->cert_pin()), limits);
            CO_ASSERT(conn.has_value());
            CO_ASSERT((co_await conn->write("go")).has_value());
            // Waiting for "ok" keeps "go" and the large write apart; sent together, they could
            // arrive as one chunk and `seen` would skip the value 2.
            CO_ASSERT((co_await receive_bytes(*conn, 2)).has_value());
            // Large enough that the server acts on the first chunk while the write is still under
            // way.
            auto r = co_await conn->write(std::string(1024 * 1024, 'x'));
            CO_ASSERT(!r.has_value());
            EXPECT_NE(r.error().full().find(server->address() + c.text), std::string::npos)
                << r.error().full();
            // The failure has to be lasting: a small write that would fit any queue is refused as
            // well.
            EXPECT_FALSE((co_await conn->write("more")).has_value());
        });
        EXPECT_TRUE(done);
    }
}

TEST(QuicClose, WriteThatTheStreamDoesNotTakeFailsAtItsLimit) {
    // The server reads but never opens its windows again: 1000 bytes of stream, and no more.
    ServerLog log;
    testpool::ServerOptions options;
    options.stream_window = 1000;
    options.extend_windows = false;
    auto server = testpool::start_server(log, nullptr, options);
    QuicLimits limits;
    limits.write_limit = 300ms;
    MonoClock::duration waited{};
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect(server->address(),
                                                     testpool::pin_check(server->cert_pin()), limits);
        CO_ASSERT(conn.has_value());
        CO_ASSERT((co_await conn->write(std::string(600, 'a'))).has_value());
        const MonoTime start = mono_now();
        auto r = co_await conn->write(std::string(600, 'b'));
        waited = mono_now() - start;
        CO_ASSERT(!r.has_value());
        const std::string text = server->address() +
                                 " did not take a 600-byte message within 300 ms (the stream's flow-control "
                                 "window is closed)";
        EXPECT_EQ(r.error().full(), text);
        // The stream holds part of that message: nothing may follow it.
        auto after = co_await conn->write("c");
        CO_ASSERT(!after.has_value());
        EXPECT_EQ(after.error().full(), text);
        co_await conn->close();
    });
    EXPECT_TRUE(done);
    EXPECT_GE(waited, 300ms);
    ASSERT_TRUE(log.wait_for([](ServerLog& l) { return !l.ends.empty(); }));
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.bytes, std::string(600, 'a') + std::string(400, 'b'));
}

TEST(QuicKeepAlive, QuietConnectionOutlivesItsIdleTimeout) {
    ServerLog log;
    auto server = testpool::start_server(log, echo);
    QuicLimits limits;
    limits.keep_alive = 100ms;
    limits.idle_timeout = 1000ms;
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect(server->address(),
                                                     testpool::pin_check(server->cert_pin()), limits);
        CO_ASSERT(conn.has_value());
        // Keep-alives go out every 100 ms, about ten in each idle timeout, and are the only thing
        // that can hold the connection open during this pause.
        co_await sleep_for(3000ms);  // three idle timeouts without a byte of stream data
        CO_ASSERT((co_await conn->write("still there?")).has_value());
        auto got = co_await receive_bytes(*conn, 12);
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, "still there?");
        co_await conn->close();
    });
    EXPECT_TRUE(done);
    std::lock_guard lock(log.m);
    ASSERT_FALSE(log.ends.empty());
    EXPECT_EQ(log.ends[0].kind, ConnEnd::Kind::peer_closed);
}

TEST(QuicWakeup, AnotherThreadHandsBytesToTheConnection) {
    // As the share relay will: a plain thread queues items and wakes the connection's coroutine.
    ServerLog log;
    auto server = testpool::start_server(log, echo);
    constexpr int kItems = 500;
    std::mutex m;
    std::deque<std::string> handed;
    std::string expected;
    // One producer and one queue keep the items in order, so the echo can be compared with a
    // single string built in advance.
    for (int i = 0; i < kItems; ++i)
        expected += fmt::format("item {};", i);
    bool done = testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        CO_ASSERT(conn.has_value());
        // Held by a shared pointer because two threads use it: the producer notifies while the
        // coroutine waits.
        auto wake = std::make_shared<quic::Wakeup>(conn->get_executor());
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) {
                {
                    // The item is queued before the notification, so a coroutine woken by it finds
                    // something to take. The lock is released first, so the woken side does not
                    // run into it.
                    std::lock_guard lock(m);
                    handed.push_back(fmt::format("item {};", i));
                }
                quic::notify_from_any_thread(wake);
                // Ten short pauses, at items 0, 50 and so on up to 450, make the coroutine meet
                // both bursts and an empty queue.
                if (i % 50 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
        int taken = 0;
        while (taken < kItems) {
            std::deque<std::string> batch;
            {
                std::lock_guard lock(m);
                // Takes everything queued at once and leaves an empty queue behind. The writes
                // then run without the mutex, which must not be held across a co_await, where the
                // producer would be blocked for as long as the coroutine is suspended.
                batch.swap(handed);
            }
            if (batch.empty()) {
                // A notification can come between the swap and this wait. It must still end the
                // wait, or the last items could stay in the queue with nobody left to signal them.
                co_await wake->wait();
                continue;
            }
            // Write results are ignored on purpose: leaving the coroutine here would destroy a
            // thread that has not been joined, which ends the program. A failed write shows up
            // below as missing bytes instead.
            for (auto& item : batch)
                (void)co_await conn->write(std::move(item));
            taken += static_cast<int>(batch.size());
        }
        // Joined before the next CO_ASSERT, which may leave the coroutine. All 500 items have been
        // taken by now, so the producer is at its end and the join is short.
        producer.join();
        auto got = co_await receive_bytes(*conn, expected.size());
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, expected);
        co_await conn->close();
    });
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vt
