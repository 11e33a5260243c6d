#include "pool/session_context.hpp"

#include <utility>

namespace vt {

// ---------------------------------------------------------------- ShareChannel

bool ShareChannel::send(ShareCandidate share) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_)
            return false;
        queue_.push_back(std::move(share));
    }
    wake();
    return true;
}

std::optional<ShareCandidate> ShareChannel::try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return std::nullopt;
    ShareCandidate c = std::move(queue_.front());
    queue_.pop_front();
    return c;
}

bool ShareChannel::empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
}

size_t ShareChannel::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool ShareChannel::senders_gone() const {
    std::lock_guard lock(mutex_);
    return senders_ == 0;
}

void ShareChannel::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

// The waker runs outside the lock: it may post to an event loop or take that loop's locks.
void ShareChannel::wake() {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex_);
        w = waker_;
    }
    if (w)
        w();
}

size_t ShareChannel::close_receiver() {
    std::deque<ShareCandidate> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    waker_ = nullptr;
    dropped.swap(queue_);
    return dropped.size();
}

// ---------------------------------------------------------------- ends

ShareSender::ShareSender(std::shared_ptr<ShareChannel> channel) : channel_(std::move(channel)) {
    if (channel_) {
        std::lock_guard lock(channel_->mutex_);
        ++channel_->senders_;
    }
}

ShareSender::ShareSender(const ShareSender& o) : ShareSender(o.channel_) {}

ShareSender::~ShareSender() {
    if (!channel_)
        return;
    bool last;
    {
        std::lock_guard lock(channel_->mutex_);
        last = --channel_->senders_ == 0;
    }
    if (last)
        channel_->wake();
}

ShareReceiver& ShareReceiver::operator=(ShareReceiver&& o) noexcept {
    if (this != &o) {
        if (channel_)
            channel_->close_receiver();
        channel_ = std::move(o.channel_);
    }
    return *this;
}

ShareReceiver::~ShareReceiver() {
    if (channel_)
        channel_->close_receiver();
}

size_t ShareReceiver::close() {
    return channel_ ? channel_->close_receiver() : 0;
}

ShareChannelEnds share_channel_new() {
    auto channel = std::make_shared<ShareChannel>();
    return {ShareSender(channel), ShareReceiver(channel)};
}

// ---------------------------------------------------------------- SessionSenders

void SessionSenders::register_sender(uint64_t session_id, ShareSender sender) {
    ShareSender replaced;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(session_id, std::move(sender));
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = std::move(sender);
    }
}

std::optional<ShareSender> SessionSenders::sender_for(uint64_t session_id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(session_id);
    if (it == map_.end())
        return std::nullopt;
    return it->second;
}

size_t SessionSenders::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

void unregister_session_sender(SessionSenders& senders, uint64_t session_id) {
    std::optional<ShareSender> removed;
    std::lock_guard lock(senders.mutex_);
    auto it = senders.map_.find(session_id);
    if (it != senders.map_.end()) {
        removed = std::move(it->second);
        senders.map_.erase(it);
    }
}

// ---------------------------------------------------------------- context

std::shared_ptr<PoolSessionContext> pool_session_context_new(std::shared_ptr<JobRegistry> registry,
                                                             std::shared_ptr<MinerStats> stats,
                                                             std::shared_ptr<ShareQueue> queue,
                                                             std::shared_ptr<SessionSenders> senders,
                                                             std::shared_ptr<StopFlag> stop,
                                                             uint64_t in_flight_limit) {
    auto ctx = std::make_shared<PoolSessionContext>();
    ctx->lane_jobs = std::make_shared<LaneJobs>(registry);
    ctx->registry = std::move(registry);
    ctx->stats = std::move(stats);
    ctx->queue = std::move(queue);
    ctx->senders = std::move(senders);
    ctx->stop = std::move(stop);
    ctx->session_counter = std::make_shared<SessionCounter>(0);
    ctx->in_flight_limit = std::max<uint64_t>(in_flight_limit, 1);
    return ctx;
}

uint64_t next_session_id(const PoolSessionContext& ctx) {
    return ctx.session_counter->fetch_add(1) + 1;
}

std::shared_ptr<LoopFlag> loop_flag_new(bool value) {
    return std::make_shared<LoopFlag>(value);
}

}  // namespace vt
