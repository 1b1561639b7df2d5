#include "internal/logs-collector/operations/container_follower.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "internal/logs-collector/operations/pod_operations.h"
#include "internal/logs-collector/operations/timestamped_lines.h"
#include "kube/errors/errors.h"
#include "kube/meta/time.h"
#include "support/line_framer.h"

namespace operations {

namespace {

// The buffers a chunk of a stream is read into and stripped of its line times in. The followers
// on a loop share its thread's, and none keeps them across a suspension: a follower costs its
// state alone, however many there are.
struct ChunkBuffers {
  std::array<char, 8 * 1024> in;
  std::array<char, 8 * 1024 + 1> out;
};

ChunkBuffers& chunkBuffers() {
  thread_local const std::unique_ptr<ChunkBuffers> buffers = std::make_unique<ChunkBuffers>();
  return *buffers;
}

std::optional<uint64_t> numericVersion(const std::string& rv) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(rv.data(), rv.data() + rv.size(), v);
  if (ec != std::errc() || end != rv.data() + rv.size() || rv.empty()) return std::nullopt;
  return v;
}

}  // namespace

PodUpdates::PodUpdates(kube::Pod pod) : pod_(std::make_shared<const kube::Pod>(std::move(pod))) {}

void PodUpdates::Update(kube::Pod pod) {
  std::lock_guard lock(mu_);
  auto held = numericVersion(pod_->ObjectMeta.ResourceVersion);
  auto given = numericVersion(pod.ObjectMeta.ResourceVersion);
  if (held && given && *given < *held) return;
  pod_ = std::make_shared<const kube::Pod>(std::move(pod));
  ++version_;
  for (support::Waker* w : wakers_) w->Wake();
}

void PodUpdates::AddWaker(support::Waker& w) {
  std::lock_guard lock(mu_);
  wakers_.push_back(&w);
}

void PodUpdates::RemoveWaker(support::Waker& w) {
  std::lock_guard lock(mu_);
  std::erase(wakers_, &w);
}

std::shared_ptr<const kube::Pod> PodUpdates::Latest() const {
  std::lock_guard lock(mu_);
  return pod_;
}

uint64_t PodUpdates::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

namespace {

// What the pod's status says of one container's current instance.
struct Seen {
  enum State { kUnknown, kWaiting, kRunning, kTerminated } state = kUnknown;
  std::string id;
  int32_t restarts = -1;
  int32_t exit_code = 0;
  bool init = false;
  bool sidecar = false;  // an init container that runs beside the others
};

Seen seenOf(const kube::Pod& pod, const std::string& container) {
  Seen s;
  auto find = [&](const std::vector<kube::ContainerStatus>& list) -> const kube::ContainerStatus* {
    for (const auto& cs : list) {
      if (cs.Name == container) return &cs;
    }
    return nullptr;
  };
  for (const auto& c : pod.Spec.InitContainers) {
    if (c.Name == container) {
      s.init = true;
      s.sidecar = c.RestartPolicy.value_or("") == "Always";
    }
  }
  const kube::ContainerStatus* cs = find(pod.Status.ContainerStatuses);
  if (cs == nullptr) cs = find(pod.Status.InitContainerStatuses);
  if (cs == nullptr) return s;
  s.id = cs->ContainerID;
  s.restarts = cs->RestartCount;
  if (cs->State.Running) {
    s.state = Seen::kRunning;
  } else if (cs->State.Terminated) {
    s.state = Seen::kTerminated;
    s.exit_code = cs->State.Terminated->ExitCode;
    if (s.id.empty()) s.id = cs->State.Terminated->ContainerID;
  } else if (cs->State.Waiting) {
    s.state = Seen::kWaiting;
  }
  return s;
}

// The instance a task follows: its container ID and restart count, as far as they are known.
struct Instance {
  std::string id;
  int32_t restarts = -1;

  bool Known() const { return restarts >= 0; }
  // Whether `s` describes a later instance than this one.
  bool OlderThan(const Seen& s) const {
    if (!Known() || s.restarts < 0) return false;
    if (s.restarts > restarts) return true;
    return s.restarts == restarts && !id.empty() && !s.id.empty() && s.id != id;
  }
};

// Whether the kubelet will start the container again after the instance that ended.
bool mayRestart(const kube::Pod& pod, const Seen& s) {
  if (pod.Status.Phase == "Succeeded" || pod.Status.Phase == "Failed") return false;
  if (s.sidecar) return true;
  const std::string& policy = pod.Spec.RestartPolicy;
  if (policy == "Never") return false;
  if (policy == "OnFailure" || s.init) return s.exit_code != 0;
  return true;
}

bool isWaitingRefusal(const support::Error& err) {
  return kube::FindStatus(err) != nullptr &&
         err.Message().find("is waiting to start") != std::string::npos;
}

// A failure of the connection or of the transfer rather than an answer of the server.
bool isTransportFailure(const support::Error& err) { return kube::FindStatus(err) == nullptr; }

std::string timeText(const std::optional<LineTime>& t, support::Clock::time_point fallback) {
  if (t) return kube::FormatRFC3339Nano(kube::Time::FromUnix(t->sec, t->nsec));
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  support::Clock::now() - fallback);
  return kube::FormatRFC3339Nano(kube::Time::FromTimePoint(wall));
}

// How a copy ended. kGap: a resumed stream did not start where the last one stopped; the copy
// stopped at the first line after the gap, which is still pending (see TimestampedLines).
enum class CopyEnd { kEnded, kBroken, kStopped, kGap };

class Follower {
 public:
  Follower(const support::Context& ctx, const FollowDeps& deps, PodUpdates& pod,
           const std::string& container, const LogOptions& opts)
      : ctx_(ctx),
        deps_(deps),
        loop_(*deps.loop),
        output_(*deps.output),
        pod_(pod),
        container_(container),
        opts_(opts),
        waker_(loop_) {
    auto p = pod_.Latest();
    name_ = p->ObjectMeta.Name;
    ns_ = p->ObjectMeta.Namespace;
    entry_.emplace(
        deps_.log->WithFields({{"pod", name_}, {"container", container_}, {"namespace", ns_}}));
    waker_.Watch(ctx_);
  }
  // A task destroyed where it waits (its loop went first) leaves nothing that could wake it.
  ~Follower() {
    output_.Forget(out_wait_);
    pod_.RemoveWaker(waker_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  support::Task<support::Result<void>> Run();
  // Waits until every record written so far is out (or the output given up).
  support::Task<void> Drain();

 private:
  enum class Open { kOriginal, kFromStart, kResume, kAfterGap };
  // Opened again where an earlier stream of the same instance stopped.
  static bool resuming(Open open) { return open == Open::kResume || open == Open::kAfterGap; }

  // Copies one opened stream into the output; how it ended. With `stop_at_gap` a gap ends the
  // copy (kGap) instead of being reported.
  support::Task<CopyEnd> copy(kube::ResponseStream& stream, bool stop_at_gap = false);
  // The records of the current instance, made when first needed.
  support::LineFramer& framer();
  // The lines of `bytes` as records of the current instance, waiting while the output has no
  // room: false when `ctx_` ended first.
  support::Task<bool> writeRecords(std::string_view bytes);
  // Writes out the current instance's unterminated last line, if any, and ends its records.
  support::Task<void> endInstanceRecords();
  // Waits until the output has room, or `ctx_` ends unless `whatever_ctx`.
  support::Task<void> waitForRoom(bool whatever_ctx);
  // After a resumed stream showed a gap: whether the container has a new instance, whose log
  // the kubelet served in place of the one resumed.
  support::Task<bool> newInstanceStarted();
  void reportGap(LineTime from, LineTime to);
  // Reports the lines from the last one written until now as missing.
  void reportGapUntilNow();
  // Gives the container up after the stream kept breaking: the span is reported, the error is
  // the caller's to log.
  support::Error giveUp(support::Error err);
  // Waits before the next opening; false when the context ended.
  support::Task<bool> backOff();
  // Waits until the pod's state is newer than `seen`, `until` passes or the context ends.
  support::Task<void> waitNewer(
      uint64_t seen, support::Clock::time_point until = support::Clock::time_point::max());
  // After a clean end: whether the instance has ended (read afresh when the watch is slow).
  support::Task<bool> instanceEnded();
  // Reads what the ended instance wrote after the last line handed on (its stream may have
  // stopped before the instance did), from its log as the current or as the previous one; then
  // writes out its last unterminated line. Without `reread` the log is not read again: the stream
  // was opened after the instance had ended, so its end was the log's. False when the copy stopped
  // for good.
  support::Task<bool> finishInstance(bool previous, bool reread = true);
  support::Task<std::optional<kube::Pod>> readPod();
  // Opens the container's log on one of the loop's threads for blocking calls.
  support::Task<support::Result<std::unique_ptr<kube::ResponseStream>>> openLog(
      const kube::PodLogOptions& o);

  const support::Context& ctx_;
  const FollowDeps& deps_;
  support::EventLoop& loop_;
  support::RecordOutput& output_;
  PodUpdates& pod_;
  const std::string& container_;
  const LogOptions& opts_;
  std::string name_, ns_;
  std::optional<support::Entry> entry_;
  // The records of the instance followed; made for each new instance.
  std::optional<support::LineFramer> framer_;

  support::Waker waker_;
  support::RecordOutput::Wait out_wait_;

  TimestampedLines lines_;
  Instance followed_;
  int attempts_ = 0;
  std::chrono::milliseconds delay_{0};
  support::Clock::time_point broke_at_{};
  std::array<char, TimestampedLines::kMaxPrefix> tail_;  // see copy()
  size_t tail_len_ = 0;
  bool opened_ = false;  // a stream of the followed instance was opened
  // The start of a line time that a read ended in, read again with what follows (see copy()).
  std::array<char, TimestampedLines::kMaxPrefix> carry_;
};

void Follower::reportGap(LineTime from, LineTime to) {
  entry_->Warn(fmt::format("log lines missing between {} and {}",
                           timeText(from, support::Clock::now()),
                           timeText(to, support::Clock::now())));
}

void Follower::reportGapUntilNow() {
  entry_->Warn(fmt::format("log lines missing between {} and {}",
                           timeText(lines_.LastTime(), broke_at_),
                           timeText(std::nullopt, support::Clock::now())));
}

support::Error Follower::giveUp(support::Error err) {
  reportGapUntilNow();
  return err;
}

support::Task<bool> Follower::backOff() {
  delay_ = delay_.count() == 0 ? deps_.policy.first_delay
                               : std::min(delay_ * 2, deps_.policy.max_delay);
  co_return co_await loop_.Sleep(waker_, ctx_, support::Clock::now() + delay_);
}

support::Task<void> Follower::waitNewer(uint64_t seen, support::Clock::time_point until) {
  const bool timed = until != support::Clock::time_point::max();
  const uint64_t timer = timed ? loop_.WakeAt(waker_, until) : 0;
  pod_.AddWaker(waker_);
  auto over = [&] {
    return pod_.Version() > seen || ctx_.IsDone() || (timed && support::Clock::now() >= until);
  };
  while (!over()) co_await waker_.Until(over);
  pod_.RemoveWaker(waker_);
  if (timed) loop_.CancelWake(timer);
}

support::Task<std::optional<kube::Pod>> Follower::readPod() {
  kube::ListOptions o;
  o.FieldSelector = "metadata.name=" + name_;
  std::optional<support::Result<kube::PodList>> list;
  co_await loop_.Blocking([&] { list.emplace(deps_.clients->Pods(ns_).List(ctx_, o)); });
  if (!*list || (*list)->Items.size() != 1) co_return std::nullopt;
  co_return std::move((*list)->Items[0]);
}

support::Task<support::Result<std::unique_ptr<kube::ResponseStream>>> Follower::openLog(
    const kube::PodLogOptions& o) {
  // The task does nothing but copy the stream to the output, so the transport may wait for it
  // when it falls behind: the output's pace then holds back the server through TCP.
  std::optional<support::Result<std::unique_ptr<kube::ResponseStream>>> stream;
  co_await loop_.Blocking([&] {
    stream.emplace(deps_.clients->Pods(ns_).GetLogs(ctx_, name_, o,
                                                    kube::Request::SlowReader::kWaitForReader));
  });
  co_return std::move(*stream);
}

support::Task<bool> Follower::instanceEnded() {
  auto ended = [&](const kube::Pod& p) {
    Seen s = seenOf(p, container_);
    return followed_.OlderThan(s) ||
           (s.state == Seen::kTerminated && (followed_.id.empty() || s.id == followed_.id));
  };
  const uint64_t version = pod_.Version();
  if (ended(*pod_.Latest())) co_return true;
  // The watch may tell of the end a little after the stream ended.
  co_await waitNewer(version, support::Clock::now() + deps_.policy.status_wait);
  if (ended(*pod_.Latest())) co_return true;
  if (ctx_.IsDone()) co_return false;
  auto fresh = co_await readPod();
  if (!fresh) co_return false;
  const bool over = ended(*fresh);
  pod_.Update(std::move(*fresh));
  co_return over;
}

support::Task<void> Follower::waitForRoom(bool whatever_ctx) {
  co_await output_.WaitUntil(waker_, out_wait_,
                             [&] { return output_.HasRoom() || (!whatever_ctx && ctx_.IsDone()); });
}

support::LineFramer& Follower::framer() {
  if (!framer_) framer_.emplace(*entry_, support::Level::kInfo);
  return *framer_;
}

support::Task<bool> Follower::writeRecords(std::string_view bytes) {
  while (!bytes.empty()) {
    const bool took = output_.TryAppend([&](std::string& batch, size_t limit) {
      bytes.remove_prefix(framer().Feed(bytes, batch, limit));
    });
    if (took) continue;
    co_await waitForRoom(/*whatever_ctx=*/false);
    if (ctx_.IsDone()) co_return false;
  }
  co_return true;
}

support::Task<void> Follower::endInstanceRecords() {
  if (!framer_) co_return;
  if (framer_->Holding()) {
    // Written whatever the context: the line was read, and this is its instance's last record.
    while (!output_.TryAppend([&](std::string& batch, size_t) { framer_->Finish(batch); })) {
      co_await waitForRoom(/*whatever_ctx=*/true);
    }
  }
  framer_.reset();
}

support::Task<void> Follower::Drain() {
  co_await endInstanceRecords();
  const uint64_t mark = output_.Appended();
  co_await output_.WaitUntil(waker_, out_wait_, [&] { return output_.Written() >= mark; });
}

support::Task<bool> Follower::finishInstance(bool previous, bool reread) {
  if (followed_.Known() && opened_ && reread) {
    kube::PodLogOptions o;
    o.Container = container_;
    o.Timestamps = true;
    o.Previous = previous;
    if (auto since = lines_.Resume()) o.SinceTime = kube::Time::FromUnix(since->sec);
    auto stream = co_await openLog(o);
    // An old instance's end that cannot be read is a gap, not the end of the follow: the new
    // instance is followed all the same.
    if (!stream) {
      if (ctx_.IsDone()) co_return false;
      reportGapUntilNow();
    } else {
      const CopyEnd end = co_await copy(**stream);
      if (end == CopyEnd::kStopped) co_return false;
      if (end == CopyEnd::kBroken) reportGapUntilNow();
    }
  }
  if (followed_.Known() && opened_ && framer_) {
    std::array<char, TimestampedLines::kMaxPrefix + 1> out;
    auto fed = lines_.Feed(std::string_view(tail_.data(), tail_len_), out.data(), out.size(),
                           /*at_end=*/true);
    tail_len_ = 0;
    if (fed.out > 0) {
      if (ctx_.IsDone()) co_return false;
      const bool written = co_await writeRecords(std::string_view(out.data(), fed.out));
      if (!written) co_return false;
    }
  }
  co_await endInstanceRecords();  // its unterminated last line is written out
  opened_ = false;
  co_return true;
}

support::Task<bool> Follower::newInstanceStarted() {
  auto changed = [&](const kube::Pod& p) { return followed_.OlderThan(seenOf(p, container_)); };
  if (changed(*pod_.Latest())) co_return true;
  auto readChanged = [&](std::optional<kube::Pod> fresh) {
    if (!fresh) return false;
    const bool c = changed(*fresh);
    pod_.Update(std::move(*fresh));
    return c;
  };
  auto fresh = co_await readPod();
  if (readChanged(std::move(fresh))) co_return true;
  // The kubelet serves a new instance's log a moment before the pod's status names it.
  const uint64_t version = pod_.Version();
  co_await waitNewer(version, support::Clock::now() + deps_.policy.status_wait);
  if (ctx_.IsDone()) co_return false;
  if (changed(*pod_.Latest())) co_return true;
  auto again = co_await readPod();
  co_return readChanged(std::move(again));
}

support::Task<CopyEnd> Follower::copy(kube::ResponseStream& stream, bool stop_at_gap) {
  size_t held = 0;  // bytes in carry_
  stream.SetWaker(&waker_);
  CopyEnd end = CopyEnd::kEnded;
  bool done = false;
  tail_len_ = 0;
  while (!done) {
    // A chunk is read only while the output has room, and its records are written before the
    // task lets any other run: while the output is slow the stream's bytes wait in the transport
    // (which then waits for this reader), never in a buffer of the task's own.
    if (!output_.HasRoom()) {
      co_await waitForRoom(/*whatever_ctx=*/false);
      if (ctx_.IsDone()) {
        end = CopyEnd::kStopped;
        break;
      }
      continue;
    }
    if (!stream.Readable()) {
      co_await waker_.Until([&] { return stream.Readable(); });
      continue;
    }
    ChunkBuffers& b = chunkBuffers();
    std::memcpy(b.in.data(), carry_.data(), held);
    std::optional<support::Result<size_t>> n = stream.TryRead(
        std::span<char>(b.in.data() + held, b.in.size() - held));
    if (!n || !*n) {
      end = ctx_.IsDone() ? CopyEnd::kStopped : CopyEnd::kBroken;
      break;
    }
    const bool at_end = **n == 0;
    const size_t have = held + **n;
    size_t pos = 0;
    while (true) {
      auto fed = lines_.Feed(std::string_view(b.in.data() + pos, have - pos), b.out.data(),
                             b.out.size());
      pos += fed.in;
      if (fed.out > 0) {
        if (ctx_.IsDone()) {
          end = CopyEnd::kStopped;
          done = true;
          break;
        }
        const std::string_view records(b.out.data(), fed.out);
        output_.Append([&](std::string& batch) {
          framer().Feed(records, batch, std::numeric_limits<size_t>::max());
        });
      }
      if (stop_at_gap && lines_.GapPending()) {
        end = CopyEnd::kGap;
        done = true;
        break;
      }
      if (auto gap = lines_.TakeGap()) {
        reportGap(gap->first, gap->second);
        continue;
      }
      if (fed.in == 0 && fed.out == 0) break;
    }
    if (done) break;
    // What Feed leaves is the start of a line time (it asks for more only within one).
    held = std::min(have - pos, carry_.size());
    std::memcpy(carry_.data(), b.in.data() + pos, held);
    if (at_end) {
      // The start of a line that never became a time: written out only if the instance has
      // ended, since a stream opened again brings the line whole.
      tail_len_ = std::min(held, tail_.size());
      std::memcpy(tail_.data(), carry_.data(), tail_len_);
      break;
    }
  }
  stream.SetWaker(nullptr);
  stream.Close();
  co_return end;
}

support::Task<support::Result<void>> Follower::Run() {
  Open open = Open::kOriginal;
  bool instance_done = false;
  uint64_t lines_at_open = 0;
  // The instance had ended before its stream was opened: a clean end of that stream is its log's.
  bool ended_before_open = false;
  while (true) {
    if (ctx_.IsDone()) co_return support::Ok();
    const uint64_t version = pod_.Version();
    auto pod = pod_.Latest();
    const Seen seen = seenOf(*pod, container_);
    const bool may_restart = mayRestart(*pod, seen);
    // Not kept while the task waits: a newer state would leave this whole copy to it alone.
    pod.reset();

    if (followed_.OlderThan(seen)) {
      // A new instance: all of its lines are new. The old one's stream may have stopped before
      // the old instance did: what it wrote last is read from its log as the previous one.
      if (!instance_done) {
        if (seen.restarts != followed_.restarts + 1) opened_ = false;  // not to be had
        const bool finished = co_await finishInstance(/*previous=*/true);
        if (!finished) co_return support::Error("error in copy information from podLogs to buf");
        instance_done = true;
      }
      // Until it runs, its log is the old one's.
      if (seen.state == Seen::kWaiting) {
        co_await waitNewer(version);
        continue;
      }
      lines_.Reset();
      instance_done = false;
      open = Open::kFromStart;
      attempts_ = 0;
      delay_ = {};
    } else if (instance_done) {
      if (!followed_.Known() || !may_restart) co_return support::Ok();
      co_await waitNewer(version);
      continue;
    } else if (seen.state == Seen::kWaiting && !followed_.Known() && !resuming(open)) {
      // Not started yet: every line it will write is new.
      open = Open::kFromStart;
      co_await waitNewer(version);
      continue;
    }
    if (seen.state == Seen::kRunning || seen.state == Seen::kTerminated) {
      if (!resuming(open) || !followed_.Known()) followed_ = Instance{seen.id, seen.restarts};
    }
    framer();  // the records of the instance about to be read

    kube::PodLogOptions o = opts_.getPodLogOptions();
    o.Container = container_;
    o.Timestamps = true;
    if (o.SinceTime) *o.SinceTime = o.SinceTime->TruncateToSeconds();
    if (open == Open::kFromStart) {
      o.SinceTime.reset();
      o.TailLines.reset();
    } else if (open == Open::kResume) {
      o.TailLines.reset();
      o.SinceTime.reset();
      // Whole seconds, as the Go client sends the time: what the second brought before is dropped.
      if (auto since = lines_.Resume()) o.SinceTime = kube::Time::FromUnix(since->sec);
    } else if (open == Open::kAfterGap) {
      o.TailLines.reset();
      o.SinceTime = kube::Time::FromUnix(lines_.ResumeAfterGap().sec);
    }
    lines_at_open = lines_.Lines();
    opened_ = true;
    ended_before_open = seen.state == Seen::kTerminated && followed_.Known() &&
                        (seen.id.empty() || seen.id == followed_.id);

    auto stream = co_await openLog(o);
    if (!stream) {
      support::Error err = support::Errorf("failed reading logs stream, err: {}", stream.error());
      if (ctx_.IsDone()) co_return err;
      if (isWaitingRefusal(stream.error())) {
        // The status said otherwise, or said nothing yet: look again when it changes.
        if (!resuming(open)) open = Open::kFromStart;
        followed_ = {};
        delay_ = std::min(std::max(delay_ * 2, deps_.policy.first_delay), deps_.policy.max_delay);
        co_await waitNewer(version, support::Clock::now() + delay_);
        continue;
      }
      if (!isTransportFailure(stream.error())) co_return err;
      if (attempts_ == 0) broke_at_ = support::Clock::now();
      if (++attempts_ > deps_.policy.attempts) co_return giveUp(err);
      const bool waited = co_await backOff();
      if (!waited) co_return err;
      continue;
    }

    const CopyEnd end = co_await copy(**stream, /*stop_at_gap=*/open == Open::kResume);
    stream->reset();
    if (end == CopyEnd::kStopped) {
      co_return support::Error("error in copy information from podLogs to buf");
    }
    if (end == CopyEnd::kGap) {
      // The stream was opened again after it broke, and the lines it should have started with
      // are not there: either the kubelet no longer has them, or the container restarted in the
      // meantime and this was its new instance's log. The new instance is followed from its
      // start once the old one is read to its end from its log as the previous one.
      const bool restarted = co_await newInstanceStarted();
      if (restarted) {
        lines_.RetractGap();
        continue;
      }
      if (ctx_.IsDone()) co_return support::Ok();
      if (auto gap = lines_.TakeGap()) reportGap(gap->first, gap->second);
      open = Open::kAfterGap;
      continue;
    }
    if (lines_.Lines() > lines_at_open) {
      attempts_ = 0;
      delay_ = {};
    }
    bool over = false;
    if (end == CopyEnd::kEnded) over = ended_before_open;
    if (end == CopyEnd::kEnded && !over) over = co_await instanceEnded();
    if (over) {
      // Read once more to its end, unless it had ended before the stream was opened: the stream
      // may have ended before the instance did.
      const bool finished = co_await finishInstance(
          /*previous=*/followed_.OlderThan(seenOf(*pod_.Latest(), container_)),
          /*reread=*/!ended_before_open);
      if (!finished) co_return support::Error("error in copy information from podLogs to buf");
      instance_done = true;
      continue;
    }
    if (ctx_.IsDone()) {
      co_return end == CopyEnd::kBroken
          ? support::Result<void>(support::Error("error in copy information from podLogs to buf"))
          : support::Ok();
    }
    // Broken, or ended while the instance still runs: open it again from where it stopped.
    if (attempts_ == 0) broke_at_ = support::Clock::now();
    if (++attempts_ > deps_.policy.attempts) {
      if (end == CopyEnd::kEnded)
        co_return support::Ok();  // most likely over, its end not yet told
      co_return giveUp(support::Error("error in copy information from podLogs to buf"));
    }
    const bool waited = co_await backOff();
    if (!waited) {
      co_return end == CopyEnd::kBroken
          ? support::Result<void>(support::Error("error in copy information from podLogs to buf"))
          : support::Ok();
    }
    open = Open::kResume;
  }
}

}  // namespace

support::Task<support::Result<void>> FollowContainer(const support::Context& ctx,
                                                     const FollowDeps& deps, PodUpdates& pod,
                                                     const std::string& container,
                                                     const LogOptions& opts) {
  Follower follower(ctx, deps, pod, container, opts);
  auto result = co_await follower.Run();
  co_await follower.Drain();
  co_return result;
}

}  // namespace operations
