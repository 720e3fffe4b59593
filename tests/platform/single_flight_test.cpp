#include "platform/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/thread_limit.hpp"

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Work that does not return until the test lets it: a read or a look-up
// that never answers, as far as the callers can tell.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> entered{0};

  int pass(int answer) {
    ++entered;
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return answer;
  }
  // Waits up to 10 seconds for `count` runs to have entered; the count then.
  int entered_by(int count) {
    const auto deadline = Clock::now() + 10s;
    while (entered.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return entered.load();
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
};

using test::settled_thread_count;
using test::thread_count;

TEST(SingleFlight, WorkThatNeverAnswersHoldsOneThreadHoweverOftenItIsAsked) {
  SingleFlight<int> flight(20ms, 4);
  auto gate = std::make_shared<Gate>();
  const std::size_t threads = thread_count();
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(flight.run("hung", [gate] { return gate->pass(1); }, Clock::now() + 5ms));
  }
  EXPECT_EQ(gate->entered_by(1), 1);
  EXPECT_EQ(thread_count(), threads + 1);

  // Other keys run meanwhile; once the hung run has returned, its key runs
  // anew.
  EXPECT_EQ(flight.run("other", [] { return 2; }, Clock::now() + 10s), 2);
  gate->release();
  EXPECT_LE(settled_thread_count(threads), threads);
  EXPECT_EQ(flight.run("hung", [] { return 3; }, Clock::now() + 10s), 3);
}

TEST(SingleFlight, KeysBeyondTheLimitOfHungRunsAreNotStarted) {
  SingleFlight<int> flight(20ms, 2);
  auto gate = std::make_shared<Gate>();
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_FALSE(flight.run(key, [gate] { return gate->pass(1); }, Clock::now() + 5ms)) << key;
  }
  EXPECT_EQ(gate->entered_by(2), 2);
  gate->release();
}

}  // namespace
}  // namespace qv::platform
