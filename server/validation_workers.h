// The threads that compute answers. The HTTP library's pool threads each own the connections
// they accepted, and a burst of connections lands on one of them: computed there, every
// request of that thread waits behind the others' validations on one core while the other
// cores idle. Handed here, the validations of all connections share every worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// One piece of work, linked into the queue through itself: queueing needs no memory.
struct validation_job {
  void (*work)(validation_job& job);  // runs on a worker; must not throw
  validation_job* next;
};

struct validation_workers {
  std::mutex lock;
  std::condition_variable wake;
  validation_job* first;
  validation_job* last;
  bool stopping;
  std::vector<std::thread> threads;
};

// Starts `count` workers. False when no thread could be started (the jobs then run where
// they are queued).
bool start_validation_workers(validation_workers& workers, unsigned count);

// Queues `job` for a worker, calling `before` (when given) just before a worker can see it:
// what the job's end undoes must be done by then. False, with `before` not called, once the
// workers are stopped or when there are none: the caller runs the job itself.
bool queue_validation(validation_workers& workers, validation_job& job, void (*before)(validation_job& job));

// Runs every job already queued, then ends the workers; later jobs are refused.
void stop_validation_workers(validation_workers& workers);
