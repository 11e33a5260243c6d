/*
 * Lets bridge tests run against made-up time and correctly signed pool templates. FakeClock hands
 * its time out through callbacks, so code that waits through them moves the clock instead of
 * sleeping. Template building goes in stages: defaults, then the caller's changes, then a check,
 * then a signature over the message derived from the checked result, so a signature always matches
 * the fields it travels with. The signing key is read from a file once and shared by all callers.
 */
#include "tests/pool_bridge/test_support.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "platform/hex.hpp"
#include "pool/bridge_getwork.hpp"
#include "pool/gnutls_init.hpp"

#ifndef VT_TEST_JOB_KEY_FILE
#error "VT_TEST_JOB_KEY_FILE must name the test signing key"
#endif

namespace vt::bridge_testing {

using nlohmann::json;

FakeClock::FakeClock() : start_(mono_now()), now_(start_) {}

MonoTime FakeClock::now() const {
    std::lock_guard g(lock_);
    return now_;
}

void FakeClock::advance(MonoClock::duration d) {
    std::lock_guard g(lock_);
    now_ += d;
}

std::vector<std::chrono::milliseconds> FakeClock::waits() const {
    std::lock_guard g(lock_);
    return waits_;
}

// start_ is set only in the constructor, so it is read here without the lock; now() takes the lock
// itself.
double FakeClock::elapsed_s() const {
    return std::chrono::duration<double>(now() - start_).count();
}

// The callbacks keep a bare `this`, so the FakeClock must outlive every BridgeClock made from it.
BridgeClock FakeClock::bridge_clock() {
    BridgeClock c;
    c.now = [this] { return now(); };
    c.wait = [this](std::chrono::milliseconds d, const StopFlag&) {
        std::lock_guard g(lock_);
        waits_.push_back(d);
        // Moves now_ directly because advance() would take lock_ a second time, and std::mutex is
        // not recursive.
        now_ += d;
    };
    return c;
}

std::function<MonoTime()> FakeClock::fn() {
    return [this] { return now(); };
}

const TestKey& TestKey::get() {
    // If loading throws, the static stays uninitialised and the next call reads the file again.
    static const TestKey key = [] {
        TestKey k;
        std::ifstream in(VT_TEST_JOB_KEY_FILE);
        std::string word, value;
        while (in >> word) {
            if (word == "private" && in >> value)
                k.private_hex = value;
            else if (word == "public" && in >> value)
                k.public_hex = value;
            else
                in.ignore(1 << 16, '\n');
        }
        // 64 hexadecimal digits are 32 bytes. A missing file leaves both strings empty and ends
        // here too.
        if (k.private_hex.size() != 64 || k.public_hex.size() != 64)
            throw std::runtime_error("test signing key not readable");
        return k;
    }();
    return key;
}

std::string TestKey::sign(std::span<const uint8_t> message) const {
    auto priv = hex_decode(private_hex).value();
    auto pub = hex_decode(public_hex).value();
    init_gnutls();
    gnutls_privkey_t raw = nullptr;
    gnutls_privkey_init(&raw);
    std::unique_ptr<gnutls_privkey_st, decltype(&gnutls_privkey_deinit)> key(raw, &gnutls_privkey_deinit);
    // For Ed25519, GnuTLS takes the public key as x, no y, and the private key as k.
    gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
    gnutls_datum_t k{priv.data(), static_cast<unsigned>(priv.size())};
    if (gnutls_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) < 0)
        throw std::runtime_error("test key import failed");
    gnutls_datum_t data{const_cast<uint8_t*>(message.data()), static_cast<unsigned>(message.size())};
    gnutls_datum_t sig{};
    if (gnutls_privkey_sign_data2(key.get(), GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) < 0)
        throw std::runtime_error("test signature failed");
    std::string out = hex_encode(std::span<const uint8_t>(sig.data, sig.size));
    // GnuTLS allocated the signature, so it is released with gnutls_free once the hexadecimal copy
    // exists.
    gnutls_free(sig.data);
    return out;
}

std::string target_text(std::string_view lead, std::string_view fill) {
    std::string out(lead);
    // "0000ffff" has 8 digits, so 60 rounds of "ff" reach 128. A fill that overshoots is cut
    // below; an empty fill needs a lead of at least 128 digits.
    while (out.size() < 128)
        out += fill;
    return out.substr(0, 128);
}

json make_template(const json& changes) {
    json t = {
        {"nonce_prefix", "01020304"},
        {"share_target", target_text("0000ffff")},
        {"block_target", target_text("00000000ff")},
        {"job_id", "job-1"},
        {"mining_hash", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        {"height", 42},
        {"share_difficulty", "65536"},
        {"net_difficulty", 1000000000},
    };
    for (auto& [name, value] : changes.items()) {
        if (value.is_null())
            t.erase(name);
        else
            t[name] = value;
    }
    return t;
}

json signed_template(const json& changes, std::string_view address) {
    json t = make_template(changes);
    auto checked = check_template(t);
    if (!checked)
        throw std::runtime_error("signed_template: " + checked.error());
    // Signed last, so the signature covers the merged changes and replaces any "sig" among them.
    t["sig"] = TestKey::get().sign(signed_job_message(*checked, address));
    return t;
}

MiningJob bridge_job(std::string key, uint8_t lane) {
    MiningJob job;
    job.key = std::move(key);
    job.nonce_prefix = {1, 2, 3, 4};
    job.share_target.fill(0xff);
    job.share_difficulty = std::string("1");
    job.lane = lane;
    return job;
}

}  // namespace vt::bridge_testing
