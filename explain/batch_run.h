// Explaining many files on several threads, with the results delivered in input order.
// Memory is bounded by the window: at most `window` files are between being taken from the
// input and being delivered, however many files there are.
#pragma once

#include <cstddef>

// One file's work, in the slot it occupies while it is in flight. The caller's functions
// say what a slot holds (`slot` below is the caller's record, made by `make_slot`).
struct batch_calls {
  void* context;
  // Fills the slot's input; false when there is no more input. Called on the calling thread.
  bool (*next)(void* context, void* slot);
  // Does the work on the slot's input. Called on any thread, several slots at a time.
  void (*work)(void* context, void* slot);
  // Takes the finished slot, in input order, on the calling thread; false stops the run
  // (the output cannot be written).
  bool (*deliver)(void* context, void* slot);
  void* (*make_slot)(void* context);  // nullptr when the heap is exhausted
  void (*free_slot)(void* context, void* slot);
};

// Runs the files through `jobs` threads (1: all on the calling thread, no thread started).
// False when a deliver refused or the slots could not be had.
bool run_batch(const batch_calls& calls, unsigned jobs);

// The processors this process may run on: its affinity mask where there is one, otherwise
// every processor the system reports.
unsigned usable_processors();

// Whether this build can run more than one job (a MinGW C++ library without threads cannot).
bool threads_available();
