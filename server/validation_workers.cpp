// A queue of jobs and the threads that take them in order.
#include "server/validation_workers.h"

#include <exception>

namespace {

void work_until_stopped(validation_workers& workers) {
  std::unique_lock<std::mutex> held(workers.lock);
  for (;;) {
    workers.wake.wait(held, [&workers] { return workers.first != nullptr || workers.stopping; });
    validation_job* job = workers.first;
    if (job == nullptr) return;  // stopping, and the queue is empty
    workers.first = job->next;
    if (workers.first == nullptr) workers.last = nullptr;
    held.unlock();
    job->work(*job);
    held.lock();
  }
}

}  // namespace

bool start_validation_workers(validation_workers& workers, unsigned count) {
  workers.first = workers.last = nullptr;
  workers.stopping = false;
  try {
    workers.threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers.threads.emplace_back(work_until_stopped, std::ref(workers));
  } catch (const std::exception&) {
    // Out of memory or of threads: those started serve; with none, jobs run in place.
  }
  return !workers.threads.empty();
}

bool queue_validation(validation_workers& workers, validation_job& job, void (*before)(validation_job& job)) {
  const std::lock_guard<std::mutex> held(workers.lock);
  if (workers.stopping || workers.threads.empty()) return false;
  if (before != nullptr) before(job);
  job.next = nullptr;
  if (workers.last != nullptr) {
    workers.last->next = &job;
  } else {
    workers.first = &job;
  }
  workers.last = &job;
  workers.wake.notify_one();
  return true;
}

void stop_validation_workers(validation_workers& workers) {
  {
    const std::lock_guard<std::mutex> held(workers.lock);
    workers.stopping = true;
  }
  workers.wake.notify_all();
  for (std::thread& t : workers.threads) t.join();
  workers.threads.clear();
}
