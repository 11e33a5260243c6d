// libcuda.so.1 of the driver stand-in: the driver entry points the GPU host layer resolves, with the
// driver's result codes and texts, over emulated devices whose kernels run on host threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "gpu_host/driver_api.h"
#include "gpu_host/kernels/image_reader.hpp"
#include "testing/softgpu/config.hpp"
#include "testing/softgpu/host_kernels.hpp"
#include "testing/softgpu/softgpu.h"

#ifdef _WIN32
// C linkage keeps the names unmangled, so that a client can look them up by their plain text.
#define SOFTGPU_EXPORT extern "C" __declspec(dllexport)
#else
#define SOFTGPU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace softgpu {
namespace {

using Clock = std::chrono::steady_clock;
namespace gi = vt::gpu_image;

// The entry points, in the order the host layer resolves them; fault rules name them this way.
enum Entry : int {
    E_cuInit,
    E_cuDeviceGetCount,
    E_cuDeviceGet,
    E_cuDeviceGetName,
    E_cuDeviceGetAttribute,
    E_cuDeviceGetPCIBusId,
    E_cuDevicePrimaryCtxRetain,
    E_cuDevicePrimaryCtxSetFlags_v2,
    E_cuCtxSetCurrent,
    E_cuGetErrorString,
    E_cuModuleLoadData,
    E_cuModuleGetFunction,
    E_cuModuleGetGlobal_v2,
    E_cuLaunchKernel,
    E_cuMemAlloc_v2,
    E_cuMemFree_v2,
    E_cuMemHostAlloc,
    E_cuMemFreeHost,
    E_cuMemcpyDtoH_v2,
    E_cuMemcpyHtoDAsync_v2,
    E_cuMemcpyDtoHAsync_v2,
    E_cuMemcpyDtoDAsync_v2,
    E_cuMemsetD32Async,
    E_cuStreamCreate,
    E_cuStreamSynchronize,
    E_cuStreamDestroy_v2,
    E_cuEventCreate,
    E_cuEventRecord,
    E_cuEventSynchronize,
    E_cuEventElapsedTime,
    E_cuEventDestroy_v2,
};
// Position i must name the enumerator with value i: ENTER passes the enumerator to
// Faults::on_call, which uses it as an index into counters sized from this list. A new entry point
// goes into both at the same place.
const std::vector<std::string_view> ENTRY_NAMES = {
    "cuInit",
    "cuDeviceGetCount",
    "cuDeviceGet",
    "cuDeviceGetName",
    "cuDeviceGetAttribute",
    "cuDeviceGetPCIBusId",
    "cuDevicePrimaryCtxRetain",
    "cuDevicePrimaryCtxSetFlags_v2",
    "cuCtxSetCurrent",
    "cuGetErrorString",
    "cuModuleLoadData",
    "cuModuleGetFunction",
    "cuModuleGetGlobal_v2",
    "cuLaunchKernel",
    "cuMemAlloc_v2",
    "cuMemFree_v2",
    "cuMemHostAlloc",
    "cuMemFreeHost",
    "cuMemcpyDtoH_v2",
    "cuMemcpyHtoDAsync_v2",
    "cuMemcpyDtoHAsync_v2",
    "cuMemcpyDtoDAsync_v2",
    "cuMemsetD32Async",
    "cuStreamCreate",
    "cuStreamSynchronize",
    "cuStreamDestroy_v2",
    "cuEventCreate",
    "cuEventRecord",
    "cuEventSynchronize",
    "cuEventElapsedTime",
    "cuEventDestroy_v2",
};

struct ErrorText {
    int code;
    const char* name;
    const char* text;
};
// The driver's documented texts.
constexpr ErrorText ERROR_TEXTS[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {34, "CUDA_ERROR_STUB_LIBRARY", "CUDA driver is a stub library"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {701, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {719, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
    {800, "CUDA_ERROR_NOT_PERMITTED", "operation not permitted"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// ---- host threads that run kernels -------------------------------------------------------------

class Pool {
  public:
    // The thread that calls run() works too, so zero workers is a valid pool in which the caller
    // does everything.
    explicit Pool(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i)
            threads_.emplace_back([this] { work(); });
    }
    // Counts the calling thread along with the workers.
    size_t size() const { return threads_.size() + 1; }

    // Runs fn(0) .. fn(n - 1) on the workers and the calling thread; returns when all are done.
    void run(size_t n, const std::function<void(size_t)>& fn) {
        // The batch is shared because a worker may still hold it, having found no index left,
        // after run() has returned. fn is only borrowed: it is called for claimed indices below n,
        // and run() does not return before all of those are done.
        auto b = std::make_shared<Batch>();
        b->fn = &fn;
        b->n = n;
        {
            std::lock_guard l(m_);
            q_.push_back(b);
        }
        cv_.notify_all();
        // The caller claims indices like a worker, so the batch advances even while the workers
        // are busy with another stream's launch.
        while (claim(*b)) {
        }
        // Having no index left to claim does not mean that the last ones have finished, hence the
        // wait on done rather than next.
        std::unique_lock lb(b->m);
        b->cv.wait(lb, [&] { return b->done == b->n; });
    }

  private:
    struct Batch {
        const std::function<void(size_t)>* fn = nullptr;
        size_t n = 0;
        // Hands out indices; it may run past n, since each thread that finds the batch used up
        // adds one more.
        std::atomic<size_t> next{0};
        std::mutex m;
        std::condition_variable cv;
        size_t done = 0;  // under m
    };

    // Runs one index and returns true, or returns false when none is left. The atomic increment
    // gives each index to exactly one thread.
    bool claim(Batch& b) {
        const size_t i = b.next.fetch_add(1);
        if (i >= b.n)
            return false;
        (*b.fn)(i);
        // done changes under the lock that run() waits with, so the final notification cannot fall
        // between its check and its sleep.
        std::lock_guard l(b.m);
        if (++b.done == b.n)
            b.cv.notify_all();
        return true;
    }

    void work() {
        for (;;) {
            std::shared_ptr<Batch> b;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return !q_.empty(); });
                b = q_.front();
                // A batch stays at the front while it has unclaimed indices, so that several
                // workers can join it. The worker that finds it used up removes it and looks
                // again.
                if (b->next.load() >= b->n) {
                    q_.pop_front();
                    continue;
                }
            }
            // Claims run without the queue lock, leaving the queue open to other workers and new
            // batches.
            while (claim(*b)) {
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Batch>> q_;
};

// ---- driver objects ---------------------------------------------------------------------------

struct Device;

// A queue with one thread that runs its operations in order. Operations are numbered from 1 by
// submitted, and done counts those finished; because the order is strict, done >= seq means that
// operation seq and everything before it has completed.
struct Stream {
    Device* dev = nullptr;
    unsigned flags = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    uint64_t submitted = 0;
    std::atomic<uint64_t> done{0};
    bool stop = false;
    std::thread th;

    // Kept apart from construction so that dev and flags are set before the thread exists.
    void start() {
        th = std::thread([this] {
            for (;;) {
                std::function<void()> op;
                {
                    std::unique_lock l(m);
                    cv.wait(l, [&] { return stop || !q.empty(); });
                    // stop alone does not end the thread: it leaves only once the queue is empty,
                    // so queued work still runs.
                    if (q.empty())
                        return;
                    op = std::move(q.front());
                    q.pop_front();
                }
                // The operation runs outside the lock, so enqueue() and last() do not wait for a
                // long kernel.
                op();
                {
                    // The count is raised under m so that a blocking waiter cannot miss it between
                    // testing and sleeping. The release store lets a spinning waiter, which takes
                    // no lock, see what the operation wrote.
                    std::lock_guard l(m);
                    done.store(done.load() + 1, std::memory_order_release);
                }
                // The stream thread and the waiters share this condition variable, so waking just
                // one could wake the wrong one.
                cv.notify_all();
            }
        });
    }
    // Returns the operation's number, which wait() takes to wait for this operation and those
    // before it.
    uint64_t enqueue(std::function<void()> op) {
        uint64_t seq;
        {
            std::lock_guard l(m);
            q.push_back(std::move(op));
            seq = ++submitted;
        }
        cv.notify_all();
        return seq;
    }
    uint64_t last() {
        std::lock_guard l(m);
        return submitted;
    }
    void wait(uint64_t seq, bool blocking);
    // Lets the queue drain and joins the thread. It must run before the Stream is deleted, since
    // destroying a std::thread that is still joinable ends the process.
    void shut_down() {
        {
            std::lock_guard l(m);
            stop = true;
        }
        cv.notify_all();
        th.join();
    }
};

// recorded is the number of the latest cuEventRecord call and completed that of the latest one a
// stream has reached; the event is pending while completed is behind.
struct Event {
    Device* dev = nullptr;
    unsigned flags = 0;
    std::mutex m;
    std::condition_variable cv;
    uint64_t recorded = 0;  // under m
    std::atomic<uint64_t> completed{0};
    Clock::time_point when;  // under m
};

struct Module;

// Borrows all it points to: the kernel description and the constants belong to the module, the
// host kernel to the table of host builds. It must not outlive its module.
struct Function {
    Module* mod = nullptr;
    const gi::Kernel* kernel = nullptr;
    const HostKernel* host = nullptr;
    std::vector<const void*> constants;  // the module's copies, in the host kernel's order
    unsigned thread_limit = 0;
};

struct Module {
    Device* dev = nullptr;
    gi::Cubin cubin;
    // Runs parallel to cubin.sections: entry i holds the bytes of section i, so a variable's
    // section number indexes both.
    std::vector<std::unique_ptr<uint8_t[], void (*)(uint8_t*)>> data;  // one per data section
    std::map<std::string, std::unique_ptr<Function>> functions;
};

// The address of a Device is its context handle, so the devices are held by pointer and must not
// move.
struct Device {
    int ordinal = 0;
    DeviceSpec spec;
    std::string name, pci;
    std::atomic<unsigned> ctx_flags{0};
    std::atomic<bool> retained{false};
    std::atomic<uint64_t> module_loads{0};
    std::mutex m;
    std::unique_ptr<Stream> legacy;  // the null stream, made on first use
};

// The alignment must equal the one used in alloc_aligned, as aligned new and delete have to agree.
void free_aligned(uint8_t* p) {
    ::operator delete[](p, std::align_val_t{256});
}
// Returns zeroed memory and throws std::bad_alloc on failure; the allocating entry points turn
// that into a result code.
uint8_t* alloc_aligned(size_t n) {
    auto* p = static_cast<uint8_t*>(::operator new[](n, std::align_val_t{256}));
    std::memset(p, 0, n);
    return p;
}

struct Driver {
    Faults faults{ENTRY_NAMES};
    std::atomic<bool> initialised{false};
    std::once_flag init_once;
    int init_result = 0;
    std::vector<std::unique_ptr<Device>> devices;
    std::atomic<unsigned> bad_candidates{0};
    std::mutex corrupt_mu;
    Corruption corrupt;  // under corrupt_mu
    std::unique_ptr<Pool> pool;

    std::mutex mu;  // the registries below
    // Handles are plain object addresses cast to the driver's types. These sets and maps tell a
    // live handle from a stale or foreign one without following the pointer.
    std::set<Stream*> streams;
    std::map<Event*, std::shared_ptr<Event>> events;
    std::set<Module*> modules;
    std::set<Function*> functions;
    std::map<uintptr_t, size_t> device_ranges;  // allocations and module data
    // Only what cuMemAlloc handed out. Module data is in device_ranges alone, so it can be copied
    // to and from but not freed through cuMemFree.
    std::map<uintptr_t, size_t> device_allocs;
    std::map<uintptr_t, size_t> host_allocs;

    std::atomic<uint64_t> waits_blocking{0}, waits_spinning{0};

    bool in_ranges(const std::map<uintptr_t, size_t>& ranges, uintptr_t p, size_t n) {
        std::lock_guard l(mu);
        // upper_bound finds the first range that starts after p, so the one before it is the only
        // range that can hold p.
        auto it = ranges.upper_bound(p);
        if (it == ranges.begin())
            return false;
        --it;
        // Subtracting instead of adding p + n avoids overflow. In a range of 256 bytes at 1000, p
        // = 1100 leaves 156 bytes, so n = 156 passes and n = 157 fails.
        return p >= it->first && p - it->first <= it->second && n <= it->second - (p - it->first);
    }
    bool device_range(CUdeviceptr p, size_t n) {
        return in_ranges(device_ranges, static_cast<uintptr_t>(p), n);
    }
    bool pinned(const void* p, size_t n) { return in_ranges(host_allocs, reinterpret_cast<uintptr_t>(p), n); }
};

Driver& drv() {
    // Never destroyed: stream and pool threads may still be parked at process exit.
    static Driver* d = new Driver;
    return *d;
}

// Each host thread has its own current context, so every thread that uses the driver must call
// cuCtxSetCurrent first.
thread_local Device* current_ctx = nullptr;

// Every synchronising call counts under the way it waits, whether or not the work was already done,
// so that the counts do not depend on how fast the stream thread ran.
void Stream::wait(uint64_t seq, bool blocking) {
    (blocking ? drv().waits_blocking : drv().waits_spinning).fetch_add(1);
    // The acquire load pairs with the release store in the stream thread, which makes the finished
    // operation's memory writes visible to the caller.
    if (done.load(std::memory_order_acquire) >= seq)
        return;
    if (blocking) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return done.load() >= seq; });
    } else {
        while (done.load(std::memory_order_acquire) < seq)
            std::this_thread::yield();
    }
}

bool ctx_blocking(const Device* d) {
    // The low three bits of the flags hold the scheduling policy; the other bits must not affect
    // the comparison.
    return (d->ctx_flags.load() & 7u) == CU_CTX_SCHED_BLOCKING_SYNC;
}

// Runs once, inside cuInit's call_once, and reads the settings from the environment. Devices and
// the pool are not replaced afterwards, which is why they are read without a lock.
int init_driver() {
    Driver& d = drv();
    const auto specs = devices_from_env();
    for (size_t i = 0; i < specs.size(); ++i) {
        auto dev = std::make_unique<Device>();
        dev->ordinal = static_cast<int>(i);
        dev->spec = specs[i];
        dev->name = device_name(specs[i]);
        dev->pci = device_pci_bus_id(static_cast<int>(i));
        d.devices.push_back(std::move(dev));
    }
    // Where this variable or SOFTGPU_CORRUPT is set, it replaces a value given through the test
    // functions before cuInit.
    if (const char* v = std::getenv("SOFTGPU_BAD_CANDIDATES"))
        d.bad_candidates.store(static_cast<unsigned>(std::atoi(v)));
    if (const char* v = std::getenv("SOFTGPU_CORRUPT"))
        d.corrupt = parse_corruption(v);
    // hardware_concurrency may return 0 when the number is unknown.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    if (const char* v = std::getenv("SOFTGPU_THREADS"))
        workers = std::max(1, std::atoi(v));
    // The stream thread that runs a launch takes part in it, so one worker fewer gives the wanted
    // number: SOFTGPU_THREADS=1 starts no pool thread.
    d.pool = std::make_unique<Pool>(workers - 1);
    // With no devices cuInit reports the error and initialised stays false, so the calls guarded
    // by NEED_INIT keep failing.
    return d.devices.empty() ? CUDA_ERROR_NO_DEVICE : CUDA_SUCCESS;
}

bool ready() {
    // Pairs with the release store in cuInit: a thread that sees true also sees the finished
    // device list and pool.
    return drv().initialised.load(std::memory_order_acquire);
}

// Returns null for an ordinal out of range, which the callers turn into CUDA_ERROR_INVALID_DEVICE.
Device* device(CUdevice dev) {
    Driver& d = drv();
    if (dev < 0 || static_cast<size_t>(dev) >= d.devices.size())
        return nullptr;
    return d.devices[static_cast<size_t>(dev)].get();
}

// Compares the handle with the known devices, so an invalid one is never dereferenced.
Device* context_device(CUcontext ctx) {
    for (auto& dev : drv().devices)
        if (reinterpret_cast<CUcontext>(dev.get()) == ctx)
            return dev.get();
    return nullptr;
}

// The stream a handle names in the current context (the null handle: the context's null stream).
Stream* stream_of(CUstream s) {
    // Needs a current context, which NEED_CTX has checked in the callers. Returns null for an
    // unknown handle; the null handle does give a stream.
    Driver& d = drv();
    if (s == nullptr) {
        // The device's lock ensures that two threads using the null stream for the first time
        // share one stream.
        std::lock_guard l(current_ctx->m);
        if (!current_ctx->legacy) {
            current_ctx->legacy = std::make_unique<Stream>();
            current_ctx->legacy->dev = current_ctx;
            current_ctx->legacy->start();
        }
        return current_ctx->legacy.get();
    }
    auto* st = reinterpret_cast<Stream*>(s);
    std::lock_guard l(d.mu);
    return d.streams.count(st) ? st : nullptr;
}

// Returns shared ownership, so the event stays valid for the caller even if another thread
// destroys it meanwhile.
std::shared_ptr<Event> event_of(CUevent e) {
    Driver& d = drv();
    std::lock_guard l(d.mu);
    auto it = d.events.find(reinterpret_cast<Event*>(e));
    return it == d.events.end() ? nullptr : it->second;
}

// Candidates that do not meet the target, added after a mining or search kernel when asked for:
// indices of the launch that the kernel did not report.
void inject_bad_candidates(const Function& f, const std::vector<void*>& args, uint64_t threads) {
    const unsigned want = drv().bad_candidates.load();
    if (want == 0)
        return;
    if (f.host->report == Report::mining) {
        // args[i] points at the bytes of parameter i, so each value, pointers included, is copied
        // out. Here they are the first index, the indices per thread, the counter, the candidate
        // array and its capacity.
        unsigned long long start;
        unsigned n, cap;
        unsigned* count;
        unsigned long long* cands;
        std::memcpy(&start, args[2], 8);
        std::memcpy(&n, args[3], 4);
        std::memcpy(&count, args[4], 8);
        std::memcpy(&cands, args[5], 8);
        std::memcpy(&cap, args[6], 4);
        // A counter above the capacity means the array is already overfull; reading *count entries
        // would run past its end.
        if (*count > cap)
            return;
        std::unordered_set<unsigned long long> seen(cands, cands + *count);
        unsigned added = 0;
        for (uint64_t k = 0; k < threads * n && added < want; ++k) {
            if (seen.count(start + k))
                continue;
            // The counter rises even when the slot does not fit, and only the store is skipped.
            // With capacity 4, three candidates and two wanted, one is stored and the counter ends
            // at 5.
            const unsigned slot = (*count)++;
            if (slot < cap)
                cands[slot] = start + k;
            ++added;
        }
    } else if (f.host->report == Report::search) {
        unsigned* hits;
        unsigned start, iters;
        std::memcpy(&hits, args[0], 8);
        // Offsets within the search parameter block: twelve 8-byte words and two more take 112
        // bytes, then come nonce_start at 112, tgt32 at 116 and iters at 120.
        std::memcpy(&start, static_cast<const uint8_t*>(args[1]) + 112, 4);
        std::memcpy(&iters, static_cast<const uint8_t*>(args[1]) + 120, 4);
        // hits[0] is the counter and the 15 words after it are the slots.
        if (hits[0] > 15)
            return;
        std::unordered_set<unsigned> seen(hits + 1, hits + 1 + hits[0]);
        unsigned added = 0;
        for (uint64_t k = 0; k < threads * iters && added < want; ++k) {
            // The index wraps modulo 2^32 when the launch runs past the end of the 32-bit range.
            const unsigned i = start + static_cast<unsigned>(k);
            if (seen.count(i))
                continue;
            const unsigned slot = hits[0]++;
            if (slot < 15)
                hits[1 + slot] = i;
            ++added;
        }
    }
}

// Wrong results on purpose: a flipped bit in the outputs of the full-hash kernel and of the mining
// kernels' check form, or the real candidates of the mining and search kernels dropped.
void corrupt_results(const Function& f, const std::vector<void*>& args, uint64_t threads) {
    // Works on a copy, so that a change by softgpu_set_corruption cannot take effect halfway
    // through.
    Corruption c;
    {
        std::lock_guard l(drv().corrupt_mu);
        c = drv().corrupt;
    }
    const auto chosen = [&](uint64_t t) { return !c.output || *c.output == t; };
    const std::string_view name = f.host->name;
    // Kernels are picked by part of their symbol name, so renaming one or changing its parameters
    // means changing the text here. The branches exclude each other: one launch gets at most one
    // kind of corruption.
    if (c.hash && name.ends_with("11k_hash_fullEPKhPhi")) {
        unsigned char* out;
        int n;
        std::memcpy(&out, args[1], 8);
        std::memcpy(&n, args[2], 4);
        // Digests lie 64 bytes apart, one per thread. The bound is the smaller of the thread count
        // and n, with a negative n taken as 0.
        for (uint64_t t = 0; t < std::min<uint64_t>(threads, static_cast<uint64_t>(std::max(n, 0))); ++t)
            if (chosen(t))
                out[64 * t] ^= 1;
    } else if (c.check && name.find("6k_mineILb1E") != std::string_view::npos) {
        unsigned char* out;
        unsigned n;
        std::memcpy(&out, args[7], 8);
        std::memcpy(&n, args[3], 4);
        // In this kernel each thread's output takes 32 bytes.
        for (uint64_t t = 0; t < std::min<uint64_t>(threads, n); ++t)
            if (chosen(t))
                out[32 * t] ^= 1;
    } else if (c.drop && f.host->report == Report::mining) {
        unsigned* count;
        std::memcpy(&count, args[4], 8);
        *count = 0;
    } else if (c.drop && f.host->report == Report::search) {
        unsigned* hits;
        std::memcpy(&hits, args[0], 8);
        hits[0] = 0;
    }
}

// One queued launch with its own copy of the arguments. args points into params, so params must
// not be resized once args is filled.
struct Launch {
    Function* f;
    unsigned grid[3], block[3];
    std::vector<uint8_t> params;
    std::vector<void*> args;
};

// Runs on the stream's thread and returns when the whole grid is done, which is what keeps the
// next operation of the stream waiting.
void execute(Launch& L) {
    const Function& f = *L.f;
    const uint64_t per_block = uint64_t{L.block[0]} * L.block[1] * L.block[2];
    const uint64_t blocks = uint64_t{L.grid[0]} * L.grid[1] * L.grid[2];
    const uint64_t total = per_block * blocks;
    Pool& pool = *drv().pool;
    // Four chunks per thread even out unequal work; small launches get one chunk per kernel
    // thread. total is at least 1, because cuLaunchKernel refuses zero dimensions, so the division
    // below is defined.
    const uint64_t chunks = std::min<uint64_t>(total, pool.size() * 4);
    // Rounded up so that the chunks cover everything: 10 threads in 4 chunks give 3, 3, 3 and 1.
    // Rounding can also leave a last chunk empty, as with 5 threads in 4 chunks, where its start
    // lies past its end.
    const uint64_t per_chunk = (total + chunks - 1) / chunks;
    pool.run(chunks, [&](size_t c) {
        // Done anew in each chunk, since any pool thread may claim it and may last have worked for
        // another kernel or launch shape.
        f.host->constants->bind(f.constants.data());
        set_launch_shape(L.grid[0], L.grid[1], L.grid[2], L.block[0], L.block[1], L.block[2]);
        const uint64_t end = std::min(total, (c + 1) * per_chunk);
        for (uint64_t idx = c * per_chunk; idx < end; ++idx) {
            // Splits the flat index into block and thread, with x running fastest in both. With 4
            // threads per block, index 6 is thread 2 of block 1.
            const uint64_t b = idx / per_block, t = idx % per_block;
            set_thread_position(
                static_cast<unsigned>(b % L.grid[0]), static_cast<unsigned>(b / L.grid[0] % L.grid[1]),
                static_cast<unsigned>(b / (uint64_t{L.grid[0]} * L.grid[1])),
                static_cast<unsigned>(t % L.block[0]), static_cast<unsigned>(t / L.block[0] % L.block[1]),
                static_cast<unsigned>(t / (uint64_t{L.block[0]} * L.block[1])));
            f.host->run(L.args.data());
        }
    });
    // Corruption comes before injection, so that dropping the real candidates leaves the injected
    // ones in place.
    corrupt_results(f, L.args, total);
    inject_bad_candidates(f, L.args, total);
}

// Resolves a kernel of a module against the host build: same name, same parameter layout, and every
// module constant the host kernel reads present with the same size.
Function* resolve_function(Module& m, const char* name) {
    // A kernel resolved before gives the same handle again. The caller must hold a lock, as the
    // table is changed below.
    auto it = m.functions.find(name);
    if (it != m.functions.end())
        return it->second.get();
    const gi::Kernel* k = m.cubin.kernel(name);
    if (k == nullptr)
        return nullptr;
    for (const auto& hk : host_kernels()) {
        if (std::strcmp(hk.name, name) != 0)
            continue;
        // Once ok is false the loops stop, so the equal counts checked here make the indexing
        // below valid.
        bool ok = k->params.size() == hk.param_sizes.size();
        for (size_t i = 0; ok && i < k->params.size(); ++i)
            ok = k->params[i].size == hk.param_sizes[i];
        std::vector<const void*> consts;
        for (size_t i = 0; ok && i < hk.constants->names.size(); ++i) {
            const gi::Variable* v = m.cubin.variable(hk.constants->names[i]);
            ok = v != nullptr && v->size == hk.constants->sizes[i];
            // Collected in the host kernel's order, which bind() relies on, and pointing into this
            // module's own copy of the data.
            if (ok)
                consts.push_back(m.data[v->section].get() + v->offset);
        }
        // Keep searching, as another host build may have the same name with a layout that fits.
        if (!ok)
            continue;
        auto f = std::make_unique<Function>();
        f->mod = &m;
        f->kernel = k;
        f->host = &hk;
        f->constants = std::move(consts);
        f->thread_limit = gi::kernel_thread_limit(*k);
        Function* raw = f.get();
        m.functions.emplace(name, std::move(f));
        // cuLaunchKernel accepts only handles found in this set, so the function is registered
        // before its address is handed out.
        std::lock_guard l(drv().mu);
        drv().functions.insert(raw);
        return raw;
    }
    return nullptr;
}

}  // namespace
}  // namespace softgpu

using namespace softgpu;

// Stands first in an entry point, so the call is counted and can be made to fail before its
// arguments or the driver's state are looked at. An injected failure has no other effect.
#define ENTER(e)                                                \
    if (int injected_ = drv().faults.on_call(softgpu::E_##e)) { \
        return injected_;                                       \
    }
#define NEED_INIT() \
    if (!ready())   \
    return CUDA_ERROR_NOT_INITIALIZED
// Checks initialisation before the context, so that a caller who skipped cuInit gets the error for
// that.
#define NEED_CTX()              \
    NEED_INIT();                \
    if (current_ctx == nullptr) \
    return CUDA_ERROR_INVALID_CONTEXT

SOFTGPU_EXPORT CUresult cuInit(unsigned int flags) {
    ENTER(cuInit);
    if (flags != 0)
        return CUDA_ERROR_INVALID_VALUE;
    Driver& d = drv();
    // Later calls return the first call's result without reading the environment again, whether it
    // was success or failure.
    std::call_once(d.init_once, [&] {
        d.init_result = init_driver();
        if (d.init_result == CUDA_SUCCESS)
            d.initialised.store(true, std::memory_order_release);
    });
    return d.init_result;
}

SOFTGPU_EXPORT CUresult cuDeviceGetCount(int* count) {
    ENTER(cuDeviceGetCount);
    NEED_INIT();
    if (count == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    *count = static_cast<int>(drv().devices.size());
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuDeviceGet(CUdevice* out, int ordinal) {
    ENTER(cuDeviceGet);
    NEED_INIT();
    if (out == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    // A device handle is the ordinal itself, so checking the one checks the other.
    if (device(ordinal) == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    *out = ordinal;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
    ENTER(cuDeviceGetName);
    NEED_INIT();
    Device* d = device(dev);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    if (name == nullptr || len <= 0)
        return CUDA_ERROR_INVALID_VALUE;
    // snprintf cuts a name that does not fit and still ends it with a zero byte.
    std::snprintf(name, static_cast<size_t>(len), "%s", d->name.c_str());
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuDeviceGetAttribute(int* value, int attrib, CUdevice dev) {
    ENTER(cuDeviceGetAttribute);
    NEED_INIT();
    Device* d = device(dev);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    if (value == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    switch (attrib) {
        case 1:
            *value = 1024;
            return CUDA_SUCCESS;  // max threads per block
        case 12:
            *value = 65536;
            return CUDA_SUCCESS;  // registers per block
        case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT:
            *value = d->spec.sms;
            return CUDA_SUCCESS;
        // The capability is held as one number: 89 splits into 8 and 9, 120 into 12 and 0.
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR:
            *value = d->spec.arch / 10;
            return CUDA_SUCCESS;
        case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR:
            *value = d->spec.arch % 10;
            return CUDA_SUCCESS;
        case 82:
            *value = 65536;
            return CUDA_SUCCESS;  // registers per multiprocessor
        default:
            return CUDA_ERROR_INVALID_VALUE;
    }
}

SOFTGPU_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int len, CUdevice dev) {
    ENTER(cuDeviceGetPCIBusId);
    NEED_INIT();
    Device* d = device(dev);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    if (bus_id == nullptr || len <= 0)
        return CUDA_ERROR_INVALID_VALUE;
    std::snprintf(bus_id, static_cast<size_t>(len), "%s", d->pci.c_str());
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
    ENTER(cuDevicePrimaryCtxRetain);
    NEED_INIT();
    Device* d = device(dev);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    if (ctx == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    // A flag, not a count: retaining again changes nothing.
    d->retained.store(true);
    *ctx = reinterpret_cast<CUcontext>(d);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
    ENTER(cuDevicePrimaryCtxSetFlags_v2);
    NEED_INIT();
    Device* d = device(dev);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    // Accepts the scheduling policies 0, 1, 2 and 4, and refuses any flag above the low six bits.
    const unsigned sched = flags & 7u;
    if ((flags & ~0x3Fu) != 0 || sched == 3 || sched > 4)
        return CUDA_ERROR_INVALID_VALUE;
    // Read at each wait, so a change applies to later waits at once, also for a context already
    // retained.
    d->ctx_flags.store(flags);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuCtxSetCurrent(CUcontext ctx) {
    ENTER(cuCtxSetCurrent);
    NEED_INIT();
    if (ctx == nullptr) {
        current_ctx = nullptr;
        return CUDA_SUCCESS;
    }
    Device* d = context_device(ctx);
    // A context handle is valid only after cuDevicePrimaryCtxRetain has been called for its
    // device.
    if (d == nullptr || !d->retained.load())
        return CUDA_ERROR_INVALID_CONTEXT;
    current_ctx = d;
    return CUDA_SUCCESS;
}

// Needs neither cuInit nor a context, so the text for a failed cuInit can be asked for. An unknown
// code sets the text to null and returns an error.
SOFTGPU_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
    ENTER(cuGetErrorString);
    if (text == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    for (const auto& e : ERROR_TEXTS) {
        if (e.code == error) {
            *text = e.text;
            return CUDA_SUCCESS;
        }
    }
    *text = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
}

SOFTGPU_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    ENTER(cuModuleLoadData);
    NEED_CTX();
    if (module == nullptr || image == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    // An image that cannot be read is reported differently from a readable one that holds nothing
    // for this device.
    auto entries = gi::image_entries(image);
    if (!entries)
        return CUDA_ERROR_INVALID_IMAGE;
    const gi::Entry* e = gi::entry_for_device(*entries, static_cast<unsigned>(current_ctx->spec.arch));
    // Intermediate code is not compiled here: a device without matching machine code has no image.
    if (e == nullptr)
        return CUDA_ERROR_NO_BINARY_FOR_GPU;
    auto cubin = gi::parse_cubin(e->data, e->size);
    if (!cubin)
        return CUDA_ERROR_INVALID_IMAGE;
    auto m = std::make_unique<Module>();
    m->dev = current_ctx;
    m->cubin = std::move(*cubin);
    Driver& d = drv();
    for (const auto& s : m->cubin.sections) {
        // At least one byte, so that an empty section still gets an allocation of its own.
        const size_t n = std::max<size_t>(s.init.size(), 1);
        m->data.emplace_back(alloc_aligned(n), free_aligned);
        std::memcpy(m->data.back().get(), s.init.data(), s.init.size());
    }
    // From here the module is held as a plain pointer in the registry and stays loaded.
    Module* raw = m.release();
    {
        std::lock_guard l(d.mu);
        d.modules.insert(raw);
        // Registering the sections lets the copy calls reach module variables. The true size is
        // recorded, not the one-byte minimum, so an empty section accepts no bytes.
        for (size_t i = 0; i < raw->data.size(); ++i)
            d.device_ranges[reinterpret_cast<uintptr_t>(raw->data[i].get())] =
                raw->cubin.sections[i].init.size();
    }
    current_ctx->module_loads.fetch_add(1);
    *module = reinterpret_cast<CUmodule>(raw);
    return CUDA_SUCCESS;
}

// Looks the handle up before it is used as a pointer, and returns null when it is not a loaded
// module.
static Module* module_of(CUmodule m) {
    Driver& d = drv();
    std::lock_guard l(d.mu);
    auto* p = reinterpret_cast<Module*>(m);
    return d.modules.count(p) ? p : nullptr;
}

SOFTGPU_EXPORT CUresult cuModuleGetFunction(CUfunction* fn, CUmodule module, const char* name) {
    ENTER(cuModuleGetFunction);
    NEED_CTX();
    if (fn == nullptr || name == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    Module* m = module_of(module);
    if (m == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    static std::mutex resolve_mu;  // function tables grow on lookup
    std::lock_guard l(resolve_mu);
    Function* f = resolve_function(*m, name);
    if (f == nullptr)
        return CUDA_ERROR_NOT_FOUND;
    *fn = reinterpret_cast<CUfunction>(f);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule module,
                                             const char* name) {
    ENTER(cuModuleGetGlobal_v2);
    NEED_CTX();
    if (name == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    Module* m = module_of(module);
    if (m == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    const gi::Variable* v = m->cubin.variable(name);
    if (v == nullptr)
        return CUDA_ERROR_NOT_FOUND;
    // Points into the same bytes that the kernels' constants refer to, so what is copied there is
    // seen by later launches. Either output pointer may be null.
    if (dptr != nullptr)
        *dptr = reinterpret_cast<CUdeviceptr>(m->data[v->section].get() + v->offset);
    if (bytes != nullptr)
        *bytes = v->size;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuLaunchKernel(CUfunction fn, unsigned int gx, unsigned int gy, unsigned int gz,
                                       unsigned int bx, unsigned int by, unsigned int bz, unsigned int shared,
                                       CUstream stream, void** params, void** extra) {
    ENTER(cuLaunchKernel);
    NEED_CTX();
    Driver& d = drv();
    auto* f = reinterpret_cast<Function*>(fn);
    {
        // The handle is followed only after it is found here.
        std::lock_guard l(d.mu);
        if (d.functions.count(f) == 0)
            return CUDA_ERROR_INVALID_HANDLE;
    }
    if (f->mod->dev != current_ctx)
        return CUDA_ERROR_INVALID_HANDLE;
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0)
        return CUDA_ERROR_INVALID_VALUE;
    if (gx > 0x7FFFFFFFu || gy > 65535 || gz > 65535)
        return CUDA_ERROR_INVALID_VALUE;
    // The product is taken in 64 bits and must not exceed 1024 even when each size is allowed: 32
    // x 32 x 1 passes, 64 x 32 x 1 does not.
    if (bx > 1024 || by > 1024 || bz > 64 || uint64_t{bx} * by * bz > 1024)
        return CUDA_ERROR_INVALID_VALUE;
    if (shared > 48 * 1024 || extra != nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    // The kernel's own limit can be lower than the device's, and it has an error code of its own.
    if (uint64_t{bx} * by * bz > f->thread_limit)
        return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
    const auto& kp = f->kernel->params;
    if (!kp.empty() && params == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    Stream* st = stream_of(stream);
    if (st == nullptr || st->dev != current_ctx)
        return CUDA_ERROR_INVALID_HANDLE;

    // The argument values are taken now, as the driver does; the caller may reuse its variables.
    auto L = std::make_shared<Launch>();
    L->f = f;
    L->grid[0] = gx, L->grid[1] = gy, L->grid[2] = gz;
    L->block[0] = bx, L->block[1] = by, L->block[2] = bz;
    // The buffer must reach the end of the last parameter even if that lies beyond the recorded
    // total.
    size_t bytes = f->kernel->param_bytes;
    for (const auto& p : kp)
        bytes = std::max<size_t>(bytes, p.offset + p.size);
    L->params.assign(bytes + 16, 0);
    for (size_t i = 0; i < kp.size(); ++i) {
        // Nothing has been queued yet, so a missing argument leaves the stream as it was.
        if (params[i] == nullptr)
            return CUDA_ERROR_INVALID_VALUE;
        std::memcpy(L->params.data() + kp[i].offset, params[i], kp[i].size);
    }
    // Taken only after params has its final size, since a reallocation would leave these pointers
    // dangling.
    for (const auto& p : kp)
        L->args.push_back(L->params.data() + p.offset);
    // The lambda shares ownership of the launch, which lives until the kernel has run. The call
    // returns before that; results may be read only after synchronising.
    st->enqueue([L] { execute(*L); });
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytes) {
    ENTER(cuMemAlloc_v2);
    NEED_CTX();
    if (dptr == nullptr || bytes == 0)
        return CUDA_ERROR_INVALID_VALUE;
    uint8_t* p = nullptr;
    // Exceptions must not leave a function with C linkage that clients call through a plain
    // pointer.
    try {
        p = alloc_aligned(bytes);
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    Driver& d = drv();
    std::lock_guard l(d.mu);
    d.device_allocs[reinterpret_cast<uintptr_t>(p)] = bytes;
    d.device_ranges[reinterpret_cast<uintptr_t>(p)] = bytes;
    *dptr = reinterpret_cast<CUdeviceptr>(p);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
    ENTER(cuMemFree_v2);
    NEED_CTX();
    // Freeing null succeeds, as with the driver.
    if (dptr == 0)
        return CUDA_SUCCESS;
    Driver& d = drv();
    std::lock_guard l(d.mu);
    // Only the exact start of an allocation matches, so an address inside one is refused. Queued
    // work is not waited for: the caller must synchronise any stream that still uses the memory.
    auto it = d.device_allocs.find(static_cast<uintptr_t>(dptr));
    if (it == d.device_allocs.end())
        return CUDA_ERROR_INVALID_VALUE;
    d.device_allocs.erase(it);
    d.device_ranges.erase(static_cast<uintptr_t>(dptr));
    free_aligned(reinterpret_cast<uint8_t*>(dptr));
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemHostAlloc(void** pp, size_t bytes, unsigned int flags) {
    ENTER(cuMemHostAlloc);
    NEED_CTX();
    if (pp == nullptr || bytes == 0 || (flags & ~0x7u) != 0)
        return CUDA_ERROR_INVALID_VALUE;
    uint8_t* p = nullptr;
    try {
        p = alloc_aligned(bytes);
    } catch (const std::bad_alloc&) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
    Driver& d = drv();
    std::lock_guard l(d.mu);
    // This registration is what makes the async copies treat the memory as pinned.
    d.host_allocs[reinterpret_cast<uintptr_t>(p)] = bytes;
    *pp = p;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemFreeHost(void* p) {
    ENTER(cuMemFreeHost);
    NEED_CTX();
    Driver& d = drv();
    std::lock_guard l(d.mu);
    // Unlike cuMemFree, null is not accepted here, because it is never in the map.
    auto it = d.host_allocs.find(reinterpret_cast<uintptr_t>(p));
    if (it == d.host_allocs.end())
        return CUDA_ERROR_INVALID_VALUE;
    d.host_allocs.erase(it);
    free_aligned(static_cast<uint8_t*>(p));
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
    ENTER(cuMemcpyDtoH_v2);
    NEED_CTX();
    if (bytes == 0)
        return CUDA_SUCCESS;
    if (dst == nullptr || !drv().device_range(src, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    // Synchronous: ordered after the work already queued on the null stream.
    Stream* st = stream_of(nullptr);
    // Waits for the null stream alone. Results of a kernel on another stream need a
    // cuStreamSynchronize on that stream first.
    st->wait(st->last(), ctx_blocking(current_ctx));
    std::memcpy(dst, reinterpret_cast<const void*>(src), bytes);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes,
                                             CUstream stream) {
    ENTER(cuMemcpyHtoDAsync_v2);
    NEED_CTX();
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    if (bytes == 0)
        return CUDA_SUCCESS;
    if (src == nullptr || !drv().device_range(dst, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    auto* out = reinterpret_cast<void*>(dst);
    // Pinned memory is read when the stream reaches the copy, so the caller must leave it
    // unchanged until then.
    if (drv().pinned(src, bytes)) {
        st->enqueue([out, src, bytes] { std::memcpy(out, src, bytes); });
    } else {
        // Pageable memory is staged before the call returns, as the driver does.
        auto staged = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(src),
                                                             static_cast<const uint8_t*>(src) + bytes);
        st->enqueue([out, staged] { std::memcpy(out, staged->data(), staged->size()); });
    }
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
    ENTER(cuMemcpyDtoHAsync_v2);
    NEED_CTX();
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    if (bytes == 0)
        return CUDA_SUCCESS;
    if (dst == nullptr || !drv().device_range(src, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    // With a pinned destination the call returns before the bytes arrive; the caller must
    // synchronise before reading them.
    const uint64_t seq =
        st->enqueue([dst, src, bytes] { std::memcpy(dst, reinterpret_cast<const void*>(src), bytes); });
    // Into pageable memory the copy has completed when the call returns.
    if (!drv().pinned(dst, bytes))
        st->wait(seq, ctx_blocking(current_ctx));
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes,
                                             CUstream stream) {
    ENTER(cuMemcpyDtoDAsync_v2);
    NEED_CTX();
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    if (bytes == 0)
        return CUDA_SUCCESS;
    if (!drv().device_range(dst, bytes) || !drv().device_range(src, bytes))
        return CUDA_ERROR_INVALID_VALUE;
    st->enqueue([dst, src, bytes] {
        // memmove, because both ranges may lie in one allocation and overlap.
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), bytes);
    });
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuMemsetD32Async(CUdeviceptr dst, unsigned int value, size_t count, CUstream stream) {
    ENTER(cuMemsetD32Async);
    NEED_CTX();
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    if (count == 0)
        return CUDA_SUCCESS;
    // count is in 32-bit words. Testing it against SIZE_MAX / 4 first keeps count * 4 from
    // wrapping to a small value that would pass the range check.
    if (dst % 4 != 0 || count > SIZE_MAX / 4 || !drv().device_range(dst, count * 4))
        return CUDA_ERROR_INVALID_VALUE;
    st->enqueue([dst, value, count] {
        auto* p = reinterpret_cast<unsigned int*>(dst);
        std::fill(p, p + count, value);
    });
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuStreamCreate(CUstream* stream, unsigned int flags) {
    ENTER(cuStreamCreate);
    NEED_CTX();
    if (stream == nullptr || (flags & ~1u) != 0)
        return CUDA_ERROR_INVALID_VALUE;
    auto* st = new Stream;
    // The fields are set before the thread starts, and the stream is registered before its handle
    // is returned.
    st->dev = current_ctx;
    st->flags = flags;
    st->start();
    Driver& d = drv();
    std::lock_guard l(d.mu);
    d.streams.insert(st);
    *stream = reinterpret_cast<CUstream>(st);
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
    ENTER(cuStreamSynchronize);
    NEED_CTX();
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    // Waits for what was queued up to this moment; work added by another thread during the wait is
    // not covered.
    st->wait(st->last(), ctx_blocking(st->dev));
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
    ENTER(cuStreamDestroy_v2);
    NEED_CTX();
    // The null stream belongs to the context and cannot be destroyed.
    if (stream == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    Driver& d = drv();
    auto* st = reinterpret_cast<Stream*>(stream);
    {
        std::lock_guard l(d.mu);
        // Removing the handle first makes a second destroy fail cleanly. The lock is released
        // before shut_down, which may take as long as the queued kernels and would otherwise hold
        // up the other entry points.
        if (d.streams.erase(st) == 0)
            return CUDA_ERROR_INVALID_HANDLE;
    }
    // Work already queued still completes.
    st->shut_down();
    delete st;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuEventCreate(CUevent* event, unsigned int flags) {
    ENTER(cuEventCreate);
    NEED_CTX();
    if (event == nullptr || (flags & ~0xFu) != 0)
        return CUDA_ERROR_INVALID_VALUE;
    auto ev = std::make_shared<Event>();
    ev->dev = current_ctx;
    ev->flags = flags;
    Driver& d = drv();
    std::lock_guard l(d.mu);
    // The map holds one reference and each queued record another, so the event is freed when the
    // last of them goes.
    d.events[ev.get()] = ev;
    *event = reinterpret_cast<CUevent>(ev.get());
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
    ENTER(cuEventRecord);
    NEED_CTX();
    auto ev = event_of(event);
    if (!ev)
        return CUDA_ERROR_INVALID_HANDLE;
    Stream* st = stream_of(stream);
    if (st == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    uint64_t seq;
    {
        std::lock_guard l(ev->m);
        // The number is taken before the record is queued, so a cuEventSynchronize that follows
        // waits for this record and not for an older one.
        seq = ++ev->recorded;
    }
    st->enqueue([ev, seq] {
        {
            std::lock_guard l(ev->m);
            // The time is taken when the stream gets here, after all earlier work in it. Time and
            // number change together under the lock, so cuEventElapsedTime reads a matching pair.
            ev->when = Clock::now();
            ev->completed.store(seq, std::memory_order_release);
        }
        ev->cv.notify_all();
    });
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuEventSynchronize(CUevent event) {
    ENTER(cuEventSynchronize);
    NEED_CTX();
    auto ev = event_of(event);
    if (!ev)
        return CUDA_ERROR_INVALID_HANDLE;
    uint64_t seq;
    {
        std::lock_guard l(ev->m);
        // Zero for an event that was never recorded, which makes the call return at once.
        seq = ev->recorded;
    }
    // Either the event's own flag or the context's policy is enough to make the wait block. It is
    // counted before the completion check, as in Stream::wait.
    const bool blocking = (ev->flags & CU_EVENT_BLOCKING_SYNC) != 0 || ctx_blocking(ev->dev);
    (blocking ? drv().waits_blocking : drv().waits_spinning).fetch_add(1);
    if (ev->completed.load(std::memory_order_acquire) >= seq)
        return CUDA_SUCCESS;
    if (blocking) {
        std::unique_lock l(ev->m);
        ev->cv.wait(l, [&] { return ev->completed.load() >= seq; });
    } else {
        // Gives up the processor on each turn, so that the stream thread can run even on a busy
        // machine.
        while (ev->completed.load(std::memory_order_acquire) < seq)
            std::this_thread::yield();
    }
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuEventElapsedTime(float* ms, CUevent start, CUevent end) {
    ENTER(cuEventElapsedTime);
    NEED_CTX();
    if (ms == nullptr)
        return CUDA_ERROR_INVALID_VALUE;
    auto a = event_of(start), b = event_of(end);
    if (!a || !b)
        return CUDA_ERROR_INVALID_HANDLE;
    // Without timing on both events there is no interval to report.
    if (((a->flags | b->flags) & CU_EVENT_DISABLE_TIMING) != 0)
        return CUDA_ERROR_INVALID_HANDLE;
    std::scoped_lock l(a->m, b->m);
    // An event never recorded is an error, while one recorded but not yet reached gives
    // CUDA_ERROR_NOT_READY, which a caller can retry.
    if (a->recorded == 0 || b->recorded == 0)
        return CUDA_ERROR_INVALID_HANDLE;
    if (a->completed.load() < a->recorded || b->completed.load() < b->recorded)
        return CUDA_ERROR_NOT_READY;
    *ms = std::chrono::duration<float, std::milli>(b->when - a->when).count();
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
    ENTER(cuEventDestroy_v2);
    NEED_CTX();
    Driver& d = drv();
    std::lock_guard l(d.mu);
    // A record still queued keeps the event alive until it has run.
    return d.events.erase(reinterpret_cast<Event*>(event)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// ---- test-only queries -------------------------------------------------------------------------

SOFTGPU_EXPORT CUresult softgpu_primary_ctx_state(int ordinal, unsigned int* flags, int* retained) {
    // The query functions leave out ENTER, so they are neither counted nor made to fail by fault
    // rules.
    NEED_INIT();
    Device* d = device(ordinal);
    if (d == nullptr)
        return CUDA_ERROR_INVALID_DEVICE;
    if (flags != nullptr)
        *flags = d->ctx_flags.load();
    if (retained != nullptr)
        *retained = d->retained.load() ? 1 : 0;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult softgpu_stream_flags(CUstream stream, unsigned int* flags) {
    Driver& d = drv();
    std::lock_guard l(d.mu);
    auto* st = reinterpret_cast<Stream*>(stream);
    // The null stream is not in this set, so asking for its flags gives an error.
    if (flags == nullptr || d.streams.count(st) == 0)
        return CUDA_ERROR_INVALID_HANDLE;
    *flags = st->flags;
    return CUDA_SUCCESS;
}

SOFTGPU_EXPORT CUresult softgpu_event_flags(CUevent event, unsigned int* flags) {
    auto ev = event_of(event);
    if (!ev || flags == nullptr)
        return CUDA_ERROR_INVALID_HANDLE;
    *flags = ev->flags;
    return CUDA_SUCCESS;
}

// Takes the names in ENTRY_NAMES, suffix included: "cuMemAlloc_v2", not "cuMemAlloc". An unknown
// or null name gives 0, and the counts start again when the fault rules are replaced.
SOFTGPU_EXPORT unsigned long long softgpu_call_count(const char* entry) {
    return entry == nullptr ? 0 : drv().faults.calls(entry);
}

SOFTGPU_EXPORT unsigned long long softgpu_module_loads(int ordinal) {
    if (!ready())
        return 0;
    Device* d = device(ordinal);
    return d == nullptr ? 0 : d->module_loads.load();
}

// The totals cover all streams and events and are not reset, so a test should compare values from
// before and after. Either pointer may be null.
SOFTGPU_EXPORT void softgpu_wait_counts(unsigned long long* blocking, unsigned long long* spinning) {
    if (blocking != nullptr)
        *blocking = drv().waits_blocking.load();
    if (spinning != nullptr)
        *spinning = drv().waits_spinning.load();
}

// Null or an empty text removes the rules; either way the call counts start again at zero.
SOFTGPU_EXPORT void softgpu_set_faults(const char* spec) {
    drv().faults.set_rules(spec ? spec : "");
}

// Read when a launch finishes its kernel, so it also affects launches already queued.
SOFTGPU_EXPORT void softgpu_set_bad_candidates(unsigned int per_launch) {
    drv().bad_candidates.store(per_launch);
}

SOFTGPU_EXPORT void softgpu_set_corruption(const char* spec) {
    // Parsed before the lock is taken and stored as a whole. Null or an empty text turns
    // corruption off, and launches still queued follow the new setting.
    Corruption c = parse_corruption(spec ? spec : "");
    std::lock_guard l(drv().corrupt_mu);
    drv().corrupt = c;
}
