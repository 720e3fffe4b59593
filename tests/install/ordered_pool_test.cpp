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
constexpr unsigned kDefaultCalls = 500;

unsigned stress_calls() {
  if (const char* calls = std::getenv("QV_STRESS_CALLS")) return static_cast<unsigned>(std::strtoul(calls, nullptr, 10));
  return kDefaultCalls;
}

// Up to some microseconds of work, varying with `seed`, that the optimiser
// keeps.
void short_work(std::uint32_t seed) {
  volatile std::uint32_t sink = 0;
  const std::uint32_t steps = 200 + (seed >> 7) % 4000;
  for (std::uint32_t k = 0; k < steps; ++k) sink = sink + k;
}

// Runs the child mode `mode` with `threads` and the number of calls, and
// fails the test when a call does not end within the watchdog's time or the
// child reports a wrong result.
void watch_calls(const char* mode, unsigned threads) {
  const unsigned calls = stress_calls();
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

// The executor's shape: a pool of installs, at most six of them holding a
// turn at once, each for a short, varying time, the caller taking the
// outcomes in order through a window of sixteen per thread. A wake-up lost
// while installs keep coming is repaired by the next turn given back into an
// empty count; one lost near the end of a call, with no contention left, is
// never repaired and the call hangs.
QV_CHILD_MODE(turns_in_pool) {
  const auto threads = static_cast<unsigned>(std::stoul(args.at(0)));
  const auto calls = static_cast<unsigned>(std::stoul(args.at(1)));
  constexpr unsigned kTurns = 6;
  constexpr std::uint32_t kInstalls = 200;
  for (unsigned call = 0; call < calls; ++call) {
    Turns turns(kTurns);
    std::atomic<unsigned> holding{0};
    std::atomic<bool> overbooked{false};
    struct NoScratch {};
    OrderedPool<std::uint32_t, NoScratch> pool(threads, [&](std::uint32_t index, NoScratch&) {
      const HeldTurn turn(&turns);
      if (holding.fetch_add(1) + 1 > kTurns) overbooked = true;
      short_work(index * 2654435761u + call);
      holding.fetch_sub(1);
      return index;
    });
    const std::uint32_t window = threads * 16;
    std::uint32_t submitted = 0;
    for (std::uint32_t i = 0; i < kInstalls; ++i) {
      for (; submitted < kInstalls && submitted - i < window; ++submitted) pool.submit(submitted);
      if (pool.take() != i) {
        std::fprintf(stderr, "call %u: outcome out of order at %u\n", call, i);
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
      short_work(index);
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
    watch_calls("turns_in_pool", threads);
  }
}

TEST(ScanStress, TheOwnerIsWokenForEveryAnswer) {
  for (const unsigned threads : {8u, 16u}) {
    SCOPED_TRACE(threads);
    watch_calls("scan_answers", threads);
  }
}

}  // namespace
}  // namespace qv
