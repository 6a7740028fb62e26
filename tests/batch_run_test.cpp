// The batch runner: files come out in input order whatever order they finish in, never more
// of them in flight than the window, and a refused delivery ends the run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "explain/batch_run.h"

namespace {

struct test_slot {
  std::size_t number;
  std::uint64_t result;
};

// What a file's work gives: worked out again by the test, a few rounds of a 64-bit mix.
std::uint64_t result_of(std::size_t number) {
  std::uint64_t x = number * 0x9E3779B97F4A7C15u + 1;
  for (int i = 0; i < 8; ++i) x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9u;
  return x;
}

struct test_run {
  std::size_t files;
  std::size_t refuse_at;  // the delivery that fails; files: none
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> delivered{0};
  std::atomic<std::size_t> most_in_flight{0};
  std::atomic<std::size_t> slots_made{0};
  std::atomic<bool> out_of_order{false};
  std::atomic<bool> wrong_result{false};
};

bool next(void* context, void* slot) {
  auto& run = *static_cast<test_run*>(context);
  const std::size_t n = run.taken.load();
  if (n == run.files) return false;
  static_cast<test_slot*>(slot)->number = n;
  run.taken.store(n + 1);
  const std::size_t in_flight = n + 1 - run.delivered.load();
  if (in_flight > run.most_in_flight.load()) run.most_in_flight.store(in_flight);
  return true;
}

void work(void*, void* slot) {
  auto& s = *static_cast<test_slot*>(slot);
  // Some files take far longer than the rest: later ones finish first.
  const unsigned rounds = s.number % 37 == 0 ? 20000 : s.number % 5 == 0 ? 2000 : 10;
  volatile std::uint64_t spin = 0;
  for (unsigned i = 0; i < rounds; ++i) spin = spin + i;
  s.result = result_of(s.number);
}

bool deliver(void* context, void* slot) {
  auto& run = *static_cast<test_run*>(context);
  const auto& s = *static_cast<test_slot*>(slot);
  const std::size_t expected = run.delivered.load();
  if (s.number != expected) run.out_of_order = true;
  if (s.result != result_of(s.number)) run.wrong_result = true;
  run.delivered.store(expected + 1);
  return expected != run.refuse_at;
}

void* make_slot(void* context) {
  ++static_cast<test_run*>(context)->slots_made;
  return new test_slot{};
}

void free_slot(void*, void* slot) { delete static_cast<test_slot*>(slot); }

TEST(BatchRun, InputOrderWithinTheWindow) {
  struct case_ {
    unsigned jobs;
    std::size_t window;
    std::size_t files;
  };
  const case_ cases[] = {
      {1, 0, 300},      // one thread, no window
      {2, 1, 300},      // one slot: every file waits for the one before
      {4, 3, 2000},     // fewer slots than threads
      {8, 5, 3000},     // the window far smaller than the input
      {3, 64, 40},      // the input smaller than the window
      {6, 0, 5000},     // the default window
      {5, 7, 0},        // no files
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jobs << " jobs, window " << c.window << ", " << c.files << " files");
    test_run run;
    run.files = c.files;
    run.refuse_at = c.files;
    const batch_calls calls{&run, next, work, deliver, make_slot, free_slot};
    EXPECT_TRUE(run_batch(calls, c.jobs, c.window));
    EXPECT_EQ(run.delivered.load(), c.files);
    EXPECT_FALSE(run.out_of_order.load());
    EXPECT_FALSE(run.wrong_result.load());
    const std::size_t window = c.jobs == 1 ? 1 : c.window != 0 ? c.window : default_window(c.jobs);
    EXPECT_LE(run.most_in_flight.load(), window);
    EXPECT_EQ(run.slots_made.load(), window);
  }
}

TEST(BatchRun, RefusedDeliveryEndsTheRun) {
  for (const unsigned jobs : {1u, 2u, 7u}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    test_run run;
    run.files = 5000;
    run.refuse_at = 100;
    const batch_calls calls{&run, next, work, deliver, make_slot, free_slot};
    EXPECT_FALSE(run_batch(calls, jobs, 16));
    EXPECT_EQ(run.delivered.load(), 101u);  // the refused one, none after it
    EXPECT_FALSE(run.out_of_order.load());
    EXPECT_LE(run.taken.load(), 101u + 16u);  // what was in the window is dropped
  }
}

}  // namespace
