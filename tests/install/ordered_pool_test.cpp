#include "core/install/ordered_pool.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace qv {
namespace {

// Stress runs: many short calls, each watched on its own. A lost wake-up
// leaves a thread asleep for good, which no assertion inside the process can
// report, so the calls run in a child that says a line after each one, and
// the parent fails the test (and kills the child) when a line does not come
// within the watchdog's time. QV_STRESS_CALLS sets the number of calls for a
// longer soak.
constexpr auto kWatchdog = std::chrono::seconds(60);

unsigned stress_calls(unsigned calls) {
  if (const char* soak = std::getenv("QV_STRESS_CALLS")) return static_cast<unsigned>(std::strtoul(soak, nullptr, 10));
  return calls;
}

// Runs the child mode `mode` with `threads` and the number of calls
// (`default_calls` unless QV_STRESS_CALLS says otherwise), and
// fails the test when a call does not end within the watchdog's time or the
// child reports a wrong result.
void watch_calls(const char* mode, unsigned threads, unsigned default_calls) {
  const unsigned calls = stress_calls(default_calls);
  auto child = test::Child::start_self(mode, {std::to_string(threads), std::to_string(calls)});
  for (unsigned call = 0; call < calls; ++call) {
    const auto line = child.read_line(kWatchdog);
    if (!line) {
      child.kill(SIGKILL);
      const auto ended = child.wait();
      FAIL() << "call " << call << " of " << calls << " on " << threads << " threads did not return"
             << (ended.signal == SIGKILL ? " (hung)" : " (the child ended, code " + std::to_string(ended.exit_code) +
                                                           ", signal " + std::to_string(ended.signal) + ")");
    }
    ASSERT_EQ(*line, std::to_string(call));
  }
  const auto ended = child.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.output;
}

// The executor's turns under the most contention they can meet: the
// installs run on a pool of `threads` threads, at most six of them holding a
// turn at once. A call gives every thread one series of short installs,
// each holding a turn for a moment; the series start together (each waits
// for the others first) and end together, so turns are taken and given back
// as fast as they can be while a call lasts, and then nobody asks for one
// any more. A wake-up lost meanwhile is repaired only by a later turn given
// back into an empty count, and one lost near the end of a call never is:
// the call hangs.
QV_CHILD_MODE(turns_in_pool) {
  const auto threads = static_cast<unsigned>(std::stoul(args.at(0)));
  const auto calls = static_cast<unsigned>(std::stoul(args.at(1)));
  constexpr unsigned kTurns = 6;
  constexpr unsigned kInstallsPerThread = 50;
  std::atomic<Turns*> turns{nullptr};
  std::atomic<unsigned> holding{0};
  std::atomic<bool> overbooked{false};
  std::atomic<std::uint32_t> arrived{0};
  struct NoScratch {};
  OrderedPool<std::uint32_t, NoScratch> pool(threads, [&](std::uint32_t index, NoScratch&) {
    // The series of one call start once all of them arrived; a thread that
    // could not be started only makes the others wait a little.
    const std::uint32_t all_arrived = (index / threads + 1) * threads;
    arrived.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (arrived.load() < all_arrived && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    for (unsigned k = 0; k < kInstallsPerThread; ++k) {
      const HeldTurn turn(turns.load());
      if (holding.fetch_add(1) + 1 > kTurns) overbooked = true;
      holding.fetch_sub(1);
    }
    return index;
  });
  for (unsigned call = 0; call < calls; ++call) {
    Turns call_turns(kTurns);
    turns = &call_turns;
    const std::uint32_t first = call * threads;
    for (std::uint32_t k = 0; k < threads; ++k) pool.submit(first + k);
    for (std::uint32_t k = 0; k < threads; ++k) {
      if (pool.take() != first + k) {
        std::fprintf(stderr, "call %u: outcome out of order\n", call);
        return 1;
      }
    }
    if (overbooked) {
      std::fprintf(stderr, "call %u: more than %u turns held at once\n", call, kTurns);
      return 1;
    }
    test::child_say(std::to_string(call));
  }
  return 0;
}

// Up to some microseconds of work, varying with `seed`, that the optimiser
// keeps.
void short_work(std::uint32_t seed) {
  volatile std::uint32_t sink = 0;
  const std::uint32_t steps = 200 + (seed >> 7) % 4000;
  for (std::uint32_t k = 0; k < steps; ++k) sink = sink + k;
}

// The scan's owner sleeps whenever the answer it needs is still being worked
// out; every third call fails at an index, whose error comes in its turn.
QV_CHILD_MODE(scan_answers) {
  const auto threads = static_cast<unsigned>(std::stoul(args.at(0)));
  const auto calls = static_cast<unsigned>(std::stoul(args.at(1)));
  constexpr std::uint32_t kCount = 512;
  for (unsigned call = 0; call < calls; ++call) {
    const std::uint32_t failing = call % 3 == 0 ? (call * 37) % kCount : kCount;
    struct NoScratch {};
    OrderedScan<NoScratch> scan(threads, kCount, [&](std::uint32_t index, NoScratch&) -> Result<bool> {
      short_work(index * 2654435761u);
      if (index == failing) return fail("index " + std::to_string(index));
      return index % 3 == 0;
    });
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const auto answer = scan.take();
      if (i == failing) {
        if (answer || answer.error().to_string() != "index " + std::to_string(i)) {
          std::fprintf(stderr, "call %u: index %u should have failed\n", call, i);
          return 1;
        }
        break;
      }
      if (!answer || *answer != (i % 3 == 0)) {
        std::fprintf(stderr, "call %u: wrong answer at %u\n", call, i);
        return 1;
      }
    }
    test::child_say(std::to_string(call));
  }
  return 0;
}

TEST(TurnsStress, InstallsInThePoolAlwaysGetTheirTurn) {
  for (const unsigned threads : {8u, 16u}) {
    SCOPED_TRACE(threads);
    watch_calls("turns_in_pool", threads, 2000);
  }
}

TEST(ScanStress, TheOwnerIsWokenForEveryAnswer) {
  for (const unsigned threads : {8u, 16u}) {
    SCOPED_TRACE(threads);
    watch_calls("scan_answers", threads, 500);
  }
}

}  // namespace
}  // namespace qv
