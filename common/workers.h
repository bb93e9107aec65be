// A second thread for the compute of one slice of the correction tools: it fits some of the
// voxels, or corrects the next frames while the calling thread writes the previous ones. It prints nothing, opens
// no file and only touches the memory its task is given; every task has ended before the
// caller looks at the results, so a run looks the same from outside with or without it.
//
// Hand-overs are frequent (a few dozen per slice) and short, so the calling thread waits by
// spinning briefly: waking a sleeping thread can take longer than the work it waits for.
// Only when the helper is held up (another program on its processor) does it sleep, and
// then it lets the helper run on its own processor meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace fmri {

// Whether this process may run on more than one processor (a run pinned to one core, e.g.
// with taskset, then does all its work on the calling thread).
bool more_than_one_cpu();

// A short pause in a busy wait.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class SliceHelper {
public:
    // With use_thread false (or when no thread can be started) every task runs on the
    // calling thread, at the point where it is started.
    explicit SliceHelper(bool use_thread);
    // Waits for a task still running (the caller may be leaving because of an error).
    ~SliceHelper();
    SliceHelper(const SliceHelper&) = delete;
    SliceHelper& operator=(const SliceHelper&) = delete;

    bool has_thread() const { return thread_.joinable(); }

    // Calls body(i) once for every i in [0, n), the calling thread and the helper taking
    // the next i in turn; returns when every call has ended. body must not throw.
    void for_each(std::int64_t n, const std::function<void(std::int64_t)>& body);

    // Starts task on the helper (or runs it now); wait() returns once it has ended. One task
    // at a time; tasks must not throw.
    void start(std::function<void()> task);
    void wait();
    // Withdraws a started task that the helper has not yet begun (it then never runs) and
    // returns true; false when the task has begun or there is none.
    bool withdraw();

    // Waits (on the calling thread) until ready(a's value) holds. Whoever changes a to a
    // ready value calls a.notify_all() after storing it.
    template <class T, class Ready>
    void await(std::atomic<T>& a, Ready ready) {
        constexpr int busy_rounds = 4096;  // some tens of microseconds
        T v = a.load(std::memory_order_acquire);
        for (int i = 0; !ready(v); ++i) {
            if (i < busy_rounds) {
                spin_pause();
            } else {
                relax();
                a.wait(v, std::memory_order_acquire);
            }
            v = a.load(std::memory_order_acquire);
        }
    }

private:
    enum State : int { idle, posted, running };
    void loop();
    // Lets the helper run on any of the process's processors again.
    void relax();

    std::thread thread_;
    int steered_from_ = -1;  // the processor the helper was last steered off
    std::function<void()> task_;
    std::atomic<int> state_{idle};
    std::atomic<std::uint64_t> wakeups_{0};
    std::atomic<bool> quit_{false};
};

// Batches of work done in order by the calling thread (say, written out) and prepared ahead
// by the helper (say, corrected). Batch b is prepared in slot b % slots, and only once batch
// b - slots has been released, so at most `slots` batches are in flight. Whichever thread
// is free prepares the next batch nobody has taken yet.
class BatchRing {
public:
    // prepare(b) must not throw; it is called once for every batch.
    BatchRing(SliceHelper& helper, int nbatch, int slots, std::function<void(int)> prepare);

    // The helper's task: prepares batches ahead until none is left or the ring is abandoned.
    void run_ahead();
    // Returns once batch b is prepared (b ascending, each once).
    void take(int b);
    // Batch b is done with: its slot may be prepared again.
    void release(int b);
    // Stops the helper's task at the next batch (for a caller that leaves early).
    void abandon();

private:
    SliceHelper& helper_;
    const int nbatch_, slots_;
    const std::function<void(int)> prepare_;
    std::atomic<int> next_{0};      // the first batch nobody has taken
    std::atomic<int> released_{0};  // batches released
    std::atomic<bool> abandoned_{false};
    std::unique_ptr<std::atomic<int>[]> ready_;  // per slot: the batch it holds, prepared
};

// Running sums over a slice's frames, added by the helper while later frames are still being
// read: once frames 0 .. n - 1 are stored, it calls add(h, h + run) for each whole run of
// frames from `first` on, runs in ascending order. Without a thread it adds nothing, and
// the caller adds every frame itself.
class FramesAhead {
public:
    // add(f0, f1) must not throw.
    FramesAhead(SliceHelper& helper, int first, int run, std::function<void(int, int)> add);
    ~FramesAhead() { stop(); }
    FramesAhead(const FramesAhead&) = delete;
    FramesAhead& operator=(const FramesAhead&) = delete;

    // Frames 0 .. n - 1 are stored (n ascending, below 2^30).
    void stored(int n);
    // Waits for the run being added and stops; returns the first frame not added (frames
    // first .. result - 1 are in the sums). May be called again.
    int stop();

private:
    static constexpr int stop_bit = 1 << 30;
    void loop();

    SliceHelper& helper_;
    const int run_;
    const std::function<void(int, int)> add_;
    bool active_ = false;
    std::atomic<int> stored_{0};  // frames the helper may add, or stop_bit
    int summed_;                  // written by the helper's task, read once it has ended
};

// Runs the helper ahead on a ring for as long as it lives; leaving the scope (normally or
// because of an error) abandons the ring and waits for the helper.
class AheadScope {
public:
    AheadScope(SliceHelper& helper, BatchRing& ring);
    ~AheadScope();
    AheadScope(const AheadScope&) = delete;
    AheadScope& operator=(const AheadScope&) = delete;

private:
    SliceHelper& helper_;
    BatchRing& ring_;
};

}  // namespace fmri
