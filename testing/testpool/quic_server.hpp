#pragma once
// The QUIC side of the test pool: a server on 127.0.0.1 (free port) with a self-signed certificate made
// at start, ALPN "y7-pool/1", accepting connections and their client-opened bidirectional stream. It runs
// on its own thread and io_context; each connection gets its own ConnHandler, called on that thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vt::testpool {

// How a connection ended, from the server's side.
struct ConnEnd {
    enum class Kind {
        peer_closed,     // the client sent CONNECTION_CLOSE (code and reason below)
        closed,          // PoolConn::close
        dropped,         // PoolConn::drop
        idle_timeout,    // nothing heard for the idle timeout
        failed,          // a transport or TLS error (reason below)
        server_stopped,  // QuicTestServer::stop with the connection open
    };
    Kind kind = Kind::failed;
    bool application = false;  // for peer_closed: an application close (else a transport close)
    uint64_t code = 0;
    std::string reason;
};

// One accepted connection. Server thread only (inside a handler or through QuicTestServer::post);
// valid until on_closed has returned.
class PoolConn {
  public:
    virtual ~PoolConn() = default;
    virtual uint64_t id() const = 0;
    // Queues bytes on the stream (sent once the client has opened it).
    virtual void send(std::string bytes) = 0;
    // Finishes the server's sending half of the stream.
    virtual void finish() = 0;
    // Abandons the server's sending half (RESET_STREAM with `code`); the connection stays open.
    virtual void reset(uint64_t code) = 0;
    // Stops reading the client's half (STOP_SENDING with `code`); the connection stays open.
    virtual void stop_reading(uint64_t code) = 0;
    // CONNECTION_CLOSE with an application code and reason.
    virtual void close(uint64_t code, std::string reason) = 0;
    // Stops answering: every later packet of this client is ignored.
    virtual void drop() = 0;
    virtual bool open() const = 0;
};

class ConnHandler {
  public:
    virtual ~ConnHandler() = default;
    // The client opened its stream (its first bytes follow in on_bytes).
    virtual void on_stream_open(PoolConn&) {}
    // Bytes of the stream in order, as they arrive (any split).
    virtual void on_bytes(PoolConn& conn, std::string_view bytes) = 0;
    // The client finished its sending half.
    virtual void on_stream_end(PoolConn&) {}
    virtual void on_closed(PoolConn&, const ConnEnd&) {}
};

using HandlerFactory = std::function<std::unique_ptr<ConnHandler>()>;

struct ServerOptions {
    std::chrono::milliseconds idle_timeout{30000};
    std::string alpn = "y7-pool/1";  // the only protocol the server accepts; empty: no ALPN at all
    // The receive window of the client's stream at the start.
    uint64_t stream_window = 256 * 1024;
    // False: a peer that reads but never opens its windows again, so the client can send no more than
    // `stream_window` bytes on the stream.
    bool extend_windows = true;
};

class QuicTestServer {
  public:
    static Result<std::unique_ptr<QuicTestServer>> start(HandlerFactory factory, ServerOptions options = {});
    ~QuicTestServer();

    uint16_t port() const;
    // "127.0.0.1:port"
    std::string address() const;
    // SHA-256 of the certificate's DER, and the same as 64 lower-case hexadecimal digits.
    const std::array<uint8_t, 32>& cert_pin() const;
    std::string cert_pin_hex() const;
    const std::vector<uint8_t>& cert_der() const;

    // Runs `fn` on the server's thread (thread-safe).
    void post(std::function<void()> fn);
    // Closes open connections (code 0, "server stopping"), stops the thread and waits for it. Idempotent.
    void stop();

    struct Impl;

  private:
    explicit QuicTestServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt::testpool
