// The cost of the main output path: one container line as a record, and a line writer from the
// producer's write to the file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "support/line_writer.h"
#include "support/log.h"

namespace {
std::atomic<long> allocations{0};
}

// Counting replacements of the global allocation functions (GCC cannot see that they pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace support;

const Fields kFields = {
    {"pod", "checkout-7d9f8c6b5-x2k4q"}, {"container", "checkout"}, {"namespace", "shop-prod"}};

// A typical application line of 100 bytes (without its line feed).
std::string message() {
  std::string m =
      "2024-03-05T14:07:09.123Z INFO  http: served GET /api/v1/cart/items status=200 "
      "bytes=5120 took=1.2ms";
  m.resize(100, '.');
  return m;
}

void formatOne(benchmark::State& state, std::unique_ptr<Formatter> f) {
  auto prepared = f->Prepare(kFields);
  const std::string msg = message();
  std::string time;
  AppendRfc3339Local(time, std::chrono::system_clock::now());
  std::string out;
  out.reserve(4096);
  long before = allocations.load();
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(f->Format(*prepared, Record{time, Level::kInfo, msg}, -1, out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_record"] = static_cast<double>(allocations.load() - before) /
                                        static_cast<double>(state.iterations());
}

void BM_FormatContainerLineJson(benchmark::State& state) { formatOne(state, NewJsonFormatter()); }
BENCHMARK(BM_FormatContainerLineJson);

void BM_FormatContainerLineText(benchmark::State& state) {
  formatOne(state, NewTextFormatter(Colors::kNever));
}
BENCHMARK(BM_FormatContainerLineText);

// Chunks of 32 KiB of 100-byte lines, as a container's log stream delivers them, written into
// a line writer whose logger writes JSON records to a file. Each thread has a writer of its own
// on the one shared logger, as the containers of a run do.
std::shared_ptr<Logger> shared_logger;
int shared_fd = -1;

void BM_LineWriterToFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    char path[] = "/tmp/log_bench_XXXXXX";
    // Records of the previous run may still be on their way to the old file, whose writers keep
    // the old logger alive: the old descriptor is left open.
    shared_fd = ::mkstemp(path);
    ::unlink(path);
    ::fcntl(shared_fd, F_SETFL, O_APPEND);
    shared_logger = Logger::New(shared_fd, Level::kInfo, NewJsonFormatter());
  }
  // Other threads start only after thread 0 has passed its setup (the benchmark's barrier).
  std::string chunk;
  const std::string line = message() + "\n";
  while (chunk.size() + line.size() <= 32 * 1024) chunk += line;
  const int64_t lines_per_chunk = static_cast<int64_t>(chunk.size() / line.size());

  long before = 0;
  int64_t n = 0;
  {
    std::unique_ptr<LineWriter> w;
    for (auto _ : state) {
      if (!w) {
        w = shared_logger->WithFields(kFields).Writer(Level::kInfo);
        before = allocations.load();
      }
      if (!w->Write(Context::Background(), chunk)) state.SkipWithError("write failed");
      // Keep the file small: O_APPEND writes go on at the new end.
      if (++n % 4096 == 0 && state.thread_index() == 0) {
        if (::ftruncate(shared_fd, 0) != 0) state.SkipWithError("truncate failed");
      }
    }
    state.SetItemsProcessed(state.iterations() * lines_per_chunk);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
    if (state.threads() == 1) {
      state.counters["allocs_per_line"] = static_cast<double>(allocations.load() - before) /
                                          static_cast<double>(state.iterations() * lines_per_chunk);
    }
  }
}
// Wall-clock rates, and rates per second of the whole process's CPU time (producers, line tasks
// and write requests together), which a busy machine does not distort.
BENCHMARK(BM_LineWriterToFile)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);
BENCHMARK(BM_LineWriterToFile)->MeasureProcessCPUTime()->Threads(1)->Threads(16);

// A log stream's bytes arrive in pieces that do not follow its lines (HTTP/2 DATA frames of up to
// 16 KiB, TLS records, partial reads): each piece ends inside a line, so every write carries a
// partial line over to the next. Argument: the piece size in bytes; JSON records into /dev/null.
void BM_LineWriterUnalignedPieces(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  auto logger = Logger::New(fd, Level::kInfo, NewJsonFormatter());
  const std::string line = message() + "\n";
  std::string stream;
  while (stream.size() < 1024 * 1024) stream += line;
  const size_t piece = static_cast<size_t>(state.range(0));
  int64_t lines = 0;
  long before = 0;
  {
    auto w = logger->WithFields(kFields).Writer(Level::kInfo);
    before = allocations.load();
    size_t at = 0;
    for (auto _ : state) {
      size_t n = std::min(piece, stream.size() - at);
      if (!w->Write(Context::Background(), std::string_view(stream).substr(at, n))) {
        state.SkipWithError("write failed");
      }
      at += n;
      if (at == stream.size()) {
        at = 0;
        lines += static_cast<int64_t>(stream.size() / line.size());
      }
    }
    lines += static_cast<int64_t>(at / line.size());
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<int64_t>(lines) * static_cast<int64_t>(line.size()));
  state.counters["allocs_per_line"] = lines == 0
                                          ? 0
                                          : static_cast<double>(allocations.load() - before) /
                                                static_cast<double>(lines);
  ::close(fd);
}
BENCHMARK(BM_LineWriterUnalignedPieces)->Arg(1000)->Arg(16 * 1024 - 7)->UseRealTime();

// Lines longer than a record may be: each is cut into records of the largest size.
void BM_LineWriterOverlongLines(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  auto logger = Logger::New(fd, Level::kInfo, NewJsonFormatter());
  const std::string chunk(32 * 1024, 'x');  // no line feed at all
  {
    auto w = logger->WithFields(kFields).Writer(Level::kInfo);
    for (auto _ : state) {
      if (!w->Write(Context::Background(), chunk)) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  ::close(fd);
}
BENCHMARK(BM_LineWriterOverlongLines)->UseRealTime();

// The same stream as plain-text records, the form on a terminal-less output with --log-format=text.
void BM_LineWriterTextRecords(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  auto logger = Logger::New(fd, Level::kInfo, NewTextFormatter(Colors::kNever));
  std::string chunk;
  const std::string line = message() + "\n";
  while (chunk.size() + line.size() <= 32 * 1024) chunk += line;
  {
    auto w = logger->WithFields(kFields).Writer(Level::kInfo);
    for (auto _ : state) {
      if (!w->Write(Context::Background(), chunk)) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(chunk.size() / line.size()));
  ::close(fd);
}
BENCHMARK(BM_LineWriterTextRecords)->UseRealTime();

// One record written on its own (the collector's own messages): format, then one write request.
void BM_EntryLogOneRecord(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  auto logger = Logger::New(fd, Level::kInfo, NewJsonFormatter());
  Entry e = logger->WithFields(kFields);
  const std::string msg = message();
  long before = allocations.load();
  for (auto _ : state) e.Log(Level::kInfo, msg);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_record"] = static_cast<double>(allocations.load() - before) /
                                        static_cast<double>(state.iterations());
  ::close(fd);
}
BENCHMARK(BM_EntryLogOneRecord);

}  // namespace

BENCHMARK_MAIN();
