// The main output path must not touch the heap per line: a container line costs formatting into
// reused buffers and a share of one write request, nothing more.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/line_writer.h"
#include "support/log.h"

namespace {
std::atomic<long> allocations{0};
thread_local long thread_allocations = 0;  // those of the calling thread
}// namespace

// Counting replacements of the global allocation functions (GCC cannot see that they pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace support {
namespace {

std::string containerLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += "2024-03-05 14:07:09.123 INFO  request served path=/api/v1/items status=200 took=" +
             std::to_string(1000 + i) + "us\n";
  }
  return lines;
}

TEST(LineWriterAllocationTest, NoHeapAllocationPerLine) {
  int fd = memfd_create("log-output", 0);
  ASSERT_GE(fd, 0);
  for (auto make : {&NewJsonFormatter, +[] { return NewTextFormatter(Colors::kNever); }}) {
    long at_start = allocations.load();
    auto logger = Logger::New(fd, Level::kInfo, make());
    auto w = logger
                 ->WithFields(
                     {{"pod", "web-7d9f8-x2k4q"}, {"container", "app"}, {"namespace", "prod"}})
                 .Writer(Level::kInfo);
    ASSERT_GT(allocations.load(), at_start);  // the count does see this program's allocations
    const std::string chunk = containerLines(300);
    // Warm up: a write may return while its bytes still wait in the writer's inbox, and the
    // inbox holds one chunk, not two. So once the third chunk is in, the task has taken the
    // second, which it does only after it has written out every line of the first: its buffers
    // have reached their size.
    ASSERT_TRUE(w->Write(Context::Background(), chunk));
    ASSERT_TRUE(w->Write(Context::Background(), chunk));
    ASSERT_TRUE(w->Write(Context::Background(), chunk));

    long before = allocations.load();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write(Context::Background(), chunk));
    w.reset();  // the task is done with every line once it has been joined
    long during = allocations.load() - before;
    EXPECT_EQ(during, 0) << "allocations while writing 30000 lines";
  }

  // A container task writes with its pod's context, one read of the stream at a time; at low
  // rates that is one line per write. A write that finds room in the inbox must not register a
  // hook on the context (an allocation, and a lock every container task shares). 60 one-line
  // writes fit in a fresh writer's inbox together, so none of them has to wait, however far behind
  // the task is; the task's own allocations are on its own thread and not counted here.
  {
    auto logger = Logger::New(fd, Level::kInfo, NewJsonFormatter());
    auto w = logger->WithField("container", "app").Writer(Level::kInfo);
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::string line = containerLines(1);
    ASSERT_LT(60 * line.size(), 8 * 1024u);
    long before = thread_allocations;
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(w->Write(ctx, line));
    EXPECT_EQ(thread_allocations - before, 0) << "allocations in 60 one-line writes";
    cancel();
  }

  // Records logged one by one reuse per-thread buffers too.
  auto logger = Logger::New(fd, Level::kInfo, NewJsonFormatter());
  auto entry = logger->WithField("component", "collector");
  entry.Info("warm up");
  long before = allocations.load();
  for (int i = 0; i < 1000; ++i) entry.Info("extension state is not terminal yet");
  EXPECT_EQ(allocations.load() - before, 0);
  ::close(fd);
}

}  // namespace
}  // namespace support
