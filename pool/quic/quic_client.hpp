#pragma once
// The pool's QUIC transport, client side: one connection with one client-opened bidirectional stream,
// driven by a single-threaded io_context. Every member is called on that io_context's thread; other
// threads reach it through asio::post (see quic/wakeup.hpp for waking a waiting coroutine). A
// connection is released before its io_context, or with it (pending coroutines holding it are
// destroyed with the io_context).

#include <gnutls/gnutls.h>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vt {

namespace quic {
class ClientConn;
}

// Decides on the server's certificate from inside the TLS handshake; an error refuses it and its
// text becomes the connect failure.
using CertCheck = std::function<Result<void>(gnutls_session_t)>;

struct QuicLimits {
    std::chrono::milliseconds handshake_timeout{15000};
    std::chrono::milliseconds keep_alive{5000};
    std::chrono::milliseconds idle_timeout{30000};
    // Bound of the send queue: a write waits while the stream holds this many bytes the peer has not
    // acknowledged (a write larger than the bound waits for an empty queue).
    uint64_t max_unacked = 4 * 1024 * 1024;
    // How long one write may wait for the stream to take its bytes: a peer that keeps the connection
    // alive but never opens its flow-control window must not hold the writer for good.
    std::chrono::milliseconds write_limit{30000};
};

struct QuicReceived {
    std::string bytes;  // in stream order, possibly empty when `fin` is set
    bool fin = false;   // the peer has finished its sending half: nothing follows
};

// "1.2.3.4:5" or "[::1]:5" used as it stands; otherwise host and port are looked up (off the runtime's
// thread) and the first IPv4 answer is taken, else the first answer.
asio::awaitable<Result<asio::ip::udp::endpoint>> resolve_pool_address(std::string address);

// An IPv4 address and port, or an IPv6 address in square brackets and port.
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

// The receiving half for a task that must not keep the connection alive: once the QuicConnection is
// released, receive() fails with "connection released".
class QuicReceiver {
  public:
    asio::awaitable<Result<QuicReceived>> receive();

  private:
    friend class QuicConnection;
    explicit QuicReceiver(std::weak_ptr<quic::ClientConn> impl) : impl_(std::move(impl)) {}
    std::weak_ptr<quic::ClientConn> impl_;
};

class QuicConnection {
  public:
    // Binds UDP to 0.0.0.0:0 or [::]:0 by the peer's family and completes the handshake (TLS 1.3, ALPN
    // "y7-pool/1", server name "localhost", `check` for the certificate), then opens the stream.
    static asio::awaitable<Result<QuicConnection>> connect(std::string address, CertCheck check,
                                                           QuicLimits limits = {});

    QuicConnection(QuicConnection&&) noexcept;
    QuicConnection& operator=(QuicConnection&&) noexcept;
    // Releasing an open connection closes it at once (code 0, no reason, no linger).
    ~QuicConnection();

    // The bytes received since the last call, waiting for some when there are none. Fails once the
    // connection has ended (with the reason) or the peer reset the stream. Receive credit is given back
    // as bytes are taken here. Cancellation-safe: a cancelled wait (operation_aborted) loses no bytes.
    asio::awaitable<Result<QuicReceived>> receive();

    QuicReceiver receiver() const { return QuicReceiver(impl_); }

    // Writes bytes on the stream, waiting for room in the send queue (QuicLimits::max_unacked), then until
    // the stream has taken every one of them into its packets (flow control and congestion control
    // allow it); they are kept until the peer acknowledges them.
    // Fails with the connection's end, once the stream takes no more bytes (the peer stopped reading it
    // with STOP_SENDING, reset its own half or closed it), or when the bytes are not taken within
    // QuicLimits::write_limit; after that the stream holds part of them, and every later write fails.
    // One writer at a time.
    asio::awaitable<Result<void>> write(std::string bytes);

    // Waits until at most `max_unacked` written bytes await acknowledgement; fails as write() does.
    asio::awaitable<Result<void>> drain(uint64_t max_unacked = 0);

    // Finishes the stream, closes with application code 0 and `reason`, and lingers about three probe
    // timeouts answering late packets with the close again.
    asio::awaitable<void> close(std::string_view reason = "bye");

    const asio::ip::udp::endpoint& peer() const;
    asio::ip::udp::endpoint local() const;
    uint64_t unacked() const;
    asio::any_io_executor get_executor() const;

  private:
    explicit QuicConnection(std::shared_ptr<quic::ClientConn> impl);
    std::shared_ptr<quic::ClientConn> impl_;
};

}  // namespace vt
