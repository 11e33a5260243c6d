#include "pool/devfee.hpp"

#include <array>

#include "platform/text.hpp"

#ifndef VT_DEV_ADDRESS
#error "VT_DEV_ADDRESS (the built-in dev address) must be defined by the build"
#endif

namespace vt {
namespace {

// The built-in address is kept masked so that it does not stand in the binary as plain text. The salt
// is read at run time, which keeps the compiler from folding the unmasking back into a literal.
constexpr uint8_t kSalt = 0xA7;
volatile const uint8_t kMaskSalt = kSalt;

constexpr uint8_t mask_stream(size_t i, uint8_t salt) {
    return static_cast<uint8_t>((i * 131 + 29) ^ salt ^ (i >> 3));
}

template <size_t N>
consteval std::array<uint8_t, N - 1> masked(const char (&text)[N]) {
    std::array<uint8_t, N - 1> out{};
    for (size_t i = 0; i + 1 < N; ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) ^ mask_stream(i, kSalt));
    return out;
}

constexpr auto kMaskedDevAddress = masked(VT_DEV_ADDRESS);

constexpr uint64_t kPeriodStep = 100;

Result<DevFeeHandle> dev_fee_new(std::optional<std::string> address, uint64_t period_s, uint32_t pct,
                                 MonoTime start) {
    if (period_s < kPeriodStep || period_s % kPeriodStep != 0)
        return fail(
            "--dev-fee-period-s {}: the period must be a multiple of {} s (dev window = period × {}/{} = {}% "
            "exactly)",
            period_s, kPeriodStep, pct, kPeriodStep, pct);
    // Longer periods would wrap as clock durations: a negative period reads as no dev fee at all.
    if (period_s > kLongestDurationS)
        return fail("--dev-fee-period-s {}: the period must be at most {} s", period_s, kLongestDurationS);
    return std::make_shared<DevFeeSchedule>(std::move(address), std::chrono::seconds(period_s), pct, start);
}

}  // namespace

bool internal_rig_flag(const std::optional<std::string>& env_value) {
    return env_value && *env_value == "1";
}

std::string builtin_dev_address() {
    uint8_t salt = kMaskSalt;
    std::string out(kMaskedDevAddress.size(), '\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(kMaskedDevAddress[i] ^ mask_stream(i, salt));
    return out;
}

Result<std::optional<std::string>> resolve_dev_address_from(std::string_view builtin,
                                                            const std::optional<std::string>& dev_address,
                                                            bool no_dev_fee, bool internal_rig) {
    if (no_dev_fee && !internal_rig)
        return fail(
            "--no-dev-fee is reserved for internal rigs ({}=1): the {}% (mining time) dev fee cannot be "
            "disabled otherwise",
            kInternalRigVar, 2);
    if (no_dev_fee)
        return std::optional<std::string>();
    std::string_view chosen = builtin;
    if (dev_address && !trim(*dev_address).empty())
        chosen = *dev_address;
    chosen = trim(chosen);
    if (chosen.empty() || chosen == kDevAddressPlaceholder)
        return fail(
            "dev address not configured (DEV_ADDRESS = « {} »): rebuild with the final Morvane address in "
            "src/devfee, or pass it with --dev-address <SS58>",
            kDevAddressPlaceholder);
    return std::optional<std::string>(std::string(chosen));
}

Result<std::optional<std::string>> resolve_dev_address(const std::optional<std::string>& dev_address,
                                                       bool no_dev_fee, bool internal_rig) {
    return resolve_dev_address_from(builtin_dev_address(), dev_address, no_dev_fee, internal_rig);
}

DevFeeSchedule::DevFeeSchedule(std::optional<std::string> address_, std::chrono::seconds period_,
                               uint32_t pct_, MonoTime start)
    : address(std::move(address_)), period(period_), window(period_ / 100 * pct_), pct(pct_), last_(start) {}

std::chrono::seconds DevFeeSchedule::user_part() const {
    return period > window ? period - window : std::chrono::seconds(0);
}

DevFeeSchedule::Phases DevFeeSchedule::phases() const {
    std::lock_guard lock(mutex_);
    return {last_, user_phase_, dev_phase_, in_dev_};
}

Result<DevFeeHandle> dev_fee_pool(std::optional<std::string> address, uint64_t period_s, MonoTime start) {
    return dev_fee_new(std::move(address), period_s, 2, start);
}

Result<DevFeeHandle> dev_fee_bridge(std::optional<std::string> address, uint64_t period_s, MonoTime start) {
    return dev_fee_new(std::move(address), period_s, 1, start);
}

DevFeeHandle dev_fee_off(MonoTime start) {
    return std::make_shared<DevFeeSchedule>(std::nullopt, std::chrono::seconds(0), 2, start);
}

bool dev_fee_tick(DevFeeSchedule& s, MonoTime now) {
    std::lock_guard lock(s.mutex_);
    DevFeeSchedule::Duration elapsed = now > s.last_ ? now - s.last_ : DevFeeSchedule::Duration(0);
    s.last_ = now;
    (s.in_dev_ ? s.dev_phase_ : s.user_phase_) += elapsed;
    if (s.is_off()) {
        s.in_dev_ = false;
        return false;
    }
    const DevFeeSchedule::Duration user_len = s.user_part();
    const DevFeeSchedule::Duration window = s.window;
    for (;;) {
        if (!s.in_dev_ && s.user_phase_ >= user_len) {
            s.user_phase_ -= user_len;
            s.in_dev_ = true;
        } else if (s.in_dev_ && s.dev_phase_ >= window) {
            s.dev_phase_ -= window;
            s.in_dev_ = false;
        } else {
            break;
        }
    }
    return s.in_dev_;
}

std::optional<DevFeeSchedule::Duration> time_to_switch(const DevFeeSchedule& s, MonoTime now) {
    if (s.is_off())
        return std::nullopt;
    std::lock_guard lock(s.mutex_);
    DevFeeSchedule::Duration elapsed = now > s.last_ ? now - s.last_ : DevFeeSchedule::Duration(0);
    DevFeeSchedule::Duration left = s.in_dev_
                                        ? DevFeeSchedule::Duration(s.window) - (s.dev_phase_ + elapsed)
                                        : DevFeeSchedule::Duration(s.user_part()) - (s.user_phase_ + elapsed);
    return std::max(left, DevFeeSchedule::Duration(0));
}

std::string dev_fee_banner(const DevFeeSchedule& s) {
    if (s.is_off())
        return fmt::format("dev fee: DISABLED ({}=1 + --no-dev-fee, internal rig)", kInternalRigVar);
    return fmt::format("dev fee: {}% (mining time)", s.pct);
}

}  // namespace vt
