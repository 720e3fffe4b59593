// Measures the Download-stage progress bookkeeping alone, without a network or
// a disk: four threads take the positions of a download list as the install's
// download threads do and report each object the way they do (what is held
// first, then one report per chunk received), through record_download_progress
// into a sink that keeps the last line. Beside it, the same reports made
// without the table (each line built and handed to the same sink directly),
// so the difference is the bookkeeping's own cost.
//
//   progress_bench [--files LIST] [--object-kib K] [--chunk-kib C] [--rounds R]
//
// LIST (comma separated) defaults to 10000,100000; K to 10 (a client of many
// small files), C to 16 (the largest chunk the HTTP stack hands over at once),
// R to 5: each figure is the best round, the two sides taking turns. The cost
// per report must not grow with the number of files.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/install/downloads.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kThreads = 4;  // as many as the install's download threads

struct Options {
  std::vector<std::size_t> files = {10000, 100000};
  std::uint64_t object_bytes = 10 * 1024;
  std::uint64_t chunk_bytes = 16 * 1024;
  int rounds = 5;
};

// A sink like the window's: takes every line under a lock of its own.
class LastLine {
 public:
  qv::LineSink sink() {
    return qv::LineSink(
        [this](std::string line) {
          std::lock_guard lock(mutex_);
          last_ = std::move(line);
          ++count_;
        },
        /*concurrent=*/true);
  }
  std::string last() const { return last_; }
  std::uint64_t count() const { return count_; }

 private:
  std::mutex mutex_;
  std::string last_;
  std::uint64_t count_ = 0;
};

// Runs `report(position, received)` for every report of every object on four
// threads that share one work counter; returns the seconds it took.
template <typename Report>
double on_four_threads(std::size_t files, const Options& options, Report report) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::size_t position; (position = next.fetch_add(1)) < files;) {
        report(position, 0);  // nothing held yet
        for (std::uint64_t received = 0; received < options.object_bytes;) {
          received = std::min(options.object_bytes, received + options.chunk_bytes);
          report(position, received);
        }
      }
    });
  }
  threads.clear();  // joins
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double table = std::numeric_limits<double>::max();  // record_download_progress
  double plain = std::numeric_limits<double>::max();  // the lines alone
  std::uint64_t reports = 0;
};

Figures measure(std::size_t files, const Options& options) {
  qv::Manifest manifest;
  manifest.files.resize(files);
  std::vector<std::uint32_t> download(files);
  for (std::size_t i = 0; i < files; ++i) {
    manifest.files[i].path = fmt::format("data/d{:02}/f{:06}.bin", i % 40, i);
    manifest.files[i].object_bytes = options.object_bytes;
    download[i] = static_cast<std::uint32_t>(i);
  }
  const std::uint64_t total = files * options.object_bytes;

  Figures figures;
  for (int round = 0; round < options.rounds; ++round) {
    auto with_table = [&] {
      LastLine lines;
      const qv::LineSink sink = lines.sink();
      qv::DownloadProgress progress(manifest, download, total, sink);
      const double seconds = on_four_threads(files, options, [&](std::size_t position, std::uint64_t received) {
        qv::record_download_progress(progress, position, received, manifest.files[position].path);
      });
      // The last report completes the last object: it must carry the whole.
      const auto record = qv::parse_progress_line(lines.last());
      if (!record || record->completed != total) throw std::runtime_error("the last total is wrong: " + lines.last());
      figures.reports = lines.count();
      figures.table = std::min(figures.table, seconds);
    };
    auto without_table = [&] {
      LastLine lines;
      const qv::LineSink sink = lines.sink();
      const double seconds = on_four_threads(files, options, [&](std::size_t position, std::uint64_t received) {
        qv::emit_progress_with_total(sink, qv::Stage::Download, received, total, qv::ProgressUnit::Bytes,
                                     manifest.files[position].path);
      });
      figures.plain = std::min(figures.plain, seconds);
    };
    if (round % 2 == 0) {
      with_table();
      without_table();
    } else {
      without_table();
      with_table();
    }
  }
  return figures;
}

std::vector<std::size_t> parse_list(const std::string& text) {
  std::vector<std::size_t> out;
  std::istringstream list(text);
  for (std::string n; std::getline(list, n, ',');) out.push_back(std::stoull(n));
  if (out.empty()) throw std::runtime_error("--files needs at least one count");
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("usage: progress_bench [--files LIST] [--object-kib K] "
                                                "[--chunk-kib C] [--rounds R]");
    const std::string value = argv[++i];
    if (arg == "--files") {
      o.files = parse_list(value);
    } else if (arg == "--object-kib") {
      o.object_bytes = std::stoull(value) * 1024;
    } else if (arg == "--chunk-kib") {
      o.chunk_bytes = std::max<std::uint64_t>(1, std::stoull(value)) * 1024;
    } else if (arg == "--rounds") {
      o.rounds = std::max(1, std::stoi(value));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    std::printf("objects of %llu KiB, reported every %llu KiB, four threads, best of %d rounds\n",
                static_cast<unsigned long long>(options.object_bytes / 1024),
                static_cast<unsigned long long>(options.chunk_bytes / 1024), options.rounds);
    std::printf("%9s %10s %14s %10s %14s %10s\n", "files", "reports", "with table s", "ns/report", "lines only s",
                "ns/report");
    for (const std::size_t files : options.files) {
      const Figures f = measure(files, options);
      const auto reports = static_cast<double>(f.reports);
      std::printf("%9zu %10llu %14.3f %10.0f %14.3f %10.0f\n", files, static_cast<unsigned long long>(f.reports),
                  f.table, f.table / reports * 1e9, f.plain, f.plain / reports * 1e9);
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "progress_bench: %s\n", e.what());
    return 1;
  }
}
