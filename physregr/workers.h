// A second thread for the compute of one slice: it fits some of the voxels, or corrects the
// next frames while the calling thread writes the previous ones. It prints nothing, opens
// no file and only touches the memory its task is given; every task has ended before the
// caller looks at the results, so a run looks the same from outside with or without it.
//
// Hand-overs are frequent (a few dozen per slice) and short, so the calling thread waits by
// spinning briefly rather than by sleeping: waking a sleeping thread can take longer than
// the work it waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace fmri::physregr {

// Whether this process may run on more than one processor (a run pinned to one core, e.g.
// with taskset, then does all its work on the calling thread).
bool more_than_one_cpu();

// Calls done() until it returns true: a short busy wait, then giving the processor away
// between calls.
void spin_until(const std::function<bool()>& done);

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

private:
    enum State : int { idle, posted, running };
    void loop();

    std::thread thread_;
    int steered_from_ = -1;  // the processor the helper was last steered off
    std::function<void()> task_;
    std::atomic<int> state_{idle};
    std::atomic<std::uint64_t> wakeups_{0};
    std::atomic<bool> quit_{false};
};

// Batches of work done in order by the calling thread (say, written out) and prepared ahead
// by the helper (say, corrected). Batch b is prepared in slot b % slots, and only once batch
// b - slots has been released, so at most `slots` batches are in flight. The calling
// thread prepares any batch the helper has not taken yet.
class BatchRing {
public:
    // prepare(b) must not throw; it is called once for every batch.
    BatchRing(int nbatch, int slots, std::function<void(int)> prepare);

    // The helper's task: prepares batches ahead until none is left or the ring is abandoned.
    void run_ahead();
    // Returns once batch b is prepared (b ascending, each once).
    void take(int b);
    // Batch b is done with: its slot may be prepared again.
    void release(int b);
    // Stops the helper's task at the next batch (for a caller that leaves early).
    void abandon();

private:
    const int nbatch_, slots_;
    const std::function<void(int)> prepare_;
    std::atomic<int> next_{0};      // the first batch nobody has taken
    std::atomic<int> released_{0};  // batches released
    std::atomic<bool> abandoned_{false};
    std::unique_ptr<std::atomic<int>[]> ready_;  // per slot: the batch it holds, prepared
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

}  // namespace fmri::physregr
