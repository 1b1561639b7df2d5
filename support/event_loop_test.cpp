/*
 * Exercises EventLoop with real threads: each test spawns coroutine tasks on a fresh loop and
 * learns of their progress through promises, latches and atomics. Flag shows the waiting pattern a
 * task needs: register the waker, check, suspend, check again. Limits such as 10s bound a hang and
 * are not expected delays, while thread ids and thread counts show where the work ran and what it
 * cost.
 */
#include "support/event_loop.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> newLoop(size_t blocking = 2) {
  auto loop = EventLoop::New(blocking);
  EXPECT_TRUE(loop) << loop.error().Message();
  return std::move(*loop);
}

// The threads of this process.
size_t threadCount() {
  // Linux lists the threads of a process as entries of this directory, next to the dot entries
  // skipped below. A result of 0 means it could not be opened.
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Something a test can wait for on a loop: set from any thread.
struct Flag {
  std::mutex mu;
  bool set = false;
  Waker* waiting = nullptr;

  void Set() {
    std::lock_guard lock(mu);
    set = true;
    // Called with mu held, so Wait cannot clear the pointer and let the task destroy its waker in
    // the middle of the Wake.
    if (waiting != nullptr) waiting->Wake();
  }
  Task<void> Wait(Waker& w) {
    {
      std::lock_guard lock(mu);
      // Registered before the first check: a Set that came earlier is seen by the check, and a
      // later one finds the waker.
      waiting = &w;
    }
    auto ready = [&] {
      std::lock_guard lock(mu);
      return set;
    };
    while (!ready()) co_await w.Until(ready);
    // Set may still come after this, when the waker may be gone with its task, so the pointer is
    // withdrawn under the lock.
    std::lock_guard lock(mu);
    waiting = nullptr;
  }
};

Task<int> add(int a, int b) { co_return a + b; }

// Comes to 13: add(1, 2) gives 3, then add(3, 10) gives 13, each awaited task handing its value to
// the one that awaits it.
Task<int> sumOfSums() {
  int x = co_await add(1, 2);
  int y = co_await add(x, 10);
  co_return y;
}

TEST(EventLoop, RunsNestedTasksAndTellsTheirEnd) {
  auto loop = newLoop();
  std::promise<int> result;
  int value = 0;
  auto task = [](int& out) -> Task<void> { out = co_await sumOfSums(); };
  loop->Spawn(task(value), [&] { result.set_value(value); });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 13);
}

TEST(EventLoop, AWakeFromAnotherThreadResumesTheTaskOnTheLoop) {
  auto loop = newLoop();
  Flag flag;
  std::promise<std::thread::id> resumed_on;
  std::promise<std::thread::id> started_on;
  // The closure is kept in a variable because a coroutine reaches its captures through the closure
  // object, which must still exist when the task resumes.
  auto task = [&]() -> Task<void> {
    Waker w(*loop);
    started_on.set_value(std::this_thread::get_id());
    co_await flag.Wait(w);
    resumed_on.set_value(std::this_thread::get_id());
  };
  loop->Spawn(task());
  auto started = started_on.get_future().get();
  auto resumed = resumed_on.get_future();
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { flag.Set(); }).join();
  ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(resumed.get(), started);
  EXPECT_NE(started, std::this_thread::get_id());
}

TEST(EventLoop, AWakeWhileTheTaskRunsIsNotLost) {
  // The task is woken many times while it runs between its waits; each time it looks again at
  // what it waits for, so it sees every value, however the wake-ups fall.
  auto loop = newLoop();
  constexpr int kValues = 20000;
  std::atomic<int> value{0};
  std::mutex mu;
  Waker* waker = nullptr;
  std::promise<int> seen_last;
  auto task = [&]() -> Task<void> {
    Waker w(*loop);
    {
      std::lock_guard lock(mu);
      waker = &w;
    }
    int seen = 0;
    while (seen < kValues) {
      // May return without the condition holding; the enclosing loop then checks again. If value
      // moves from 5 to 9 between two looks, seen goes straight to 9.
      co_await w.Until([&] { return value.load() > seen; });
      seen = value.load();
    }
    {
      // Withdrawn under mu before w goes out of scope, as the producer wakes the task through this
      // pointer.
      std::lock_guard lock(mu);
      waker = nullptr;
    }
    seen_last.set_value(seen);
  };
  loop->Spawn(task());
  std::thread producer([&] {
    for (int i = 1; i <= kValues; ++i) {
      // Stored before the wake, so a task that arms too late for this Wake still reads the new
      // value in its own check.
      value.store(i);
      std::lock_guard lock(mu);
      if (waker != nullptr) waker->Wake();
    }
  });
  auto f = seen_last.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), kValues);
  producer.join();
}

TEST(EventLoop, SleepEndsAtItsTimeOrAtTheContextsEnd) {
  auto loop = newLoop();
  struct Case {
    const char* name;
    Clock::duration sleep;
    bool cancel;
    bool want;
  };
  // The 1h sleep can end within the 10s limit below only because the cancel reaches the waker
  // through Watch.
  for (const Case& c : {Case{"time", 30ms, false, true}, Case{"cancel", 1h, true, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::promise<bool> slept;
    auto task = [&](Context ctx) -> Task<void> {
      Waker w(*loop);
      w.Watch(ctx);
      slept.set_value(co_await loop->Sleep(w, ctx, Clock::now() + c.sleep));
    };
    // Read before the task computes its deadline, so at least 30ms must have passed when the
    // uncancelled sleep ends.
    const auto start = Clock::now();
    loop->Spawn(task(ctx));
    if (c.cancel) {
      std::this_thread::sleep_for(20ms);
      cancel();
    }
    auto f = slept.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.want);
    if (!c.cancel) {
      EXPECT_GE(Clock::now() - start, c.sleep);
    }
  }
}

TEST(EventLoop, TimersComeDueInTheirOrderWhateverTheOrderTheyWereSet) {
  auto loop = newLoop();
  std::mutex mu;
  std::vector<int> order;
  std::latch all(3);
  auto sleeper = [&](int id, Clock::time_point at) -> Task<void> {
    Waker w(*loop);
    (void)co_await loop->Sleep(w, Context::Background(), at);
    std::lock_guard lock(mu);
    order.push_back(id);
    all.count_down();
  };
  // One shared start keeps the deadlines 30ms apart however long spawning takes; set in the order
  // 3, 1, 2, the sleepers must end as 1, 2, 3.
  const auto now = Clock::now();
  loop->Spawn(sleeper(3, now + 90ms));
  loop->Spawn(sleeper(1, now + 30ms));
  loop->Spawn(sleeper(2, now + 60ms));
  all.wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, BlockingCallsRunOnTheHelpersNotOnTheLoop) {
  // Two calls that each wait for the other to have started: they can only both finish if they
  // run at once, on two helpers, while the loop goes on running other tasks.
  auto loop = newLoop(2);
  std::latch both_started(2);
  std::promise<void> other_task_ran;
  std::atomic<int> finished{0};
  std::latch done(2);
  auto caller = [&]() -> Task<void> {
    std::thread::id ran_on;
    co_await loop->Blocking([&] {
      ran_on = std::this_thread::get_id();
      // With a single helper the first call would wait here for good, as the second could not
      // start.
      both_started.arrive_and_wait();
    });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    ++finished;
    done.count_down();
  };
  loop->Spawn(caller());
  loop->Spawn(caller());
  auto other = [&]() -> Task<void> {
    other_task_ran.set_value();
    co_return;
  };
  loop->Spawn(other());
  EXPECT_EQ(other_task_ran.get_future().wait_for(10s), std::future_status::ready);
  done.wait();
  EXPECT_EQ(finished.load(), 2);
}

TEST(EventLoop, ThousandsOfWaitingTasksCostNoThreads) {
  const size_t before = threadCount();
  auto loop = newLoop(4);
  const size_t with_loop = threadCount();
  EXPECT_EQ(with_loop, before + 5);  // the loop and its four helpers
  constexpr int kTasks = 5000;
  std::vector<std::unique_ptr<Flag>> flags;
  flags.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) flags.push_back(std::make_unique<Flag>());
  std::latch ended(kTasks);
  auto task = [&](Flag& f) -> Task<void> {
    Waker w(*loop);
    co_await f.Wait(w);
    ended.count_down();
  };
  for (auto& f : flags) loop->Spawn(task(*f));
  EXPECT_EQ(threadCount(), with_loop);
  // A Set may come before its task first runs; Wait then finds the flag set and does not suspend.
  for (auto& f : flags) f->Set();
  ended.wait();
  EXPECT_EQ(threadCount(), with_loop);
}

TEST(EventLoop, TasksStillWaitingAreDestroyedWithTheLoop) {
  // Whatever a task holds is released when the loop goes, though the task never ended.
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<void> waiting;
  {
    Flag never;
    std::unique_ptr<EventLoop> loop;
    auto task = [&](std::shared_ptr<int> h) -> Task<void> {
      Waker w(*loop);
      waiting.set_value();
      co_await never.Wait(w);
      (void)h;
    };
    loop = newLoop();
    // The move leaves the task as the one owner, so the weak pointer expires when the loop's
    // destructor destroys the waiting frame.
    loop->Spawn(task(std::move(held)));
    waiting.get_future().wait();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace support
