#include "core/install/ordered_pool.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// Runs the child mode `mode` with `threads`, the number of calls
// (`default_calls` unless QV_STRESS_CALLS says otherwise) and `more`, and
// fails the test when a call does not end within the watchdog's time or the
// child reports a wrong result.
void watch_calls(const char* mode, unsigned threads, unsigned default_calls, const std::vector<std::string>& more = {}) {
  const unsigned calls = stress_calls(default_calls);
  std::vector<std::string> args = {std::to_string(threads), std::to_string(calls)};
  args.insert(args.end(), more.begin(), more.end());
  auto child = test::Child::start_self(mode, args);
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

// Keeps the processor busy for about `nanoseconds`, as an install holding
// its turn does, without sleeping.
void hold_for(std::chrono::nanoseconds nanoseconds) {
  const auto end = std::chrono::steady_clock::now() + nanoseconds;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The executor's turns under the most contention they can meet: the
// installs run on a pool of `threads` threads, at most `turns` of them
// holding a turn at once. A call gives every thread one series of
// `installs` short installs, each holding a turn for a moment (up to
// `hold_ns` nanoseconds, varying from call to call and from thread to
// thread, so that waiters spin, sleep and are woken at every moment of a
// holder's release); the series start together (each waits for the others
// first) and end together, so turns are taken and given back as fast as they
// can be while a call lasts, and then nobody asks for one any more. A
// wake-up lost meanwhile is repaired only by a later turn given back into an
// empty count, and one lost near the end of a call never is: the call hangs.
QV_CHILD_MODE(turns_in_pool) {
  const auto threads = static_cast<unsigned>(std::stoul(args.at(0)));
  const auto calls = static_cast<unsigned>(std::stoul(args.at(1)));
  const auto turn_count = static_cast<unsigned>(std::stoul(args.at(2)));
  const auto installs_per_thread = static_cast<unsigned>(std::stoul(args.at(3)));
  const auto hold_ns = static_cast<std::uint32_t>(std::stoul(args.at(4)));
  std::atomic<std::uint32_t> call_hold_ns{0};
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
    const std::uint32_t hold = call_hold_ns.load() / threads * (index % threads + 1);
    for (unsigned k = 0; k < installs_per_thread; ++k) {
      const HeldTurn turn(turns.load());
      if (holding.fetch_add(1) + 1 > turn_count) overbooked = true;
      hold_for(std::chrono::nanoseconds(hold));
      holding.fetch_sub(1);
    }
    return index;
  });
  for (unsigned call = 0; call < calls; ++call) {
    Turns call_turns(turn_count);
    turns = &call_turns;
    call_hold_ns = hold_ns == 0 ? 0 : call * 7919u % hold_ns;
    const std::uint32_t first = call * threads;
    for (std::uint32_t k = 0; k < threads; ++k) pool.submit(first + k);
    for (std::uint32_t k = 0; k < threads; ++k) {
      if (pool.take() != first + k) {
        std::fprintf(stderr, "call %u: outcome out of order\n", call);
        return 1;
      }
    }
    if (overbooked) {
      std::fprintf(stderr, "call %u: more than %u turns held at once\n", call, turn_count);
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
    watch_calls("turns_in_pool", threads, 2000, {"6", "50", "0"});
  }
}

// One turn, handed from thread to thread after holds of up to 10 us: the
// count falls to none and comes back at every hand-over, while the waiters
// are in every phase of their wait. The standard counting semaphore of the
// project's toolchain, in Turns' place, hangs here within a few thousand
// calls; Turns never may.
TEST(TurnsStress, ATurnHandedOnAfterVaryingHoldsAlwaysWakesItsWaiter) {
  for (const unsigned threads : {8u, 16u}) {
    SCOPED_TRACE(threads);
    watch_calls("turns_in_pool", threads, 4000, {"1", "1", "10000"});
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
