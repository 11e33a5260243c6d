// Loopback speed of the pool's QUIC transport against the test pool's server (on its own thread):
// round trips of small framed messages over one connection, and one-way throughput.

#include <benchmark/benchmark.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "pool/wire.hpp"
#include "testing/testpool/harness.hpp"

namespace vt {
namespace {

using testpool::PoolConn;

// Share frames answered by ShareAck frames, one at a time: the session's request/answer pattern.
void BM_RoundTrip(benchmark::State& state) {
    testpool::ServerLog log;
    auto server =
        testpool::start_server(log, [reader = FrameReader{}](PoolConn& conn, std::string_view b) mutable {
            for (;;) {
                b.remove_prefix(reader.feed(b));
                auto msg = reader.next();
                if (!msg || !*msg)
                    return;
                if (auto share = (*msg)->get_if<Msg::Share>())
                    conn.send(*encode_frame(Msg::ShareAck{share->job_id, true, std::nullopt, {}}));
            }
        });
    const std::string nonce(128, 'c');
    testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn =
            co_await QuicConnection::connect(server->address(), testpool::pin_check(server->cert_pin()));
        if (!conn) {
            state.SkipWithError(conn.error().full().c_str());
            co_return;
        }
        FrameReader reader;
        std::string pending;
        uint64_t id = 0;
        for (auto _ : state) {
            std::string frame = *encode_frame(Msg::Share{++id, nonce});
            (void)co_await conn->write(std::move(frame));
            for (;;) {
                pending.erase(0, reader.feed(pending));
                auto next = reader.next();
                if (next && *next)
                    break;
                auto r = co_await conn->receive();
                if (!r || r->fin) {
                    state.SkipWithError("connection ended");
                    co_return;
                }
                pending += r->bytes;
            }
        }
        co_await conn->close();
    });
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->MinTime(2.0);

// Client to server: chunks of 64 KiB with at most 4 MiB unacknowledged; the server only counts.
void BM_Upload(benchmark::State& state) {
    std::atomic<uint64_t> received{0};
    // Counts without keeping the bytes.
    auto counting = testpool::QuicTestServer::start([&] {
        struct Counter : testpool::ConnHandler {
            std::atomic<uint64_t>& n;
            explicit Counter(std::atomic<uint64_t>& n) : n(n) {}
            void on_bytes(PoolConn&, std::string_view b) override { n += b.size(); }
        };
        return std::make_unique<Counter>(received);
    });
    const std::string chunk(64 * 1024, 'u');
    testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect((*counting)->address(),
                                                     testpool::pin_check((*counting)->cert_pin()));
        if (!conn) {
            state.SkipWithError(conn.error().full().c_str());
            co_return;
        }
        for (auto _ : state) {
            (void)co_await conn->write(chunk);
            if (!(co_await conn->drain(4 * 1024 * 1024))) {
                state.SkipWithError("connection ended");
                co_return;
            }
        }
        (void)co_await conn->drain(0);
        co_await conn->close();
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Upload)->UseRealTime()->MinTime(2.0);

// Server to client: the server keeps 4 MiB queued ahead of what the client has taken.
void BM_Download(benchmark::State& state) {
    const std::string chunk(64 * 1024, 'd');
    // Every byte from the client asks for one more chunk.
    auto server = testpool::QuicTestServer::start([&] {
        struct Feeder : testpool::ConnHandler {
            const std::string& chunk;
            explicit Feeder(const std::string& c) : chunk(c) {}
            void on_bytes(PoolConn& conn, std::string_view b) override {
                for (size_t i = 0; i < b.size(); ++i)
                    conn.send(chunk);
            }
        };
        return std::make_unique<Feeder>(chunk);
    });
    testpool::run_client([&]() -> asio::awaitable<void> {
        auto conn = co_await QuicConnection::connect((*server)->address(),
                                                     testpool::pin_check((*server)->cert_pin()));
        if (!conn) {
            state.SkipWithError(conn.error().full().c_str());
            co_return;
        }
        (void)co_await conn->write(std::string(64, 'g'));
        uint64_t got = 0;
        uint64_t asked = 64;
        for (auto _ : state) {
            const uint64_t want = got + chunk.size();
            while (got < want) {
                auto r = co_await conn->receive();
                if (!r || r->fin) {
                    state.SkipWithError("connection ended");
                    co_return;
                }
                got += r->bytes.size();
            }
            // Keep 64 chunks requested ahead.
            const uint64_t target = got / chunk.size() + 64;
            if (target > asked) {
                (void)co_await conn->write(std::string(target - asked, 'g'));
                asked = target;
            }
        }
        co_await conn->close();
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Download)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vt
