#include "pool/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "common/console.hpp"
#include "platform/text.hpp"
#include "pool/pinned.hpp"
#include "pool/quic/quic_client.hpp"
#include "pool/quic/wakeup.hpp"
#include "pool/session_core.hpp"
#include "pool/wire.hpp"

namespace vt {

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMessageSlots = 64;

// Lets other threads post to a runtime only while it is alive: the io_context shuts its services
// down (this one first, as the last registered) before it drops its handlers, and a post after that
// would reach a dying scheduler.
class CrossThreadGate : public asio::execution_context::service {
  public:
    struct State {
        std::mutex mutex;
        bool open = true;
    };
    static inline asio::execution_context::id id;

    explicit CrossThreadGate(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}

    std::shared_ptr<State> state() const { return state_; }

  private:
    void shutdown() override {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }
    const std::shared_ptr<State> state_;
};

// The session's one wait: until a notify or the next tick, whichever comes first. Only the session's
// coroutine waits on it; what a notify announces is re-checked after every wake.
class SessionWake {
  public:
    explicit SessionWake(const asio::any_io_executor& ex) : timer_(ex) {}

    void notify() {
        pending_ = true;
        timer_.cancel();
    }

    asio::awaitable<void> wait_until(MonoTime at) {
        if (!pending_) {
            timer_.expires_at(at);
            co_await timer_.async_wait(as_tuple_awaitable);
        }
        pending_ = false;
    }

  private:
    asio::steady_timer timer_;
    bool pending_ = false;
};

// The 64-slot channel from the reader task to its session. Both ends live on the pool thread.
struct MessageChannel {
    explicit MessageChannel(const asio::any_io_executor& ex) : space(ex) {}

    std::deque<Result<Msg>> items;
    bool reader_done = false;  // nothing more will come
    bool session_gone = false;
    std::weak_ptr<SessionWake> session;
    quic::Wakeup space;  // the reader waits on it while the slots are full

    void wake_session() {
        if (auto s = session.lock())
            s->notify();
    }
};

// The session's end of the message channel: dropping it tells the reader to stop.
struct MessageReceiver {
    std::shared_ptr<MessageChannel> channel;
    ~MessageReceiver() {
        channel->session_gone = true;
        channel->items.clear();
        channel->space.notify();
    }
};

// Unregisters the session's share channel when the session ends, however it ends.
struct SenderRegistration {
    std::shared_ptr<SessionSenders> senders;
    uint64_t session_id;
    ~SenderRegistration() { unregister_session_sender(*senders, session_id); }
};

// Completes once the stream has taken the whole frame.
asio::awaitable<Result<void>> write_msg(QuicConnection& conn, const Msg& msg) {
    auto frame = encode_frame(msg);
    if (!frame)
        co_return std::unexpected(frame.error());
    std::string bytes = std::move(*frame);
    co_return co_await conn.write(std::move(bytes));
}

// Reads frames off the stream into the channel until the stream ends, an error (forwarded, then the
// task ends) or the session drops its end. The channel's slots bound how far it reads ahead; bytes
// not yet taken by the frame reader stay here, so at most one receive's worth waits beyond them.
asio::awaitable<void> pool_reader_task(QuicReceiver rx, std::shared_ptr<MessageChannel> ch) {
    FrameReader frames;
    std::string buf;
    size_t pos = 0;
    bool fin = false;
    // False when the session is gone.
    auto room = [&]() -> asio::awaitable<bool> {
        while (!ch->session_gone && ch->items.size() >= kMessageSlots)
            co_await ch->space.wait();
        co_return !ch->session_gone;
    };
    auto deliver = [&](Result<Msg> item) {
        ch->items.push_back(std::move(item));
        ch->wake_session();
    };

    while (!ch->session_gone) {
        auto next = frames.next();
        if (!next) {
            if (co_await room())
                deliver(std::unexpected(next.error()));
            break;
        }
        if (*next) {
            if (!co_await room())
                break;
            deliver(std::move(**next));
            continue;
        }
        if (pos < buf.size()) {
            pos += frames.feed(std::string_view(buf).substr(pos));
            continue;
        }
        if (fin) {
            auto end = frames.finish();
            if (!end) {
                if (co_await room())
                    deliver(std::unexpected(end.error()));
            }
            break;
        }
        auto got = co_await rx.receive();
        if (ch->session_gone)
            break;
        if (!got) {
            if (co_await room())
                deliver(std::unexpected(got.error()));
            break;
        }
        buf = std::move(got->bytes);
        pos = 0;
        fin = got->fin;
    }
    ch->reader_done = true;
    ch->wake_session();
}

// Uniform over the three branches; any roughly uniform source serves.
unsigned first_branch() {
    thread_local std::minstd_rand rng(std::random_device{}());
    return static_cast<unsigned>(rng() % 3);
}

// The main loop, from the first turn to the session's end; `unsent` counts the routed shares it took
// but could not write.
asio::awaitable<Result<void>> serve_session(QuicConnection& conn, MessageChannel& ch, SessionWake& wake,
                                            ShareReceiver& shares, SessionCore& core, size_t& unsent) {
    MonoTime next_tick = mono_now();
    for (;;) {
        const bool message_ready = !ch.items.empty() || ch.reader_done;
        const bool share_ready = core.share_branch_enabled() && !shares->empty();
        const bool tick_ready = mono_now() >= next_tick;
        if (!message_ready && !share_ready && !tick_ready) {
            co_await wake.wait_until(next_tick);
            continue;
        }
        const bool ready[3] = {message_ready, share_ready, tick_ready};
        unsigned branch = first_branch();
        while (!ready[branch])
            branch = (branch + 1) % 3;

        if (branch == 0) {
            if (ch.items.empty())
                co_return fail("connection closed");
            Result<Msg> item = std::move(ch.items.front());
            ch.items.pop_front();
            ch.space.notify();
            if (!item)
                co_return std::unexpected(item.error());
            if (const auto* job = item->get_if<Msg::Job>())
                core.on_job(job->job);
            else if (const auto* ack = item->get_if<Msg::ShareAck>())
                core.on_ack(*ack, mono_now());
            else
                co_return fail("unexpected message from pool: {}", msg_debug(*item));
        } else if (branch == 1) {
            std::optional<ShareCandidate> c = shares->try_receive();
            if (!c)
                continue;
            if (auto share = core.admit_share(*c)) {
                const Msg msg(std::move(*share));
                if (auto r = co_await write_msg(conn, msg); !r) {
                    ++unsent;
                    co_return std::unexpected(r.error());
                }
                core.share_written(std::move(*c), mono_now());
            }
        } else {
            const MonoTime now = mono_now();
            next_tick += kSessionTick;
            if (next_tick <= now)
                next_tick = now + kSessionTick;
            if (core.on_tick(now, shares->empty())) {
                co_await conn.close("bye");
                co_return Result<void>{};
            }
        }
    }
}

}  // namespace

asio::awaitable<Result<void>> run_pool_session(uint64_t session_id, std::shared_ptr<LoopFlag> dev_stop,
                                               SessionSettings settings,
                                               std::shared_ptr<PoolSessionContext> ctx,
                                               std::shared_ptr<LoopFlag> job_seen) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;

    auto peer = co_await resolve_pool_address(settings.address);
    if (!peer)
        co_return std::unexpected(peer.error());
    auto pin = parse_cert_pin(settings.cert_pin);
    if (!pin)
        co_return std::unexpected(pin.error());
    const std::string peer_text = endpoint_text(*peer);
    QuicLimits limits;
    limits.write_limit = ctx->write_limit;
    auto conn = co_await QuicConnection::connect(
        peer_text, [pinned = Pinned{*pin}](gnutls_session_t s) { return pinned.check(s); }, limits);
    if (!conn)
        co_return std::unexpected(conn.error());
    // Named, not temporary: GCC 12 destroys some temporaries of a co_await expression twice.
    const Msg hello = Msg::Hello{settings.token, settings.account};
    if (auto r = co_await write_msg(*conn, hello); !r)
        co_return std::unexpected(r.error());

    auto wake = std::make_shared<SessionWake>(ex);
    MessageReceiver messages{std::make_shared<MessageChannel>(ex)};
    messages.channel->session = wake;
    asio::co_spawn(ex, pool_reader_task(conn->receiver(), messages.channel), asio::detached);

    if (settings.dev_lane == 0)
        log_line(fmt::format("{} connected to {} (y7-pool/1) as {}", paint("[pool]", color::dim), peer_text,
                             paint(vt::peer_text(settings.account), color::bold)));

    auto [sender, shares] = share_channel_new();
    auto gate = asio::use_service<CrossThreadGate>(asio::query(ex, asio::execution::context)).state();
    shares->set_waker([gate, ex, weak = std::weak_ptr<SessionWake>(wake)] {
        std::lock_guard lock(gate->mutex);
        if (gate->open)
            asio::post(ex, [weak] {
                if (auto w = weak.lock())
                    w->notify();
            });
    });
    ctx->senders->register_sender(session_id, std::move(sender));
    SenderRegistration registration{ctx->senders, session_id};

    SessionCore core(session_id, settings, ctx, std::move(job_seen), std::move(dev_stop), mono_now());
    size_t unsent = 0;
    Result<void> end = co_await serve_session(*conn, *messages.channel, *wake, shares, core, unsent);
    // Once unregistered, nothing more is routed here. What was routed but never sent, or sent but never
    // answered, is counted, not dropped in silence.
    unregister_session_sender(*ctx->senders, session_id);
    unsent += shares.close();
    core.on_end(unsent);
    co_return end;
}

}  // namespace vt
