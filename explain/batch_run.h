// Explaining many files on several threads, with the results delivered in input order.
// Memory is bounded by the window: at most `window` files are between being taken from the
// input and being delivered, however many files there are.
#pragma once

#include <cstddef>

// One file's work, in the slot it occupies while it is in flight. The caller's functions
// say what a slot holds (`slot` below is the caller's record, made by `make_slot`).
// With several jobs every thread of the run takes input, works and delivers in turn: the
// calls of `next` are one at a time, in input order, and so are those of `deliver`, each
// call seeing all that the one before it did, on whichever thread.
struct batch_calls {
  void* context;
  // Fills the slot's input; false when there is no more input.
  bool (*next)(void* context, void* slot);
  // Does the work on the slot's input, several slots at a time.
  void (*work)(void* context, void* slot);
  // Takes the finished slot, in input order; false stops the run (the output cannot be
  // written).
  bool (*deliver)(void* context, void* slot);
  void* (*make_slot)(void* context);  // nullptr when the heap is exhausted
  void (*free_slot)(void* context, void* slot);
};

// The window of a run with `jobs` threads when none is asked for.
std::size_t default_window(unsigned jobs);

// Runs the files through `jobs` threads (1: all on the calling thread, no thread started),
// with `window` slots (0: default_window(jobs); at least 1). False when a deliver refused or
// the slots could not be had.
bool run_batch(const batch_calls& calls, unsigned jobs, std::size_t window = 0);

// The processors this process may run on: its affinity mask where there is one, otherwise
// every processor the system reports.
unsigned usable_processors();
