#include "testing/testpool/quic_server.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <ctime>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/hex.hpp"
#include "pool/gnutls_init.hpp"
#include "pool/quic/expiry_timer.hpp"
#include "pool/quic/quic_core.hpp"

namespace vt::testpool {

using asio::ip::udp;

namespace {

constexpr uint64_t kConnWindow = 1024 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 8 * 1024 * 1024;

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

struct SelfSigned {
    Credentials cred;  // shared with every connection's TLS session, which must not outlive it
    std::vector<uint8_t> der;
    std::array<uint8_t, 32> pin{};
};

// An ECDSA P-256 key and a certificate for "localhost" signed by itself, made with GnuTLS (no certtool
// subprocess).
Result<SelfSigned> make_self_signed() {
    init_gnutls();
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    SelfSigned out;
    auto cleanup = [&] {
        if (crt)
            gnutls_x509_crt_deinit(crt);
        if (key)
            gnutls_x509_privkey_deinit(key);
    };
    auto check = [&](int rv, const char* what) -> Result<void> {
        if (rv < 0)
            return fail("test certificate: {}: {}", what, gnutls_strerror(rv));
        return {};
    };
    Result<void> r = check(gnutls_x509_privkey_init(&key), "key init");
    if (r)
        r = check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                               GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                  "key generation");
    if (r)
        r = check(gnutls_x509_crt_init(&crt), "certificate init");
    std::array<uint8_t, 16> serial{};
    quic::random_bytes(serial.data(), serial.size());
    serial[0] &= 0x7f;
    const time_t now = time(nullptr);
    if (r)
        r = check(gnutls_x509_crt_set_version(crt, 3), "version");
    if (r)
        r = check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
    if (r)
        r = check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    if (r)
        r = check(gnutls_x509_crt_set_expiration_time(crt, now + 7 * 86400), "expiration");
    if (r)
        r = check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9), "name");
    if (r)
        r = check(
            gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET),
            "alt name");
    if (r)
        r = check(gnutls_x509_crt_set_key(crt, key), "key");
    if (r)
        r = check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
    if (r)
        r = check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    if (r)
        r = check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    if (r)
        r = check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signature");
    gnutls_datum_t der{};
    if (r)
        r = check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
    if (r) {
        out.der.assign(der.data, der.data + der.size);
        gnutls_free(der.data);
        r = check(gnutls_hash_fast(GNUTLS_DIG_SHA256, out.der.data(), out.der.size(), out.pin.data()),
                  "hash");
    }
    gnutls_certificate_credentials_t cred = nullptr;
    if (r)
        r = check(gnutls_certificate_allocate_credentials(&cred), "credentials");
    if (r)
        out.cred = Credentials(cred, gnutls_certificate_free_credentials);
    if (r)
        r = check(gnutls_certificate_set_x509_key(cred, &crt, 1, key), "credentials key");
    cleanup();
    if (!r)
        return std::unexpected(r.error());
    return out;
}

}  // namespace

class ServerConn;

struct QuicTestServer::Impl {
    asio::io_context io{1};
    udp::socket sock{io};
    udp::endpoint local;
    HandlerFactory factory;
    ServerOptions options;
    SelfSigned cert;
    std::map<udp::endpoint, std::shared_ptr<ServerConn>> conns;
    std::set<udp::endpoint> silenced;
    uint64_t next_id = 1;
    bool stopping = false;
    std::array<uint8_t, 65536> rxbuf{};
    udp::endpoint from;
    std::thread thread;

    ~Impl();
    void read_next();
    void on_datagram(size_t n);
    void forget(const udp::endpoint& ep);
};

class ServerConn final : public quic::ConnCore,
                         public PoolConn,
                         public std::enable_shared_from_this<ServerConn> {
  public:
    ServerConn(QuicTestServer::Impl& srv, const udp::endpoint& remote, uint64_t id,
               std::unique_ptr<ConnHandler> handler)
        : srv_(srv),
          cred_(srv.cert.cred),
          remote_(remote),
          id_(id),
          handler_(std::move(handler)),
          timer_(srv.io.get_executor()) {}
    // The TLS session goes before the credentials it uses.
    ~ServerConn() override { release(); }

    Result<void> init(const ngtcp2_pkt_hd& hd);
    void on_datagram(const uint8_t* data, size_t n);
    void shutdown_for_stop();

    uint64_t id() const override { return id_; }
    void send(std::string bytes) override {
        if (state_ != State::open)
            return;
        sendq_.push(std::move(bytes));
        schedule_write();
    }
    void finish() override {
        if (state_ != State::open)
            return;
        fin_requested_ = true;
        schedule_write();
    }
    void reset(uint64_t code) override { shutdown_half(&ngtcp2_conn_shutdown_stream_write, code); }
    void stop_reading(uint64_t code) override { shutdown_half(&ngtcp2_conn_shutdown_stream_read, code); }
    void close(uint64_t code, std::string reason) override {
        asio::post(srv_.io, [self = shared_from_this(), code, reason = std::move(reason)] {
            self->do_close(code, reason);
        });
    }
    void drop() override {
        asio::post(srv_.io, [self = shared_from_this()] {
            if (self->state_ == State::gone)
                return;
            self->srv_.silenced.insert(self->remote_);
            self->end(ConnEnd{ConnEnd::Kind::dropped, false, 0, {}}, false);
        });
    }
    bool open() const override { return state_ == State::open; }

  private:
    enum class State { open, closing, draining, gone };

    void do_close(uint64_t code, const std::string& reason);
    void shutdown_half(int (*how)(ngtcp2_conn*, int64_t, uint64_t), uint64_t code) {
        if (state_ != State::open || stream_id_ < 0)
            return;
        if (how(conn_, stream_id_, code) == 0)
            schedule_write();
    }
    void flush();
    void schedule_write();
    void arm_timer();
    void on_timer();
    void fail_transport(int rv);
    // Tells the handler and forgets the connection, at once or after lingering ~3 PTO.
    void end(ConnEnd info, bool linger);

    void send_packet(const ngtcp2_path&, const uint8_t* data, size_t len) override {
        asio::error_code ec;
        srv_.sock.send_to(asio::buffer(data, len), remote_, 0, ec);
    }
    void on_stream_bytes(const uint8_t* data, size_t len, bool fin) override {
        if (len > 0) {
            if (state_ == State::open)
                handler_->on_bytes(*this, std::string_view(reinterpret_cast<const char*>(data), len));
            if (srv_.options.extend_windows)
                consumed(len);
        }
        if (fin && state_ == State::open)
            handler_->on_stream_end(*this);
    }
    void on_stream_open(int64_t) override { handler_->on_stream_open(*this); }

    QuicTestServer::Impl& srv_;
    Credentials cred_;
    udp::endpoint remote_;
    uint64_t id_;
    std::unique_ptr<ConnHandler> handler_;
    quic::ExpiryTimer timer_;
    ngtcp2_path path_{};
    State state_ = State::open;
    bool write_scheduled_ = false;
};

Result<void> ServerConn::init(const ngtcp2_pkt_hd& hd) {
    path_.local.addr = srv_.local.data();
    path_.local.addrlen = static_cast<ngtcp2_socklen>(srv_.local.size());
    path_.remote.addr = remote_.data();
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

    ngtcp2_cid scid;
    scid.datalen = 16;
    quic::random_bytes(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic::timestamp();
    settings.initial_rtt = quic::to_ngtcp2(std::chrono::milliseconds(100));
    settings.max_stream_window = kMaxStreamWindow;
    settings.max_window = kMaxConnWindow;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = srv_.options.stream_window;
    params.initial_max_data = kConnWindow;
    params.initial_max_streams_bidi = 1;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = quic::to_ngtcp2(srv_.options.idle_timeout);
    params.original_dcid = hd.dcid;

    const ngtcp2_callbacks cb = callbacks(true);
    const int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings,
                                          &params, nullptr, this);
    if (rv != 0)
        return fail("QUIC server connection: {}", ngtcp2_strerror(rv));
    return setup_tls(cred_.get(), true, srv_.options.alpn);
}

void ServerConn::on_datagram(const uint8_t* data, size_t n) {
    if (state_ == State::closing) {
        asio::error_code ec;
        srv_.sock.send_to(asio::buffer(close_packet_), remote_, 0, ec);
        return;
    }
    if (state_ != State::open)
        return;
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, n, quic::timestamp());
    if (rv == NGTCP2_ERR_DRAINING) {
        const quic::PeerClose pc = peer_close();
        end(ConnEnd{ConnEnd::Kind::peer_closed, pc.application, pc.code, pc.reason}, true);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        end(ConnEnd{ConnEnd::Kind::failed, false, 0, "connection dropped by the QUIC stack"}, false);
        return;
    }
    if (rv != 0) {
        fail_transport(rv);
        return;
    }
    schedule_write();
}

void ServerConn::fail_transport(int rv) {
    ngtcp2_connection_close_error ccerr;
    if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    const std::string why = failure_text(rv);
    if (make_close_packet(ccerr, quic::timestamp()) == 0) {
        send_packet(path_, close_packet_.data(), close_packet_.size());
        state_ = State::closing;
    }
    end(ConnEnd{ConnEnd::Kind::failed, false, 0, why}, state_ == State::closing);
}

void ServerConn::do_close(uint64_t code, const std::string& reason) {
    if (state_ != State::open)
        return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    if (make_close_packet(ccerr, quic::timestamp()) == 0) {
        send_packet(path_, close_packet_.data(), close_packet_.size());
        state_ = State::closing;
    }
    end(ConnEnd{ConnEnd::Kind::closed, true, code, reason}, state_ == State::closing);
}

void ServerConn::shutdown_for_stop() {
    if (state_ == State::open) {
        ngtcp2_connection_close_error ccerr;
        static constexpr std::string_view why = "server stopping";
        ngtcp2_connection_close_error_set_application_error(
            &ccerr, 0, reinterpret_cast<const uint8_t*>(why.data()), why.size());
        if (make_close_packet(ccerr, quic::timestamp()) == 0)
            send_packet(path_, close_packet_.data(), close_packet_.size());
        end(ConnEnd{ConnEnd::Kind::server_stopped, true, 0, std::string(why)}, false);
    }
    state_ = State::gone;
    asio::error_code ec;
    timer_.cancel();
}

void ServerConn::end(ConnEnd info, bool linger) {
    if (state_ == State::gone)
        return;
    if (state_ == State::open)
        state_ = info.kind == ConnEnd::Kind::peer_closed ? State::draining : State::gone;
    if (!linger)
        state_ = State::gone;
    handler_->on_closed(*this, info);
    if (!linger) {
        timer_.cancel();
        asio::post(srv_.io, [self = shared_from_this()] { self->srv_.forget(self->remote_); });
        return;
    }
    // Closing or draining: keep the entry for ~3 PTO so late packets are answered or swallowed.
    timer_.cancel();
    timer_.arm(MonoClock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)),
               [self = shared_from_this()] {
                   if (self->state_ == State::gone)
                       return;
                   self->state_ = State::gone;
                   self->srv_.forget(self->remote_);
               });
}

void ServerConn::flush() {
    if (state_ != State::open)
        return;
    const int rv = write_packets(quic::timestamp());
    if (rv != 0) {
        fail_transport(rv);
        return;
    }
    arm_timer();
}

void ServerConn::schedule_write() {
    if (write_scheduled_)
        return;
    write_scheduled_ = true;
    asio::post(srv_.io, [self = shared_from_this()] {
        self->write_scheduled_ = false;
        self->flush();
    });
}

void ServerConn::arm_timer() {
    timer_.arm(quic::time_point_of(ngtcp2_conn_get_expiry(conn_)),
               [self = shared_from_this()] { self->on_timer(); });
}

void ServerConn::on_timer() {
    if (state_ != State::open)
        return;
    const ngtcp2_tstamp now = quic::timestamp();
    if (now < ngtcp2_conn_get_expiry(conn_)) {
        arm_timer();
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end(ConnEnd{ConnEnd::Kind::idle_timeout, false, 0, {}}, false);
        return;
    }
    if (rv != 0) {
        fail_transport(rv);
        return;
    }
    flush();
}

// --- the server ---

QuicTestServer::Impl::~Impl() {
    conns.clear();
}

void QuicTestServer::Impl::read_next() {
    sock.async_receive_from(asio::buffer(rxbuf), from, [this](const asio::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted || !sock.is_open())
            return;
        if (!ec)
            on_datagram(n);
        // Take what else is queued in one go; the writes it causes are coalesced.
        for (int i = 0; i < 64 && sock.is_open(); ++i) {
            asio::error_code aec;
            if (sock.available(aec) == 0 || aec)
                break;
            n = sock.receive_from(asio::buffer(rxbuf), from, 0, aec);
            if (aec)
                break;
            on_datagram(n);
        }
        read_next();
    });
}

void QuicTestServer::Impl::on_datagram(size_t n) {
    if (silenced.count(from))
        return;
    if (auto it = conns.find(from); it != conns.end()) {
        auto conn = it->second;
        conn->on_datagram(rxbuf.data(), n);
        return;
    }
    if (stopping)
        return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, rxbuf.data(), n) != 0)
        return;
    auto conn = std::make_shared<ServerConn>(*this, from, next_id++, factory());
    if (!conn->init(hd))
        return;
    conns[from] = conn;
    conn->on_datagram(rxbuf.data(), n);
}

void QuicTestServer::Impl::forget(const udp::endpoint& ep) {
    conns.erase(ep);
}

Result<std::unique_ptr<QuicTestServer>> QuicTestServer::start(HandlerFactory factory, ServerOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->factory = std::move(factory);
    impl->options = options;
    auto cert = make_self_signed();
    if (!cert)
        return std::unexpected(cert.error());
    impl->cert = std::move(*cert);
    asio::error_code ec;
    impl->sock.open(udp::v4(), ec);
    if (!ec)
        impl->sock.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec)
        impl->local = impl->sock.local_endpoint(ec);
    if (ec)
        return fail("test pool: cannot bind UDP 127.0.0.1:0: {}", ec.message());
    impl->read_next();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        auto guard = asio::make_work_guard(raw->io);
        raw->io.run();
    });
    return std::unique_ptr<QuicTestServer>(new QuicTestServer(std::move(impl)));
}

QuicTestServer::QuicTestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicTestServer::~QuicTestServer() {
    stop();
}

void QuicTestServer::stop() {
    if (!impl_->thread.joinable())
        return;
    Impl* raw = impl_.get();
    asio::post(raw->io, [raw] {
        raw->stopping = true;
        auto conns = raw->conns;
        for (auto& [ep, conn] : conns)
            conn->shutdown_for_stop();
        asio::error_code ec;
        raw->sock.close(ec);
        raw->io.stop();
    });
    impl_->thread.join();
    impl_->conns.clear();
}

void QuicTestServer::post(std::function<void()> fn) {
    asio::post(impl_->io, std::move(fn));
}

uint16_t QuicTestServer::port() const {
    return impl_->local.port();
}
std::string QuicTestServer::address() const {
    return fmt::format("127.0.0.1:{}", port());
}
const std::array<uint8_t, 32>& QuicTestServer::cert_pin() const {
    return impl_->cert.pin;
}
std::string QuicTestServer::cert_pin_hex() const {
    return hex_encode(impl_->cert.pin);
}
const std::vector<uint8_t>& QuicTestServer::cert_der() const {
    return impl_->cert.der;
}

}  // namespace vt::testpool
