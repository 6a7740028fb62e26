// The engine a process uses, decided once, at its first use.
#pragma once

#include <atomic>

// The engine held in `chosen`; while it holds `undecided`, `detect()` decides and the first
// decision stays (every thread detects the same). A plain atomic, not a function-local
// static: its guard would link in the C++ runtime's exception support, whose start-up
// relocations and pages every run pays for.
template <typename Engine>
Engine engine_in_use(std::atomic<Engine>& chosen, Engine undecided, Engine (*detect)()) {
  Engine engine = chosen.load(std::memory_order_relaxed);
  if (engine != undecided) return engine;
  const Engine detected = detect();
  return chosen.compare_exchange_strong(engine, detected, std::memory_order_relaxed) ? detected : engine;
}
