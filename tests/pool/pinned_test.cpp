#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <ctime>
#include <thread>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "platform/hex.hpp"
#include "pool/gnutls_init.hpp"
#include "pool/pinned.hpp"

namespace vt {
namespace {

#ifdef _WIN32
// Winsock is started once for the process; its sockets are closed by their own call.
const bool winsock_started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
int close_socket(int fd) {
    return closesocket(static_cast<SOCKET>(fd));
}
#else
int close_socket(int fd) {
    return close(fd);
}
#endif

TEST(CertPin, ParsesTrimmedHexOfEitherCase) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto a = parse_cert_pin(lower);
    auto b = parse_cert_pin("  " + upper + "\r\n");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(hex_encode(*a), lower);

    for (std::string bad : {lower.substr(0, 62), lower + "00", lower.substr(1), "0x" + lower.substr(2),
                            lower.substr(0, 30) + " " + lower.substr(30, 34), std::string("00:11:22"),
                            std::string(""), lower.substr(0, 63) + "g"}) {
        auto r = parse_cert_pin(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().chain(),
                  std::vector<std::string>{"pool certificate fingerprint must be 64 hex digits"});
    }
}

// ---------------------------------------------------------------- a real TLS 1.3 handshake

struct Key {
    gnutls_x509_privkey_t key = nullptr;
    Key() {
        vt::init_gnutls();
        gnutls_x509_privkey_init(&key);
        int rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    }
    ~Key() { gnutls_x509_privkey_deinit(key); }
};

struct Cert {
    gnutls_x509_crt_t crt = nullptr;
    std::vector<uint8_t> der;
    CertPin pin{};

    Cert(const Key& key, const std::string& name, time_t not_before, time_t not_after, uint8_t serial) {
        gnutls_x509_crt_init(&crt);
        gnutls_x509_crt_set_version(crt, 3);
        gnutls_x509_crt_set_serial(crt, &serial, 1);
        gnutls_x509_crt_set_activation_time(crt, not_before);
        gnutls_x509_crt_set_expiration_time(crt, not_after);
        gnutls_x509_crt_set_key(crt, key.key);
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size()));
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                             static_cast<unsigned>(name.size()), GNUTLS_FSAN_SET);
        gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
        gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
        int rc = gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA256, 0);
        EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
        gnutls_datum_t d{};
        gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
        der.assign(d.data, d.data + d.size);
        gnutls_free(d.data);
        gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), pin.data());
    }
    ~Cert() { gnutls_x509_crt_deinit(crt); }
};

const time_t kNow = time(nullptr);
const time_t kDay = 24 * 3600;

// What the client saw of one handshake.
struct Outcome {
    int rc = 0;
    bool hook_called = false;
    std::string pin_error;
};

struct ClientState {
    Pinned pinned;
    Outcome* out;
};

// The client's verify function, as the QUIC client installs it: refusing fails the handshake.
int pinned_hook(gnutls_session_t session) {
    auto* st = static_cast<ClientState*>(gnutls_session_get_ptr(session));
    st->out->hook_called = true;
    auto r = st->pinned.check(session);
    if (!r) {
        st->out->pin_error = r.error().full();
        return -1;
    }
    return 0;
}

constexpr const char* kTls13Only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Serves one handshake on 127.0.0.1 with `cert` and `key` and returns what the pinning client saw.
Outcome handshake(const Cert& cert, const Key& key, const CertPin& pin) {
    int listener = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::thread server([&] {
        int fd = static_cast<int>(accept(listener, nullptr, nullptr));
        gnutls_certificate_credentials_t cred;
        gnutls_certificate_allocate_credentials(&cred);
        // Lets the test server present a certificate with a private key that is not its own.
        gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
        gnutls_x509_crt_t chain[1] = {cert.crt};
        EXPECT_EQ(gnutls_certificate_set_x509_key(cred, chain, 1, key.key), 0);
        gnutls_session_t s;
        gnutls_init(&s, GNUTLS_SERVER);
        gnutls_priority_set_direct(s, kTls13Only, nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_transport_set_int(s, fd);
        gnutls_handshake_set_timeout(s, 10000);
        int rc;
        do {
            rc = gnutls_handshake(s);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        if (rc == 0)
            gnutls_bye(s, GNUTLS_SHUT_WR);
        gnutls_deinit(s);
        gnutls_certificate_free_credentials(cred);
        close_socket(fd);
    });

    Outcome out;
    ClientState st{Pinned{pin}, &out};
    int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    gnutls_certificate_credentials_t cred;  // no trust store: the pin is the only trust
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_priority_set_direct(s, kTls13Only, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_server_name_set(s, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_ptr(s, &st);
    gnutls_session_set_verify_function(s, pinned_hook);
    gnutls_transport_set_int(s, fd);
    gnutls_handshake_set_timeout(s, 10000);
    do {
        out.rc = gnutls_handshake(s);
    } while (out.rc < 0 && !gnutls_error_is_fatal(out.rc));
    if (out.rc == 0) {
        EXPECT_EQ(gnutls_protocol_get_version(s), GNUTLS_TLS1_3);
    }
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(cred);
    close_socket(fd);
    server.join();
    close_socket(listener);
    return out;
}

TEST(PinnedTls, OnlyThePinMattersAndTheKeyMustMatch) {
    Key key, other_key;
    Cert pinned(key, "localhost", kNow - kDay, kNow + 30 * kDay, 1);
    Cert expired_elsewhere(key, "pool.other.example", kNow - 30 * kDay, kNow - kDay, 2);
    Cert other(other_key, "localhost", kNow - kDay, kNow + 30 * kDay, 3);

    Outcome ok = handshake(pinned, key, pinned.pin);
    EXPECT_EQ(ok.rc, 0) << gnutls_strerror(ok.rc);
    EXPECT_TRUE(ok.hook_called);

    // Expired and issued for another name: accepted, the pin is all that is checked.
    Outcome lax = handshake(expired_elsewhere, key, expired_elsewhere.pin);
    EXPECT_EQ(lax.rc, 0) << gnutls_strerror(lax.rc);

    Outcome wrong = handshake(other, other_key, pinned.pin);
    EXPECT_EQ(wrong.rc, GNUTLS_E_CERTIFICATE_ERROR) << gnutls_strerror(wrong.rc);
    EXPECT_EQ(wrong.pin_error, "pool certificate SHA-256 fingerprint mismatch");

    // The pinned certificate without its private key: the handshake signature check refuses it
    // before the pin is even looked at.
    Outcome stolen = handshake(pinned, other_key, pinned.pin);
    EXPECT_NE(stolen.rc, 0);
    EXPECT_EQ(stolen.rc, GNUTLS_E_PK_SIG_VERIFY_FAILED) << gnutls_strerror(stolen.rc);
    EXPECT_EQ(stolen.pin_error, "");
}

TEST(PinnedTls, DigestIsOverTheExactDerBytes) {
    Key key;
    Cert c(key, "localhost", kNow - kDay, kNow + kDay, 9);
    Pinned p{c.pin};
    EXPECT_TRUE(p.verify_server_cert(c.der));
    std::vector<uint8_t> changed = c.der;
    changed.back() ^= 1;
    EXPECT_EQ(p.verify_server_cert(changed).error().full(), "pool certificate SHA-256 fingerprint mismatch");
    EXPECT_NE(p.debug().find("Pinned { expected: " + hex_encode(c.pin)), std::string::npos);
}

}  // namespace
}  // namespace vt
