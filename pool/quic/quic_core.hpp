#pragma once
// What the client and the test server share of driving one ngtcp2 connection with one bidirectional
// stream: the callback table, the GnuTLS session set-up, the stream's send queue and the packet writer.
// The owner supplies the socket, the timer and the reaction to events.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/gnutls.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace vt::quic {

inline constexpr std::string_view kAlpn = "y7-pool/1";
inline constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 time: steady-clock nanoseconds.
inline ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now().time_since_epoch()).count());
}
// UINT64_MAX means "never"; it must not wrap into a signed duration.
MonoTime time_point_of(ngtcp2_tstamp ts);

inline ngtcp2_duration to_ngtcp2(std::chrono::nanoseconds d) {
    return static_cast<ngtcp2_duration>(d.count());
}

// Stream bytes handed to ngtcp2 stay referenced by it until acknowledged, so they stay here, in place,
// until then. Chunks live in a deque (elements never move); a chunk no byte of which has been handed
// out yet may still grow, which packs many small messages into few vectors.
class SendQueue {
  public:
    void push(std::string bytes);
    // Vectors over the bytes not yet handed to ngtcp2, from the write cursor on.
    size_t unsent(ngtcp2_vec* out, size_t max) const;
    // `n` more bytes were accepted by ngtcp2.
    void advance(size_t n);
    // Everything below stream offset `end` has been acknowledged.
    void acked_to(uint64_t end);

    bool has_unsent() const { return sent_ < end_; }
    uint64_t sent() const { return sent_; }
    uint64_t unacked() const { return end_ - acked_; }
    uint64_t total() const { return end_; }

  private:
    static constexpr size_t kCoalesceLimit = 16 * 1024;
    std::deque<std::string> chunks_;
    uint64_t front_offset_ = 0;  // stream offset of chunks_.front()[0]
    uint64_t end_ = 0;           // bytes pushed so far
    uint64_t sent_ = 0;          // bytes handed to ngtcp2
    uint64_t acked_ = 0;
    size_t cur_ = 0;      // chunk holding the write cursor
    size_t cur_pos_ = 0;  // cursor within that chunk
};

// How a connection ended, as the local side saw it.
struct PeerClose {
    bool application = false;  // application CONNECTION_CLOSE (else transport)
    uint64_t code = 0;
    std::string reason;
};

class ConnCore {
  public:
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;
    virtual ~ConnCore();

    ngtcp2_conn* conn() const { return conn_; }
    bool handshake_done() const { return handshake_done_; }
    int64_t stream_id() const { return stream_id_; }

  protected:
    ConnCore();

    // Frees the ngtcp2 connection and the TLS session; a subclass owning the credentials calls it first.
    void release();

    // The callbacks both roles need, plus the role's own.
    static ngtcp2_callbacks callbacks(bool server);
    // The GnuTLS session over `cred`: TLS 1.3 only, ALPN exactly `alpn` (mandatory; none when empty).
    Result<void> setup_tls(gnutls_certificate_credentials_t cred, bool server, std::string_view alpn = kAlpn);

    // Writes what congestion control, pacing and flow control allow; each datagram goes to send_packet().
    // Returns 0 or a fatal ngtcp2 error code.
    int write_packets(ngtcp2_tstamp ts);
    // Builds the CONNECTION_CLOSE datagram into close_packet_ (kept for resending).
    int make_close_packet(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp ts);
    // Gives back receive credit for bytes the application has consumed.
    void consumed(size_t n);
    // What the peer sent when it closed (after NGTCP2_ERR_DRAINING).
    PeerClose peer_close() const;
    // A readable text for a failure code of read_pkt / handle_expiry / writev_stream.
    std::string failure_text(int rv) const;

    virtual void send_packet(const ngtcp2_path& path, const uint8_t* data, size_t len) = 0;
    virtual void on_stream_bytes(const uint8_t* data, size_t len, bool fin) = 0;
    virtual void on_handshake_done() {}
    virtual void on_stream_open(int64_t /*stream_id*/) {}
    virtual void on_stream_reset(uint64_t /*app_code*/) {}
    // The stream is gone for good (both halves), with the application code when one was exchanged.
    virtual void on_stream_closed(std::optional<uint64_t> /*app_code*/) {}
    // ngtcp2 refused the stream's bytes: its sending half was shut (the peer's STOP_SENDING) or the
    // stream is gone. `rv` is NGTCP2_ERR_STREAM_SHUT_WR or NGTCP2_ERR_STREAM_NOT_FOUND.
    virtual void on_stream_refused(int /*rv*/) {}
    virtual void on_acked() {}
    // GnuTLS certificate hook; return 0 to accept, -1 to refuse (record why in tls_failure_).
    virtual int on_verify() { return 0; }

    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    int64_t stream_id_ = -1;
    SendQueue sendq_;
    bool fin_requested_ = false;
    bool fin_written_ = false;
    bool handshake_done_ = false;
    std::string tls_failure_;
    std::vector<uint8_t> close_packet_;
    std::array<uint8_t, NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE> txbuf_{};

  private:
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static int verify_hook(gnutls_session_t session);
    static int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t offset,
                                   const uint8_t* data, size_t len, void* user, void* stream_user);
    static int cb_acked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t len, void* user,
                        void* stream_user);
    static int cb_handshake_completed(ngtcp2_conn*, void* user);
    static int cb_stream_open(ngtcp2_conn*, int64_t stream_id, void* user);
    static int cb_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t final_size, uint64_t app_code,
                               void* user, void* stream_user);
    static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t app_code, void* user,
                               void* stream_user);
    static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
    static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
};

// "alert {}: {}" with the alert's number and GnuTLS's name for it.
std::string alert_text(uint8_t alert);

// Random bytes from GnuTLS's generator (connection ids, tokens).
void random_bytes(uint8_t* dest, size_t len);

}  // namespace vt::quic
