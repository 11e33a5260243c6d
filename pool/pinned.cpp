#include "pool/pinned.hpp"

#include <gnutls/crypto.h>

#include "platform/hex.hpp"
#include "platform/text.hpp"
#include "pool/gnutls_init.hpp"

namespace vt {

Result<CertPin> parse_cert_pin(std::string_view text) {
    CertPin pin{};
    if (!hex_decode_into(trim(text), pin, "wrong length"))
        return fail("pool certificate fingerprint must be 64 hex digits");
    return pin;
}

Result<void> Pinned::verify_server_cert(std::span<const uint8_t> der) const {
    init_gnutls();
    CertPin digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) < 0)
        return fail("pool certificate could not be hashed");
    // Constant time: how much of the pin matched must not show in the timing.
    uint8_t diff = 0;
    for (size_t i = 0; i < digest.size(); ++i)
        diff |= static_cast<uint8_t>(digest[i] ^ expected[i]);
    if (diff != 0)
        return fail("pool certificate SHA-256 fingerprint mismatch");
    return {};
}

Result<void> Pinned::check(gnutls_session_t session) const {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
        return fail("pool certificate is not an X.509 certificate");
    unsigned int count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0)
        return fail("pool presented no certificate");
    return verify_server_cert(std::span<const uint8_t>(certs[0].data, certs[0].size));
}

std::string Pinned::debug() const {
    return fmt::format("Pinned {{ expected: {}, provider: \"GnuTLS {}\" }}", hex_encode(expected),
                       gnutls_check_version(nullptr));
}

}  // namespace vt
