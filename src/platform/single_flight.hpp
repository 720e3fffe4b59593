// Work that may never return, run so that it holds at most one thread for
// good: a read of a file on a network file system that stopped answering, a
// host-name look-up whose servers are silent.
//
// Each kind of work is named by a key. The first caller for a key starts the
// work on a thread of its own; a caller that comes while that run goes on
// waits for the same run instead of starting another. A run that has gone on
// for `hung_after` is taken for hung: its callers stop waiting for it then,
// later ones give up on it at once, and a new run for the key starts only
// once it has returned. No caller waits past its own deadline either; a run
// that answers after every caller has gone keeps its thread until then, and
// its answer is dropped. At most `max_runs` keys run at once, so a caller
// with yet another key, while that many are hung, gets no answer either.
//
// Everything a run uses is held by the run itself: the object may be
// destroyed (at exit, say) while a run still hangs. Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qv::platform {

template <class T>
class SingleFlight {
 public:
  using Clock = std::chrono::steady_clock;

  SingleFlight(Clock::duration hung_after, std::size_t max_runs)
      : hung_after_(hung_after), max_runs_(max_runs), shared_(std::make_shared<Shared>()) {}

  // The answer of `work` for `key`, from this call's run or from one already
  // going; nothing when no answer came by `deadline` or before the run was
  // taken for hung, when too many keys run already, or when no
  // thread could be started. `work` must not throw.
  std::optional<T> run(const std::string& key, std::function<T()> work, Clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    std::shared_ptr<Run> run;
    if (auto going = shared_->runs.find(key); going != shared_->runs.end()) {
      run = going->second;
      if (Clock::now() - run->started >= hung_after_) return std::nullopt;
    } else {
      if (shared_->runs.size() >= max_runs_) return std::nullopt;
      run = std::make_shared<Run>();
      run->started = Clock::now();
      shared_->runs.emplace(key, run);
      try {
        std::thread([shared = shared_, run, key, work = std::move(work)]() noexcept {
          std::optional<T> answer;
          try {
            answer.emplace(work());
          } catch (...) {
            // No answer: its callers find none, as at their deadline.
          }
          std::lock_guard done(shared->mutex);
          run->answer = std::move(answer);
          run->done = true;
          if (auto entry = shared->runs.find(key); entry != shared->runs.end() && entry->second == run) {
            shared->runs.erase(entry);
          }
          shared->finished.notify_all();
        }).detach();
      } catch (...) {
        shared_->runs.erase(key);
        return std::nullopt;
      }
    }
    const auto until = std::min(deadline, run->started + hung_after_);
    if (!shared_->finished.wait_until(lock, until, [&] { return run->done; })) return std::nullopt;
    return run->answer;
  }

 private:
  struct Run {
    Clock::time_point started;
    bool done = false;
    std::optional<T> answer;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<std::string, std::shared_ptr<Run>> runs;
  };

  const Clock::duration hung_after_;
  const std::size_t max_runs_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::platform
