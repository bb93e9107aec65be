#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>
#include <utility>

namespace fmri {

bool more_than_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
}

namespace {

// Polls of an idle helper before it sleeps: about a hundred microseconds.
constexpr int idle_rounds = 2048;

// Steers the helper off the processor the calling thread is on now (when there is another
// one). The helper's tasks last a few milliseconds at most; the system tends to wake a
// thread where the thread that wakes it runs and to move it only later, by which time the
// task has ended, so both would take turns on one processor while another stays idle. The
// calling thread is left free to move, so that a busy processor does not hold it.
void steer_helper(std::thread& helper, int& steered_from) {
    const int here = sched_getcpu();
    if (here < 0 || here == steered_from) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(here, &set)) return;
    CPU_CLR(here, &set);
    if (CPU_COUNT(&set) > 0 && pthread_setaffinity_np(helper.native_handle(), sizeof set, &set) == 0)
        steered_from = here;
}

}  // namespace

SliceHelper::SliceHelper(bool use_thread) {
    if (!use_thread) return;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does all the work, with the same result.
    }
}

SliceHelper::~SliceHelper() {
    if (!thread_.joinable()) return;
    if (!withdraw()) wait();
    quit_.store(true, std::memory_order_relaxed);
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeups_.notify_one();
    thread_.join();
}

void SliceHelper::loop() {
    std::uint64_t seen = 0;
    for (;;) {
        // The next task often follows within microseconds: poll a little before sleeping,
        // since waking a sleeping thread can take longer.
        for (int i = 0; i < idle_rounds && wakeups_.load(std::memory_order_acquire) == seen; ++i) spin_pause();
        wakeups_.wait(seen, std::memory_order_acquire);
        seen = wakeups_.load(std::memory_order_acquire);
        if (quit_.load(std::memory_order_relaxed)) return;
        int expected = posted;
        if (!state_.compare_exchange_strong(expected, running, std::memory_order_acquire)) continue;  // withdrawn
        task_();
        state_.store(idle, std::memory_order_release);
        state_.notify_all();
    }
}

void SliceHelper::relax() {
    if (steered_from_ < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set);
    steered_from_ = -1;
}

void SliceHelper::start(std::function<void()> task) {
    if (!thread_.joinable()) {
        task();
        return;
    }
    wait();
    steer_helper(thread_, steered_from_);
    task_ = std::move(task);
    state_.store(posted, std::memory_order_release);
    wakeups_.fetch_add(1, std::memory_order_release);
    wakeups_.notify_one();
}

void SliceHelper::wait() {
    if (!thread_.joinable()) return;
    await(state_, [](int s) { return s == idle; });
}

bool SliceHelper::withdraw() {
    int expected = posted;
    return state_.compare_exchange_strong(expected, idle, std::memory_order_acq_rel);
}

void SliceHelper::for_each(std::int64_t n, const std::function<void(std::int64_t)>& body) {
    std::atomic<std::int64_t> next{0};
    const auto work = [&] {
        for (std::int64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) body(i);
    };
    if (thread_.joinable() && n > 1) start(work);
    work();
    // A helper that has not woken up yet has nothing left to do.
    if (!withdraw()) wait();
}

BatchRing::BatchRing(SliceHelper& helper, int nbatch, int slots, std::function<void(int)> prepare)
    : helper_(helper), nbatch_(nbatch), slots_(slots), prepare_(std::move(prepare)),
      ready_(new std::atomic<int>[slots]) {
    for (int i = 0; i < slots_; i++) ready_[i].store(-1, std::memory_order_relaxed);
}

void BatchRing::run_ahead() {
    for (;;) {
        if (abandoned_.load(std::memory_order_acquire)) return;
        int b = next_.load(std::memory_order_acquire);
        if (b >= nbatch_) return;
        const int r = released_.load(std::memory_order_acquire);
        if (b >= r + slots_) {
            // The ring is full: sleep until the calling thread releases a batch.
            released_.wait(r, std::memory_order_acquire);
            continue;
        }
        if (next_.compare_exchange_weak(b, b + 1, std::memory_order_acq_rel)) {
            prepare_(b);
            ready_[b % slots_].store(b, std::memory_order_release);
            ready_[b % slots_].notify_all();
        }
    }
}

void BatchRing::take(int b) {
    auto& slot = ready_[b % slots_];
    // Every batch before b is released, so batches up to b + slots - 1 may be prepared: while
    // the helper has b in hand, this thread prepares the next ones instead of waiting.
    for (;;) {
        if (slot.load(std::memory_order_acquire) == b) return;
        int c = next_.load(std::memory_order_acquire);
        if (c >= nbatch_ || c >= b + slots_) break;
        if (next_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
            prepare_(c);
            ready_[c % slots_].store(c, std::memory_order_release);
        }
    }
    helper_.await(slot, [b](int v) { return v == b; });
}

void BatchRing::release(int b) {
    released_.store(b + 1, std::memory_order_release);
    released_.notify_one();
}

void BatchRing::abandon() {
    abandoned_.store(true, std::memory_order_release);
    // Wakes a helper waiting for a free slot.
    released_.fetch_add(1, std::memory_order_release);
    released_.notify_one();
}

FramesAhead::FramesAhead(SliceHelper& helper, int first, int run, std::function<void(int, int)> add)
    : helper_(helper), run_(run), add_(std::move(add)), summed_(first) {
    if (!helper_.has_thread()) return;
    active_ = true;
    helper_.start([this] { loop(); });
}

void FramesAhead::loop() {
    int h = summed_;
    for (;;) {
        const int s = stored_.load(std::memory_order_acquire);
        if (s & stop_bit) break;
        if (s - h >= run_) {
            add_(h, h + run_);
            h += run_;
        } else {
            stored_.wait(s, std::memory_order_acquire);
        }
    }
    summed_ = h;
}

void FramesAhead::stored(int n) {
    if (!active_) return;
    stored_.store(n, std::memory_order_release);
    stored_.notify_one();
}

int FramesAhead::stop() {
    if (!active_) return summed_;
    active_ = false;
    if (helper_.withdraw()) return summed_;  // it never began: nothing added
    stored_.fetch_or(stop_bit, std::memory_order_release);
    stored_.notify_one();
    helper_.wait();
    return summed_;
}

AheadScope::AheadScope(SliceHelper& helper, BatchRing& ring) : helper_(helper), ring_(ring) {
    if (helper_.has_thread()) helper_.start([this] { ring_.run_ahead(); });
}

AheadScope::~AheadScope() {
    if (helper_.withdraw()) return;
    ring_.abandon();
    helper_.wait();
}

}  // namespace fmri
