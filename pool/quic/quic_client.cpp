#include "pool/quic/quic_client.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include <fmt/format.h>

#ifdef _WIN32
#include <mstcpip.h>
#include <windows.h>
#endif

#include "platform/text.hpp"
#include "pool/gnutls_init.hpp"
#include "pool/quic/expiry_timer.hpp"
#include "pool/quic/quic_core.hpp"
#include "pool/quic/wakeup.hpp"

namespace vt {

using asio::ip::udp;
namespace {
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Initial flow-control windows; auto-tuning widens them up to the max_* settings.
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnWindow = 1024 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 8 * 1024 * 1024;
// Below ngtcp2's 333 ms default: the first flights are paced by it before any RTT sample exists.
constexpr auto kInitialRtt = std::chrono::milliseconds(100);

bool is_digits(std::string_view s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Host and port of "host:port" / "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<udp::endpoint> parse_numeric(std::string_view text) {
    const auto hp = split_host_port(text);
    if (!hp || !is_digits(hp->second))
        return std::nullopt;
    const unsigned long port = std::stoul(hp->second);
    if (port > 65535)
        return std::nullopt;
    asio::error_code ec;
    asio::ip::address addr;
    if (text.front() == '[')
        addr = asio::ip::make_address_v6(hp->first, ec);
    else
        addr = asio::ip::make_address_v4(hp->first, ec);
    if (ec)
        return std::nullopt;
    return udp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string close_text(const udp::endpoint& peer, const quic::PeerClose& pc) {
    // QUIC carries a TLS alert as the transport error 0x100 + the alert.
    const bool tls_alert = !pc.application && pc.code >= 0x100 && pc.code <= 0x1ff;
    std::string what = pc.application ? fmt::format("application code {}", pc.code)
                       : tls_alert    ? "TLS " + quic::alert_text(static_cast<uint8_t>(pc.code - 0x100))
                                      : fmt::format("transport error {:#x}", pc.code);
    if (!pc.reason.empty())
        what += ": " + peer_text_quoted(pc.reason);
    return fmt::format("connection closed by {} ({})", endpoint_text(peer), what);
}

}  // namespace

std::string endpoint_text(const udp::endpoint& ep) {
    if (ep.address().is_v6())
        return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<Result<udp::endpoint>> resolve_pool_address(std::string address) {
    if (auto ep = parse_numeric(address))
        co_return *ep;
    const auto hp = split_host_port(address);
    if (!hp)
        co_return std::unexpected(
            Error("no port given").context(fmt::format("pool address {}", peer_text(address))));
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, answers] = co_await resolver.async_resolve(hp->first, hp->second, as_tuple_awaitable);
    if (ec)
        co_return std::unexpected(
            Error(ec.message()).context(fmt::format("pool address {}", peer_text(address))));
    std::optional<udp::endpoint> first;
    for (const auto& a : answers) {
        if (a.endpoint().address().is_v4())
            co_return a.endpoint();
        if (!first)
            first = a.endpoint();
    }
    if (!first)
        co_return std::unexpected(Error::format("pool address {} did not resolve", peer_text(address)));
    co_return *first;
}

namespace quic {

class ClientConn : public ConnCore, public std::enable_shared_from_this<ClientConn> {
  public:
    ClientConn(const asio::any_io_executor& ex, CertCheck check, QuicLimits limits, udp::endpoint peer)
        : ex_(ex),
          sock_(ex),
          timer_(ex),
          hs_timer_(ex),
          rx_wake_(ex),
          tx_wake_(ex),
          check_(std::move(check)),
          limits_(limits),
          peer_(peer) {}

    ~ClientConn() override {
        release();
        if (cred_)
            gnutls_certificate_free_credentials(cred_);
    }

    Result<void> start();
    asio::awaitable<Result<void>> established();
    asio::awaitable<Result<QuicReceived>> receive();
    asio::awaitable<Result<void>> write(std::string bytes);
    asio::awaitable<Result<void>> drain(uint64_t max_unacked);
    asio::awaitable<void> close(std::string reason);
    void abandon();

    const udp::endpoint& peer() const { return peer_; }
    udp::endpoint local() const { return local_; }
    uint64_t unacked() const { return sendq_.unacked(); }
    const asio::any_io_executor& executor() const { return ex_; }

  private:
    enum class State { connecting, open, closing, done };

    void read_next();
    void on_read(const asio::error_code& ec, size_t n);
    void handle_datagram(size_t n);
    void flush();
    void schedule_write();
    void arm_timer();
    void on_timer();
    // Ends the connection with `why`; while connecting it becomes a handshake failure.
    void fail(std::string why);
    void finish(Error reason);
    void send_close_for(int liberr);

    void send_packet(const ngtcp2_path& path, const uint8_t* data, size_t len) override;
    void on_stream_bytes(const uint8_t* data, size_t len, bool fin) override;
    void on_handshake_done() override { rx_wake_.notify(); }
    void on_stream_reset(uint64_t app_code) override;
    void on_stream_closed(std::optional<uint64_t> app_code) override;
    void on_stream_refused(int rv) override;
    void on_acked() override { tx_wake_.notify(); }
    // A write can no longer complete: the stream's or the connection's failure.
    std::optional<Error> write_failure() const;
    // A write whose bytes the stream did not take within the limit.
    Error stall_error(size_t size, std::string_view cause) const;
    int on_verify() override;

    asio::any_io_executor ex_;
    udp::socket sock_;
    ExpiryTimer timer_;
    asio::steady_timer hs_timer_;
    Wakeup rx_wake_;
    Wakeup tx_wake_;
    CertCheck check_;
    QuicLimits limits_;
    udp::endpoint peer_;
    udp::endpoint local_;
    ngtcp2_path path_{};
    gnutls_certificate_credentials_t cred_ = nullptr;
    State state_ = State::connecting;
    bool write_scheduled_ = false;
    std::string inbox_;
    bool peer_fin_ = false;
    std::optional<Error> stream_error_;
    std::optional<Error> write_error_;  // the stream takes no more bytes
    std::optional<Error> ended_;
    std::array<uint8_t, 65536> rxbuf_{};
};

Result<void> ClientConn::start() {
    asio::error_code ec;
    const bool v6 = peer_.address().is_v6();
    sock_.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec)
        sock_.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec)
        return vt::fail("cannot bind a UDP socket to {}: {}", v6 ? "[::]:0" : "0.0.0.0:0", ec.message());
#ifdef _WIN32
    // Winsock would otherwise fail later receives after one ICMP "port unreachable".
    if (!ec) {
        BOOL report = FALSE;
        DWORD returned = 0;
        (void)WSAIoctl(sock_.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                       &returned, nullptr, nullptr);
    }
#endif
    // Connected, so the local address in the path is concrete and stable.
    sock_.connect(peer_, ec);
    if (!ec)
        local_ = sock_.local_endpoint(ec);
    if (ec)
        return vt::fail("cannot reach {} over UDP: {}", endpoint_text(peer_), ec.message());
    path_.local.addr = local_.data();
    path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path_.remote.addr = peer_.data();
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(peer_.size());

    ngtcp2_cid dcid, scid;
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN + 10;
    scid.datalen = 16;
    random_bytes(dcid.data, dcid.datalen);
    random_bytes(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.initial_rtt = to_ngtcp2(kInitialRtt);
    settings.handshake_timeout = UINT64_MAX;  // our own limit, with our own text
    settings.max_stream_window = kMaxStreamWindow;
    settings.max_window = kMaxConnWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ngtcp2(limits_.idle_timeout);

    const ngtcp2_callbacks cb = callbacks(false);
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                    &params, nullptr, this);
    if (rv != 0)
        return vt::fail("QUIC connection: {}", ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ngtcp2(limits_.keep_alive));

    // No trust store: the certificate is judged by check_ alone.
    vt::init_gnutls();
    if ((rv = gnutls_certificate_allocate_credentials(&cred_)) != 0)
        return vt::fail("TLS credentials: {}", gnutls_strerror(rv));
    if (auto r = setup_tls(cred_, false); !r)
        return r;

    hs_timer_.expires_after(limits_.handshake_timeout);
    hs_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && self->state_ == State::connecting)
            self->finish(Error::format("QUIC handshake with {} timed out (UDP port reachable?)",
                                       endpoint_text(self->peer_)));
    });
    read_next();
    flush();
    return {};
}

asio::awaitable<Result<void>> ClientConn::established() {
    auto self = shared_from_this();
    while (state_ == State::connecting && !handshake_done_)
        co_await rx_wake_.wait();
    if (state_ != State::connecting)
        co_return std::unexpected(*ended_);
    hs_timer_.cancel();
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_, &proto) != 0 ||
        std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
        send_close_for(NGTCP2_ERR_PROTO);
        fail(fmt::format("the server did not agree on {}", kAlpn));
        co_return std::unexpected(*ended_);
    }
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_id_, nullptr); rv != 0) {
        send_close_for(rv);
        finish(Error::format("cannot open the stream to {}: {}", endpoint_text(peer_), ngtcp2_strerror(rv)));
        co_return std::unexpected(*ended_);
    }
    state_ = State::open;
    co_return Result<void>{};
}

namespace {

// An ICMP "port unreachable" for an earlier datagram, as the receive reports it.
bool refused_datagram(const asio::error_code& ec) {
    if (ec == asio::error::connection_refused)
        return true;
#ifdef _WIN32
    // Winsock says "reset" on a UDP socket, and a completion port may give the Win32 codes themselves.
    if (ec == asio::error::connection_reset)
        return true;
    if (ec.category() == asio::system_category() &&
        (ec.value() == ERROR_PORT_UNREACHABLE || ec.value() == ERROR_CONNECTION_REFUSED))
        return true;
#endif
    return false;
}

}  // namespace

void ClientConn::read_next() {
    sock_.async_receive(
        asio::buffer(rxbuf_),
        [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->on_read(ec, n); });
}

void ClientConn::on_read(const asio::error_code& ec, size_t n) {
    if (state_ == State::done)
        return;
    if (ec) {
        // ICMP "port unreachable" surfaces on a connected socket; the handshake limit or the idle
        // timeout decides when to give up, not one refused datagram.
        if (refused_datagram(ec)) {
            read_next();
        } else if (ec != asio::error::operation_aborted) {
            fail(fmt::format("UDP receive from {}: {}", endpoint_text(peer_), ec.message()));
        }
        return;
    }
    handle_datagram(n);
    // Take what else is queued before answering, so one flush acknowledges a whole burst.
    for (int i = 0; i < 64 && state_ != State::done; ++i) {
        asio::error_code aec;
        if (sock_.available(aec) == 0 || aec)
            break;
        n = sock_.receive(asio::buffer(rxbuf_), 0, aec);
        if (aec)
            break;
        handle_datagram(n);
    }
    // Posted, not called: a coroutine woken by these packets runs first, so its reply leaves with the
    // acknowledgement instead of arming the ack-delay timer.
    schedule_write();
    if (state_ != State::done)
        read_next();
}

void ClientConn::handle_datagram(size_t n) {
    if (state_ == State::done)
        return;
    if (state_ == State::closing) {
        // The peer has not seen our CONNECTION_CLOSE yet.
        asio::error_code ec;
        sock_.send(asio::buffer(close_packet_), 0, ec);
        return;
    }
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, rxbuf_.data(), n, timestamp());
    if (rv == 0)
        return;
    if (rv == NGTCP2_ERR_DRAINING) {
        fail(close_text(peer_, peer_close()));
        return;
    }
    send_close_for(rv);
    fail(failure_text(rv));
}

void ClientConn::send_close_for(int liberr) {
    ngtcp2_connection_close_error ccerr;
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    if (make_close_packet(ccerr, timestamp()) == 0) {
        asio::error_code ec;
        sock_.send(asio::buffer(close_packet_), 0, ec);
    }
}

void ClientConn::flush() {
    if (state_ != State::connecting && state_ != State::open)
        return;
    const uint64_t sent_before = sendq_.sent();
    const int rv = write_packets(timestamp());
    if (rv != 0) {
        send_close_for(rv);
        fail(failure_text(rv));
        return;
    }
    if (sendq_.sent() != sent_before)
        tx_wake_.notify();
    arm_timer();
}

void ClientConn::schedule_write() {
    if (write_scheduled_)
        return;
    write_scheduled_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->write_scheduled_ = false;
        self->flush();
    });
}

void ClientConn::arm_timer() {
    timer_.arm(time_point_of(ngtcp2_conn_get_expiry(conn_)),
               [self = shared_from_this()] { self->on_timer(); });
}

void ClientConn::on_timer() {
    if (state_ != State::connecting && state_ != State::open)
        return;
    const ngtcp2_tstamp now = timestamp();
    if (now < ngtcp2_conn_get_expiry(conn_)) {
        arm_timer();
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        if (state_ == State::connecting)
            finish(Error::format("QUIC handshake with {} timed out (UDP port reachable?)",
                                 endpoint_text(peer_)));
        else
            finish(Error::format("connection to {} lost: nothing heard for {} ms (idle timeout)",
                                 endpoint_text(peer_), limits_.idle_timeout.count()));
        return;
    }
    if (rv != 0) {
        send_close_for(rv);
        fail(failure_text(rv));
        return;
    }
    flush();
}

void ClientConn::fail(std::string why) {
    if (state_ == State::connecting)
        finish(Error(std::move(why))
                   .context(fmt::format("QUIC handshake with {} failed", endpoint_text(peer_))));
    else
        finish(Error(std::move(why)));
}

void ClientConn::finish(Error reason) {
    if (state_ == State::done)
        return;
    state_ = State::done;
    ended_ = std::move(reason);
    asio::error_code ec;
    timer_.cancel();
    hs_timer_.cancel();
    sock_.close(ec);
    rx_wake_.notify();
    tx_wake_.notify();
}

void ClientConn::send_packet(const ngtcp2_path&, const uint8_t* data, size_t len) {
    // A lost datagram is recovered by QUIC; the idle timeout catches a path that stays dead.
    asio::error_code ec;
    sock_.send(asio::buffer(data, len), 0, ec);
}

void ClientConn::on_stream_bytes(const uint8_t* data, size_t len, bool fin) {
    inbox_.append(reinterpret_cast<const char*>(data), len);
    if (fin)
        peer_fin_ = true;
    rx_wake_.notify();
}

void ClientConn::on_stream_reset(uint64_t app_code) {
    if (!stream_error_)
        stream_error_ =
            Error::format("{} reset the stream (application code {})", endpoint_text(peer_), app_code);
    rx_wake_.notify();
    tx_wake_.notify();
}

void ClientConn::on_stream_closed(std::optional<uint64_t> app_code) {
    if (write_error_ || state_ != State::open)
        return;
    write_error_ = app_code ? Error::format("{} closed the stream (application code {})",
                                            endpoint_text(peer_), *app_code)
                            : Error::format("{} closed the stream", endpoint_text(peer_));
    tx_wake_.notify();
}

void ClientConn::on_stream_refused(int rv) {
    if (write_error_)
        return;
    write_error_ = rv == NGTCP2_ERR_STREAM_SHUT_WR
                       ? Error::format("{} stopped reading the stream (STOP_SENDING)", endpoint_text(peer_))
                       : Error::format("{} closed the stream", endpoint_text(peer_));
    tx_wake_.notify();
}

std::optional<Error> ClientConn::write_failure() const {
    if (state_ == State::done)
        return ended_;
    if (write_error_)
        return write_error_;
    // A peer that abandoned its half will answer nothing more: writing on is pointless.
    if (stream_error_)
        return stream_error_;
    return std::nullopt;
}

int ClientConn::on_verify() {
    Result<void> r = vt::fail("no certificate check");
    if (check_) {
        try {
            r = check_(tls_);
        } catch (const std::exception& e) {
            r = vt::fail("certificate check: {}", e.what());
        }
    }
    if (r)
        return 0;
    tls_failure_ = r.error().full();
    return -1;
}

asio::awaitable<Result<QuicReceived>> ClientConn::receive() {
    auto self = shared_from_this();
    for (;;) {
        if (!inbox_.empty() || peer_fin_) {
            QuicReceived got;
            got.bytes.swap(inbox_);
            got.fin = peer_fin_;
            if (!got.bytes.empty() && (state_ == State::open || state_ == State::closing)) {
                consumed(got.bytes.size());
                schedule_write();
            }
            co_return got;
        }
        if (stream_error_)
            co_return std::unexpected(*stream_error_);
        if (state_ == State::done)
            co_return std::unexpected(*ended_);
        co_await rx_wake_.wait();
    }
}

asio::awaitable<Result<void>> ClientConn::write(std::string bytes) {
    auto self = shared_from_this();
    if (auto failure = write_failure())
        co_return std::unexpected(*failure);
    if (state_ != State::open || fin_requested_)
        co_return vt::fail("the connection to {} is closing", endpoint_text(peer_));
    const size_t size = bytes.size();
    const MonoTime deadline = MonoClock::now() + limits_.write_limit;
    asio::steady_timer limit(ex_, deadline);
    limit.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
        if (auto conn = weak.lock(); conn && !ec)
            conn->tx_wake_.notify();
    });
    // Room first: a peer that holds back its acknowledgements must not make the queue grow without end.
    while (sendq_.unacked() > 0 && sendq_.unacked() + size > limits_.max_unacked) {
        co_await tx_wake_.wait();
        if (auto failure = write_failure())
            co_return std::unexpected(*failure);
        if (state_ != State::open || fin_requested_)
            co_return vt::fail("the connection to {} is closing", endpoint_text(peer_));
        if (MonoClock::now() >= deadline)
            co_return std::unexpected(stall_error(
                size, fmt::format("{} bytes written before it are not acknowledged", sendq_.unacked())));
    }
    const uint64_t begin = sendq_.total();
    sendq_.push(std::move(bytes));
    const uint64_t end = sendq_.total();
    schedule_write();
    // Only the bytes ngtcp2 has taken into packets count as written; they are kept until acknowledged.
    for (;;) {
        if (sendq_.sent() >= end)
            co_return Result<void>{};
        if (auto failure = write_failure())
            co_return std::unexpected(*failure);
        if (MonoClock::now() >= deadline) {
            // Part of the frame may be on its way: nothing written after it could be read correctly.
            const uint64_t taken = sendq_.sent() > begin ? sendq_.sent() - begin : 0;
            std::string cause;
            if (ngtcp2_conn_get_max_stream_data_left(conn_, stream_id_) == 0)
                cause = "the stream's flow-control window is closed";
            else if (ngtcp2_conn_get_max_data_left(conn_) == 0)
                cause = "the connection's flow-control window is closed";
            else
                cause = fmt::format("{} of its bytes were sent", taken);
            write_error_ = stall_error(size, cause);
            co_return std::unexpected(*write_error_);
        }
        co_await tx_wake_.wait();
    }
}

Error ClientConn::stall_error(size_t size, std::string_view cause) const {
    return Error::format("{} did not take a {}-byte message within {} ms ({})", endpoint_text(peer_), size,
                         limits_.write_limit.count(), cause);
}

asio::awaitable<Result<void>> ClientConn::drain(uint64_t max_unacked) {
    auto self = shared_from_this();
    for (;;) {
        if (sendq_.unacked() <= max_unacked)
            co_return Result<void>{};
        if (auto failure = write_failure())
            co_return std::unexpected(*failure);
        co_await tx_wake_.wait();
    }
}

asio::awaitable<void> ClientConn::close(std::string reason) {
    auto self = shared_from_this();
    if (state_ != State::open)
        co_return;
    // Finishing the stream is a courtesy, but one that goes out before the CONNECTION_CLOSE: when pacing
    // holds the FIN back, wait for its turn (at most one probe timeout), then close.
    fin_requested_ = true;
    flush();
    const MonoTime fin_deadline = MonoClock::now() + std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    while (state_ == State::open && !fin_written_ && MonoClock::now() < fin_deadline) {
        asio::steady_timer turn(ex_, std::min(fin_deadline, time_point_of(ngtcp2_conn_get_expiry(conn_))));
        co_await turn.async_wait(as_tuple_awaitable);
        flush();
    }
    if (state_ != State::open)
        co_return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, 0, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    if (make_close_packet(ccerr, timestamp()) != 0) {
        finish(Error("connection closed"));
        co_return;
    }
    asio::error_code ec;
    sock_.send(asio::buffer(close_packet_), 0, ec);
    state_ = State::closing;
    timer_.cancel();
    asio::steady_timer linger(ex_, std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    co_await linger.async_wait(as_tuple_awaitable);
    finish(Error("connection closed"));
}

void ClientConn::abandon() {
    if (state_ == State::open || state_ == State::connecting) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        if (make_close_packet(ccerr, timestamp()) == 0) {
            asio::error_code ec;
            sock_.send(asio::buffer(close_packet_), 0, ec);
        }
    }
    finish(Error("connection released"));
}

}  // namespace quic

// --- QuicConnection ---

QuicConnection::QuicConnection(std::shared_ptr<quic::ClientConn> impl) : impl_(std::move(impl)) {}
QuicConnection::QuicConnection(QuicConnection&&) noexcept = default;
QuicConnection& QuicConnection::operator=(QuicConnection&& other) noexcept {
    if (this != &other) {
        if (impl_)
            impl_->abandon();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
QuicConnection::~QuicConnection() {
    if (impl_)
        impl_->abandon();
}

asio::awaitable<Result<QuicConnection>> QuicConnection::connect(std::string address, CertCheck check,
                                                                QuicLimits limits) {
    auto peer = co_await resolve_pool_address(address);
    if (!peer)
        co_return std::unexpected(peer.error());
    auto impl = std::make_shared<quic::ClientConn>(co_await asio::this_coro::executor, std::move(check),
                                                   limits, *peer);
    if (auto r = impl->start(); !r) {
        impl->abandon();
        co_return std::unexpected(r.error());
    }
    if (auto r = co_await impl->established(); !r)
        co_return std::unexpected(r.error());
    co_return QuicConnection(std::move(impl));
}

asio::awaitable<Result<QuicReceived>> QuicConnection::receive() {
    return impl_->receive();
}
asio::awaitable<Result<QuicReceived>> QuicReceiver::receive() {
    auto impl = impl_.lock();
    if (!impl)
        co_return std::unexpected(Error("connection released"));
    co_return co_await impl->receive();
}
asio::awaitable<Result<void>> QuicConnection::write(std::string bytes) {
    return impl_->write(std::move(bytes));
}
asio::awaitable<Result<void>> QuicConnection::drain(uint64_t max_unacked) {
    return impl_->drain(max_unacked);
}
asio::awaitable<void> QuicConnection::close(std::string_view reason) {
    return impl_->close(std::string(reason));
}
const udp::endpoint& QuicConnection::peer() const {
    return impl_->peer();
}
udp::endpoint QuicConnection::local() const {
    return impl_->local();
}
uint64_t QuicConnection::unacked() const {
    return impl_->unacked();
}
asio::any_io_executor QuicConnection::get_executor() const {
    return impl_->executor();
}

}  // namespace vt
