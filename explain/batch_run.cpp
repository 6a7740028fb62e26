// The window of a batch run: a ring of slots, filled in input order, worked on by any thread,
// delivered in order once done, each by whichever thread finds the oldest done.
#include "explain/batch_run.h"

#include <vector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace {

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

// The ring's lock is held for a few instructions a file, by every thread in turn: spun on,
// not slept on. A sleep and a wake-up are two system calls, a hundred times the work under
// the lock, and with small files the threads meet at the lock often.
struct spin_lock {
  std::atomic<bool> held{false};
  void lock() noexcept {
    unsigned spins = 0;
    while (held.exchange(true, std::memory_order_acquire)) {
      while (held.load(std::memory_order_relaxed)) {
        if (++spins % 64 == 0) std::this_thread::yield();  // the holder may have lost its processor
      }
    }
  }
  void unlock() noexcept { held.store(false, std::memory_order_release); }
};

// Every thread runs the same loop: refill the window when few files are ready, else take the
// oldest file ready and explain it, then deliver whatever is done in order if no other
// thread is delivering. No thread waits for another while there is work: a thread waits
// only when no file is ready (the input is being read, or the window is full of files in
// others' hands); it sleeps only once that has lasted a while.
struct ring {
  spin_lock lock;
  std::condition_variable_any wake;  // files are ready, the window has room, or the run ends
  std::vector<void*> slots;          // the window; file number n is in slots[n % size]
  std::vector<unsigned char> done;
  std::size_t filled = 0;     // files read from the input so far
  std::size_t taken = 0;      // ... taken by a thread to work on
  std::size_t delivered = 0;  // ... delivered
  std::size_t batch = 1;      // files read at a time
  std::size_t low = 1;        // read more when fewer files than this are ready
  unsigned sleepers = 0;
  bool filling = false;   // a thread is reading the input
  bool writing = false;   // a thread is delivering
  bool input_over = false;
  bool stopped = false;   // a deliver refused: what is in flight is dropped
};

using ring_hold = std::unique_lock<spin_lock>;

// Delivers the done files from the oldest on, in order, while they are done. `hold` is held.
void deliver_done(const batch_calls& calls, ring& r, ring_hold& hold) {
  const std::size_t window = r.slots.size();
  r.writing = true;
  while (!r.stopped && r.delivered < r.filled && r.done[r.delivered % window] != 0) {
    const std::size_t at = r.delivered % window;
    hold.unlock();
    const bool ok = calls.deliver(calls.context, r.slots[at]);
    hold.lock();
    r.done[at] = 0;
    ++r.delivered;
    if (!ok) r.stopped = true;
  }
  r.writing = false;
  if (r.sleepers > 0) r.wake.notify_all();
}

void run_part(const batch_calls& calls, ring& r) {
  const std::size_t window = r.slots.size();
  ring_hold hold(r.lock);
  unsigned idle = 0;  // turns in a row without work
  while (!r.stopped) {
    const std::size_t ready = r.filled - r.taken;
    const std::size_t room = window - (r.filled - r.delivered);
    if (!r.filling && !r.input_over && room > 0 && ready < r.low) {
      // Several files a time: the thread reading holds no lock but `filling`, and the others
      // go on with the files already ready.
      r.filling = true;
      const std::size_t from = r.filled;
      const std::size_t count = room < r.batch ? room : r.batch;
      hold.unlock();
      std::size_t got = 0;
      bool more = true;
      while (got < count && (more = calls.next(calls.context, r.slots[(from + got) % window]))) ++got;
      hold.lock();
      r.filled += got;
      r.filling = false;
      if (!more) r.input_over = true;
      if (r.sleepers > 0) r.wake.notify_all();
      idle = 0;
      continue;
    }
    if (ready > 0) {
      const std::size_t at = r.taken++ % window;
      hold.unlock();
      calls.work(calls.context, r.slots[at]);
      hold.lock();
      r.done[at] = 1;
      if (!r.writing && r.done[r.delivered % window] != 0) deliver_done(calls, r, hold);
      idle = 0;
      continue;
    }
    // Nothing ready: the rest is in others' hands when the input is over.
    if (r.input_over && !r.filling) return;
    if (++idle < 64) {
      // Files come within microseconds as a rule: a sleep would cost more than the wait.
      hold.unlock();
      std::this_thread::yield();
      hold.lock();
      continue;
    }
    ++r.sleepers;
    r.wake.wait(hold);
    --r.sleepers;
  }
}

bool run_threads(const batch_calls& calls, unsigned jobs, std::size_t window) {
  ring r;
  for (std::size_t i = 0; i < window; ++i) {
    void* slot = calls.make_slot(calls.context);
    if (slot == nullptr) break;
    r.slots.push_back(slot);
  }
  bool ok = r.slots.size() == window;
  if (ok) {
    r.done.assign(window, 0);
    // A path from a list takes about a microsecond to read, a file some tens to explain: two
    // files a thread a time keep the reading thread's share small, and a thread's worth ready
    // keeps the others busy while it reads.
    r.low = jobs;
    r.batch = jobs * 2 < 8 ? 8 : jobs * 2 > 64 ? 64 : jobs * 2;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(run_part, std::cref(calls), std::ref(r));
    run_part(calls, r);
    for (std::thread& t : threads) t.join();
    ok = !r.stopped;
  }
  for (void* slot : r.slots) calls.free_slot(calls.context, slot);
  return ok;
}

}  // namespace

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
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}

std::size_t default_window(unsigned jobs) {
  // Enough files that every thread has one ready while the oldest is still explained: a slot
  // is 15 KiB.
  return static_cast<std::size_t>(jobs) * 16;
}

bool run_batch(const batch_calls& calls, unsigned jobs, std::size_t window) {
  if (jobs > 1) return run_threads(calls, jobs, window != 0 ? window : default_window(jobs));
  return run_inline(calls);
}
