// The window of a batch run: a ring of slots, filled in input order on the calling thread,
// worked on by any thread, delivered in order on the calling thread once done.
#include "explain/batch_run.h"

#include <vector>

#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#define RIZUZOV_THREADS 1
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {

enum slot_state { slot_free, slot_waiting, slot_working, slot_done };

bool run_inline(const batch_calls& calls) {
  void* slot = calls.make_slot(calls.context);
  if (slot == nullptr) return false;
  bool delivered = true;
  while (delivered && calls.next(calls.context, slot)) {
    calls.work(calls.context, slot);
    delivered = calls.deliver(calls.context, slot);
  }
  calls.free_slot(calls.context, slot);
  return delivered;
}

#if RIZUZOV_THREADS

struct ring {
  std::mutex lock;
  std::condition_variable work_ready;  // a slot waits for a worker, or the run ends
  std::condition_variable slot_done;   // the slot to deliver next may be done
  std::vector<void*> slots;
  std::vector<slot_state> states;
  std::size_t filled = 0;     // slots filled so far (sequence numbers below this exist)
  std::size_t taken = 0;      // handed to workers so far
  std::size_t awaited = 0;    // the slot the calling thread waits for
  bool waiting = false;       // ... while it does
  bool closing = false;
};

void worker(const batch_calls& calls, ring& r) {
  std::unique_lock<std::mutex> hold(r.lock);
  for (;;) {
    r.work_ready.wait(hold, [&r] { return r.closing || r.taken < r.filled; });
    if (r.taken == r.filled) return;  // closing, nothing left
    const std::size_t at = r.taken++ % r.slots.size();
    r.states[at] = slot_working;
    hold.unlock();
    calls.work(calls.context, r.slots[at]);
    hold.lock();
    r.states[at] = slot_done;
    // Only the slot delivered next wakes the calling thread: waking it for any other would
    // take a processor from a worker, a switch per file.
    if (r.waiting && at == r.awaited) r.slot_done.notify_one();
  }
}

bool run_threads(const batch_calls& calls, unsigned jobs) {
  ring r;
  // Enough slots that every worker has files ready while the calling thread explains one
  // itself or the oldest file is still read: sixteen a worker (four left workers idle for a
  // fifth of the time at four jobs); a slot is 15 KiB.
  const std::size_t window = static_cast<std::size_t>(jobs) * 16;
  for (std::size_t i = 0; i < window; ++i) {
    void* slot = calls.make_slot(calls.context);
    if (slot == nullptr) break;
    r.slots.push_back(slot);
    r.states.push_back(slot_free);
  }
  bool ok = r.slots.size() == window;
  std::vector<std::thread> threads;
  if (ok) {
    for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(worker, std::cref(calls), std::ref(r));
  }
  std::size_t delivered = 0;
  bool input_left = ok;
  while (ok) {
    // Fill every free slot, in order, then deliver the oldest once it is done. The workers
    // are woken once for the slots filled, not once a slot: a wake-up is a system call.
    std::size_t added = 0;
    while (input_left) {
      const std::size_t at = (r.filled + added) % window;
      {
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.states[at] != slot_free) break;
      }
      if (!calls.next(calls.context, r.slots[at])) {
        input_left = false;
        break;
      }
      std::lock_guard<std::mutex> hold(r.lock);
      r.states[at] = slot_waiting;
      ++added;
      if (added == jobs) break;  // the workers start while the rest is filled
    }
    if (added > 0) {
      std::lock_guard<std::mutex> hold(r.lock);
      r.filled += added;
      if (added == 1) {
        r.work_ready.notify_one();
      } else {
        r.work_ready.notify_all();
      }
    }
    if (added == jobs && input_left) continue;
    if (delivered == r.filled) break;  // no input left and everything delivered
    const std::size_t at = delivered % window;
    {
      // Until the oldest slot is done this thread works on the next one itself: N jobs are
      // N threads on N processors, not N workers and a thread that wakes between them.
      std::unique_lock<std::mutex> hold(r.lock);
      while (r.states[at] != slot_done) {
        if (r.taken < r.filled) {
          const std::size_t mine = r.taken++ % window;
          r.states[mine] = slot_working;
          hold.unlock();
          calls.work(calls.context, r.slots[mine]);
          hold.lock();
          r.states[mine] = slot_done;
          continue;
        }
        r.awaited = at;
        r.waiting = true;
        r.slot_done.wait(hold, [&r, at] { return r.states[at] == slot_done; });
        r.waiting = false;
      }
    }
    // The oldest, then every slot after it that is done too: refilled together, their
    // workers are woken once, not once a file.
    ok = calls.deliver(calls.context, r.slots[at]);
    std::unique_lock<std::mutex> hold(r.lock);
    r.states[at] = slot_free;
    ++delivered;
    while (ok && delivered < r.filled && r.states[delivered % window] == slot_done) {
      const std::size_t next = delivered % window;
      hold.unlock();
      ok = calls.deliver(calls.context, r.slots[next]);
      hold.lock();
      r.states[next] = slot_free;
      ++delivered;
    }
  }
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.closing = true;
    r.taken = r.filled;  // what waits is dropped: the run is over
    r.work_ready.notify_all();
  }
  for (std::thread& t : threads) t.join();
  for (void* slot : r.slots) calls.free_slot(calls.context, slot);
  return ok;
}

#endif

}  // namespace

bool threads_available() {
#if RIZUZOV_THREADS
  return true;
#else
  return false;
#endif
}

unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#elif defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
#endif
#if RIZUZOV_THREADS
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
#else
  return 1;
#endif
}

bool run_batch(const batch_calls& calls, [[maybe_unused]] unsigned jobs) {
#if RIZUZOV_THREADS
  if (jobs > 1) return run_threads(calls, jobs);
#endif
  return run_inline(calls);
}
