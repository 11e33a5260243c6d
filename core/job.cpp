#include "core/job.hpp"

#include <fmt/format.h>

#include "core/job_registry.hpp"
#include "platform/text.hpp"

namespace vt {

std::string_view cut_key(std::string_view key) {
    const size_t mark = key.find('#');
    return mark == std::string_view::npos ? key : key.substr(0, mark);
}

MiningJob mining_job_clone(const MiningJob& job) {
    return job;  // every member is a value type: the copy shares no storage
}

std::string job_label(JobHandle job) {
    const JobHandle held = std::move(job);
    if (held->source == JOB_SOURCE_POOL)
        return fmt::format("{} (y7) diff {}", held->wire_job_id, held->share_difficulty);
    // A bridge's key and difficulty are its own texts.
    return fmt::format("{} [{}] diff {}", peer_text(held->key), held->lane == LANE_USER ? "user" : "dev",
                       peer_text(held->share_difficulty));
}

bool job_key_current(const JobRegistry& registry, std::string_view key) {
    return registry.job_key_valid(key);
}

bool job_key_current(const std::shared_ptr<JobRegistry>& registry, std::string_view key) {
    return registry->job_key_valid(key);
}

KeyPredicate job_key_current(std::shared_ptr<JobRegistry> registry) {
    return [registry = std::move(registry)](std::string_view key) { return registry->job_key_valid(key); };
}

bool job_keys_equal(const std::optional<std::string>& expected, std::string_view key) {
    return expected && cut_key(*expected) == cut_key(key);
}

KeyPredicate job_keys_equal(std::optional<std::string> expected) {
    return [expected = std::move(expected)](std::string_view key) { return job_keys_equal(expected, key); };
}

}  // namespace vt
