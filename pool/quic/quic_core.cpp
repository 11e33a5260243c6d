#include "pool/quic/quic_core.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pool/gnutls_init.hpp"

namespace vt::quic {

MonoTime time_point_of(ngtcp2_tstamp ts) {
    if (ts == std::numeric_limits<ngtcp2_tstamp>::max())
        return MonoTime::max();
    return MonoTime(std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(ts)));
}

std::string alert_text(uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("alert {}: {}", alert, name ? name : "unknown");
}

void random_bytes(uint8_t* dest, size_t len) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0)
        std::fill_n(dest, len, uint8_t{0});
}

// --- SendQueue ---

void SendQueue::push(std::string bytes) {
    if (bytes.empty())
        return;
    end_ += bytes.size();
    const bool tail_untouched =
        !chunks_.empty() && (cur_ < chunks_.size() - 1 || cur_pos_ == 0) && cur_ < chunks_.size();
    if (tail_untouched && chunks_.back().size() + bytes.size() <= kCoalesceLimit) {
        chunks_.back() += bytes;
        return;
    }
    chunks_.push_back(std::move(bytes));
}

size_t SendQueue::unsent(ngtcp2_vec* out, size_t max) const {
    size_t n = 0;
    size_t pos = cur_pos_;
    for (size_t i = cur_; i < chunks_.size() && n < max; ++i, pos = 0) {
        const std::string& c = chunks_[i];
        out[n].base = reinterpret_cast<uint8_t*>(const_cast<char*>(c.data())) + pos;
        out[n].len = c.size() - pos;
        ++n;
    }
    return n;
}

void SendQueue::advance(size_t n) {
    sent_ += n;
    while (n > 0 && cur_ < chunks_.size()) {
        const size_t left = chunks_[cur_].size() - cur_pos_;
        if (n < left) {
            cur_pos_ += n;
            return;
        }
        n -= left;
        ++cur_;
        cur_pos_ = 0;
    }
}

void SendQueue::acked_to(uint64_t end) {
    acked_ = std::max(acked_, std::min(end, sent_));
    while (!chunks_.empty() && cur_ > 0 && front_offset_ + chunks_.front().size() <= acked_) {
        front_offset_ += chunks_.front().size();
        chunks_.pop_front();
        --cur_;
    }
}

// --- ConnCore ---

ConnCore::ConnCore() {
    conn_ref_.get_conn = &ConnCore::get_conn;
    conn_ref_.user_data = this;
}

ConnCore::~ConnCore() {
    release();
}

void ConnCore::release() {
    if (conn_)
        ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_)
        gnutls_deinit(tls_);
    tls_ = nullptr;
}

ngtcp2_conn* ConnCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
}

int ConnCore::verify_hook(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<ConnCore*>(ref->user_data)->on_verify();
}

int ConnCore::cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                                  const uint8_t* data, size_t len, void* user, void*) {
    auto* self = static_cast<ConnCore*>(user);
    if (stream_id != self->stream_id_) {
        // Not our stream: take the bytes off the flow-control books and forget them.
        ngtcp2_conn_extend_max_offset(self->conn_, len);
        return 0;
    }
    self->on_stream_bytes(data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
}

int ConnCore::cb_acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user, void*) {
    auto* self = static_cast<ConnCore*>(user);
    if (stream_id == self->stream_id_) {
        self->sendq_.acked_to(offset + len);
        self->on_acked();
    }
    return 0;
}

int ConnCore::cb_handshake_completed(ngtcp2_conn*, void* user) {
    auto* self = static_cast<ConnCore*>(user);
    self->handshake_done_ = true;
    self->on_handshake_done();
    return 0;
}

int ConnCore::cb_stream_open(ngtcp2_conn*, int64_t stream_id, void* user) {
    auto* self = static_cast<ConnCore*>(user);
    if (self->stream_id_ < 0 && ngtcp2_is_bidi_stream(stream_id)) {
        self->stream_id_ = stream_id;
        self->on_stream_open(stream_id);
    }
    return 0;
}

int ConnCore::cb_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_code, void* user,
                              void*) {
    auto* self = static_cast<ConnCore*>(user);
    if (stream_id == self->stream_id_)
        self->on_stream_reset(app_code);
    return 0;
}

int ConnCore::cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_code, void* user,
                              void*) {
    auto* self = static_cast<ConnCore*>(user);
    if (stream_id == self->stream_id_)
        self->on_stream_closed((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                   ? std::optional<uint64_t>(app_code)
                                   : std::nullopt);
    return 0;
}

void ConnCore::cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(dest, len);
}

int ConnCore::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

ngtcp2_callbacks ConnCore::callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &ConnCore::cb_rand;
    cb.get_new_connection_id = &ConnCore::cb_new_cid;
    cb.recv_stream_data = &ConnCore::cb_recv_stream_data;
    cb.acked_stream_data_offset = &ConnCore::cb_acked;
    cb.handshake_completed = &ConnCore::cb_handshake_completed;
    cb.stream_open = &ConnCore::cb_stream_open;
    cb.stream_reset = &ConnCore::cb_stream_reset;
    cb.stream_close = &ConnCore::cb_stream_close;
    return cb;
}

Result<void> ConnCore::setup_tls(gnutls_certificate_credentials_t cred, bool server, std::string_view alpn) {
    vt::init_gnutls();
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    int rv = gnutls_init(&tls_, flags);
    if (rv != 0)
        return fail("gnutls_init: {}", gnutls_strerror(rv));
    if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0)
        return fail("cannot configure the TLS session for QUIC");
    if ((rv = gnutls_priority_set_direct(tls_, kTlsPriority, nullptr)) != 0)
        return fail("TLS priority: {}", gnutls_strerror(rv));
    if ((rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return fail("TLS credentials: {}", gnutls_strerror(rv));
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                            static_cast<unsigned>(alpn.size())};
    // An empty `alpn` leaves ALPN out (a server that ignores the extension).
    if (!alpn.empty() && (rv = gnutls_alpn_set_protocols(tls_, &protocol, 1, GNUTLS_ALPN_MANDATORY)) != 0)
        return fail("TLS ALPN: {}", gnutls_strerror(rv));
    if (!server) {
        // The pin is what authenticates the pool; the name only fills the TLS field.
        if ((rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "localhost", 9)) != 0)
            return fail("TLS server name: {}", gnutls_strerror(rv));
        gnutls_session_set_verify_function(tls_, &ConnCore::verify_hook);
    }
    gnutls_session_set_ptr(tls_, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return {};
}

int ConnCore::write_packets(ngtcp2_tstamp ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const size_t payload = std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1);
    const size_t max_packets = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / payload, 1, 64);
    size_t packets = 0;
    bool stream_blocked = false;
    for (;;) {
        std::array<ngtcp2_vec, 16> vec{};
        size_t nvec = 0;
        int64_t sid = -1;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        size_t offered = 0;
        if (stream_id_ >= 0 && !stream_blocked) {
            nvec = sendq_.unsent(vec.data(), vec.size());
            for (size_t i = 0; i < nvec; ++i)
                offered += vec[i].len;
            const bool fin_now = fin_requested_ && !fin_written_ && !sendq_.has_unsent();
            if (nvec > 0 || fin_now)
                sid = stream_id_;
            if (fin_now)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf_.data(), txbuf_.size(),
                                                         &accepted, flags, sid, vec.data(), nvec, ts);
        if (accepted >= 0) {
            sendq_.advance(static_cast<size_t>(accepted));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(accepted) == offered)
                fin_written_ = true;
        }
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_WRITE_MORE:
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    stream_blocked = true;
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // The bytes will never leave: the owner must know. Other frames still go out.
                    stream_blocked = true;
                    if (sid >= 0)
                        on_stream_refused(static_cast<int>(n));
                    continue;
                default:
                    return static_cast<int>(n);
            }
        }
        if (n == 0)
            break;
        send_packet(ps.path, txbuf_.data(), static_cast<size_t>(n));
        if (++packets >= max_packets)
            break;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return 0;
}

int ConnCore::make_close_packet(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, txbuf_.data(), txbuf_.size(), &ccerr, ts);
    if (n < 0)
        return static_cast<int>(n);
    close_packet_.assign(txbuf_.data(), txbuf_.data() + n);
    return 0;
}

void ConnCore::consumed(size_t n) {
    if (n == 0 || !conn_)
        return;
    if (stream_id_ >= 0)
        ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

PeerClose ConnCore::peer_close() const {
    PeerClose pc;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    pc.application = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    pc.code = ccerr.error_code;
    if (ccerr.reason && ccerr.reasonlen)
        pc.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    return pc;
}

std::string ConnCore::failure_text(int rv) const {
    if (rv == NGTCP2_ERR_CRYPTO) {
        if (!tls_failure_.empty())
            return tls_failure_;
        return fmt::format("TLS handshake failed ({})",
                           alert_text(conn_ ? ngtcp2_conn_get_tls_alert(conn_) : 0));
    }
    return ngtcp2_strerror(rv);
}

}  // namespace vt::quic
