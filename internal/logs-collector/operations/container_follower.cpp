#include "internal/logs-collector/operations/container_follower.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/logs-collector/operations/pod_operations.h"
#include "internal/logs-collector/operations/timestamped_lines.h"
#include "kube/errors/errors.h"
#include "kube/meta/time.h"
#include "support/line_writer.h"

namespace operations {

namespace {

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
  cv_.notify_all();
}

std::shared_ptr<const kube::Pod> PodUpdates::Latest() const {
  std::lock_guard lock(mu_);
  return pod_;
}

uint64_t PodUpdates::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool PodUpdates::WaitNewer(const support::Context& ctx, uint64_t seen,
                           support::Clock::time_point until) const {
  support::ContextWaker waker(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  auto newer = [&] { return version_ > seen || ctx.IsDone(); };
  if (until == support::Clock::time_point::max()) {
    cv_.wait(lock, newer);
  } else {
    cv_.wait_until(lock, until, newer);
  }
  return version_ > seen;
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

// Offers a stream's small chunks to the writer on the client's transport thread while the task
// waits for more (see the note in pod_operations.cpp), through the container's line times.
class FilteringSink final : public kube::StreamSink {
 public:
  static constexpr size_t kMaxChunk = 2 * 1024;

  FilteringSink(support::LineWriter& out, TimestampedLines& lines,
                std::shared_ptr<kube::RoundBuffer> buffer)
      : out_(out), lines_(lines), buffer_(std::move(buffer)) {}

  // Set by the reader before it reads again: while it holds the start of a line's time, later
  // bytes must come to it too.
  void SetHolding(bool holding) { holding_ = holding; }

  size_t TryTake(std::string_view bytes) override {
    if (bytes.size() > kMaxChunk || holding_ || lines_.GapPending()) return 0;
    const TimestampedLines before = lines_;
    auto fed = lines_.Feed(bytes, out_buf_.data(), out_buf_.size());
    if (fed.out == 0) return fed.in;
    const size_t took = out_.TryWrite(std::string_view(out_buf_.data(), fed.out));
    if (took == fed.out) return fed.in;
    // The writer took part: go again as far as it took.
    lines_ = before;
    if (took == 0) return 0;
    return lines_.Feed(bytes, out_buf_.data(), took).in;
  }
  const std::shared_ptr<kube::RoundBuffer>& Buffer() const override { return buffer_; }

 private:
  support::LineWriter& out_;
  TimestampedLines& lines_;
  const std::shared_ptr<kube::RoundBuffer> buffer_;
  bool holding_ = false;
  std::array<char, kMaxChunk + 1> out_buf_;
};

// How a copy ended. kGap: a resumed stream did not start where the last one stopped; the copy
// stopped at the first line after the gap, which is still pending (see TimestampedLines).
enum class CopyEnd { kEnded, kBroken, kStopped, kGap };

class Follower {
 public:
  Follower(const support::Context& ctx, const FollowDeps& deps, PodUpdates& pod,
           const std::string& container, const LogOptions& opts,
           std::unique_ptr<support::LineWriter>& writer)
      : ctx_(ctx), deps_(deps), pod_(pod), container_(container), opts_(opts), writer_(writer) {
    auto p = pod_.Latest();
    name_ = p->ObjectMeta.Name;
    ns_ = p->ObjectMeta.Namespace;
    entry_.emplace(
        deps_.log->WithFields({{"pod", name_}, {"container", container_}, {"namespace", ns_}}));
  }

  support::Result<void> Run();

 private:
  enum class Open { kOriginal, kFromStart, kResume, kAfterGap };
  // Opened again where an earlier stream of the same instance stopped.
  static bool resuming(Open open) { return open == Open::kResume || open == Open::kAfterGap; }

  // Copies one opened stream into the writer; how it ended. With `stop_at_gap` a gap ends the
  // copy (kGap) instead of being reported.
  CopyEnd copy(kube::ResponseStream& stream, bool stop_at_gap = false);
  // After a resumed stream showed a gap: whether the container has a new instance, whose log
  // the kubelet served in place of the one resumed.
  bool newInstanceStarted();
  void reportGap(LineTime from, LineTime to);
  // Reports the lines from the last one written until now as missing.
  void reportGapUntilNow();
  // Gives the container up after the stream kept breaking: the span is reported, the error is
  // the caller's to log.
  support::Error giveUp(support::Error err);
  // Waits before the next opening; false when the context ended.
  bool backOff();
  // After a clean end: whether the instance has ended (read afresh when the watch is slow).
  bool instanceEnded();
  // Reads what the ended instance wrote after the last line handed on (its stream may have
  // stopped before the instance did), from its log as the current or as the previous one; then
  // writes out its last unterminated line. Without `reread` the log is not read again: the stream
  // was opened after the instance had ended, so its end was the log's. False when the copy stopped
  // for good.
  bool finishInstance(bool previous, bool reread = true);
  std::optional<kube::Pod> readPod();

  const support::Context& ctx_;
  const FollowDeps& deps_;
  PodUpdates& pod_;
  const std::string& container_;
  const LogOptions& opts_;
  std::unique_ptr<support::LineWriter>& writer_;  // the task's; replaced for a new instance
  std::string name_, ns_;
  std::optional<support::Entry> entry_;

  TimestampedLines lines_;
  Instance followed_;
  int attempts_ = 0;
  std::chrono::milliseconds delay_{0};
  support::Clock::time_point broke_at_{};
  std::array<char, TimestampedLines::kMaxPrefix> tail_;  // see copy()
  size_t tail_len_ = 0;
  bool opened_ = false;  // a stream of the followed instance was opened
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

bool Follower::backOff() {
  delay_ = delay_.count() == 0 ? deps_.policy.first_delay
                               : std::min(delay_ * 2, deps_.policy.max_delay);
  return !ctx_.WaitFor(delay_);
}

std::optional<kube::Pod> Follower::readPod() {
  kube::ListOptions o;
  o.FieldSelector = "metadata.name=" + name_;
  auto list = deps_.clients->Pods(ns_).List(ctx_, o);
  if (!list || list->Items.size() != 1) return std::nullopt;
  return std::move(list->Items[0]);
}

bool Follower::instanceEnded() {
  auto ended = [&](const kube::Pod& p) {
    Seen s = seenOf(p, container_);
    return followed_.OlderThan(s) ||
           (s.state == Seen::kTerminated && (followed_.id.empty() || s.id == followed_.id));
  };
  const uint64_t version = pod_.Version();
  if (ended(*pod_.Latest())) return true;
  // The watch may tell of the end a little after the stream ended.
  pod_.WaitNewer(ctx_, version, support::Clock::now() + deps_.policy.status_wait);
  if (ended(*pod_.Latest())) return true;
  if (ctx_.IsDone()) return false;
  auto fresh = readPod();
  if (!fresh) return false;
  const bool over = ended(*fresh);
  pod_.Update(std::move(*fresh));
  return over;
}

bool Follower::finishInstance(bool previous, bool reread) {
  if (followed_.Known() && opened_ && reread) {
    kube::PodLogOptions o;
    o.Container = container_;
    o.Timestamps = true;
    o.Previous = previous;
    if (auto since = lines_.Resume()) o.SinceTime = kube::Time::FromUnix(since->sec);
    auto stream = deps_.clients->Pods(ns_).GetLogs(ctx_, name_, o,
                                                   kube::Request::SlowReader::kWaitForReader);
    // An old instance's end that cannot be read is a gap, not the end of the follow: the new
    // instance is followed all the same.
    if (!stream) {
      if (ctx_.IsDone()) return false;
      reportGapUntilNow();
    } else {
      const CopyEnd end = copy(**stream);
      if (end == CopyEnd::kStopped) return false;
      if (end == CopyEnd::kBroken) reportGapUntilNow();
    }
  }
  if (followed_.Known() && opened_) {
    std::array<char, TimestampedLines::kMaxPrefix + 1> out;
    auto fed = lines_.Feed(std::string_view(tail_.data(), tail_len_), out.data(), out.size(),
                           /*at_end=*/true);
    tail_len_ = 0;
    if (fed.out > 0 && !writer_->Write(ctx_, std::string_view(out.data(), fed.out))) return false;
  }
  writer_.reset();  // its unterminated last line is written out
  opened_ = false;
  return true;
}

bool Follower::newInstanceStarted() {
  auto changed = [&](const kube::Pod& p) { return followed_.OlderThan(seenOf(p, container_)); };
  auto readChanged = [&] {
    auto fresh = readPod();
    if (!fresh) return false;
    const bool c = changed(*fresh);
    pod_.Update(std::move(*fresh));
    return c;
  };
  if (changed(*pod_.Latest()) || readChanged()) return true;
  // The kubelet serves a new instance's log a moment before the pod's status names it.
  const uint64_t version = pod_.Version();
  pod_.WaitNewer(ctx_, version, support::Clock::now() + deps_.policy.status_wait);
  if (ctx_.IsDone()) return false;
  return changed(*pod_.Latest()) || readChanged();
}

CopyEnd Follower::copy(kube::ResponseStream& stream, bool stop_at_gap) {
  // The only buffers between the API stream and the line writer: what was read, and the same
  // without the line times.
  std::array<char, 8 * 1024> in;
  std::array<char, 8 * 1024 + 1> out;
  size_t held = 0;
  FilteringSink sink(*writer_, lines_,
                     writer_->GetLogger() == deps_.log
                         ? deps_.round_buffer
                         : std::make_shared<LoggerRoundBuffer>(writer_->GetLogger()));
  stream.SetSink(&sink);
  CopyEnd end = CopyEnd::kEnded;
  bool done = false;
  tail_len_ = 0;
  while (!done) {
    sink.SetHolding(held > 0);
    auto n = stream.Read(ctx_, std::span<char>(in.data() + held, in.size() - held));
    if (!n) {
      end = ctx_.IsDone() ? CopyEnd::kStopped : CopyEnd::kBroken;
      break;
    }
    const bool at_end = *n == 0;
    const size_t have = held + *n;
    size_t pos = 0;
    while (true) {
      auto fed = lines_.Feed(std::string_view(in.data() + pos, have - pos), out.data(), out.size());
      pos += fed.in;
      if (fed.out > 0 && !writer_->Write(ctx_, std::string_view(out.data(), fed.out))) {
        end = CopyEnd::kStopped;
        done = true;
        break;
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
    std::memmove(in.data(), in.data() + pos, have - pos);
    held = have - pos;
    if (at_end && !done) {
      // The start of a line that never became a time: written out only if the instance has
      // ended, since a stream opened again brings the line whole.
      tail_len_ = std::min(held, tail_.size());
      std::memcpy(tail_.data(), in.data(), tail_len_);
      break;
    }
  }
  stream.SetSink(nullptr);
  stream.Close();
  return end;
}

support::Result<void> Follower::Run() {
  Open open = Open::kOriginal;
  bool instance_done = false;
  uint64_t lines_at_open = 0;
  // The instance had ended before its stream was opened: a clean end of that stream is its log's.
  bool ended_before_open = false;
  while (true) {
    if (ctx_.IsDone()) return support::Ok();
    const uint64_t version = pod_.Version();
    auto pod = pod_.Latest();
    const Seen seen = seenOf(*pod, container_);

    if (followed_.OlderThan(seen)) {
      // A new instance: all of its lines are new. The old one's stream may have stopped before
      // the old instance did: what it wrote last is read from its log as the previous one.
      if (!instance_done) {
        if (seen.restarts != followed_.restarts + 1) opened_ = false;  // not to be had
        if (!finishInstance(/*previous=*/true)) {
          return support::Error("error in copy information from podLogs to buf");
        }
        instance_done = true;
      }
      // Until it runs, its log is the old one's.
      if (seen.state == Seen::kWaiting) {
        pod_.WaitNewer(ctx_, version);
        continue;
      }
      lines_.Reset();
      instance_done = false;
      open = Open::kFromStart;
      attempts_ = 0;
      delay_ = {};
    } else if (instance_done) {
      if (!followed_.Known() || !mayRestart(*pod, seen)) return support::Ok();
      pod_.WaitNewer(ctx_, version);
      continue;
    } else if (seen.state == Seen::kWaiting && !followed_.Known() && !resuming(open)) {
      // Not started yet: every line it will write is new.
      open = Open::kFromStart;
      pod_.WaitNewer(ctx_, version);
      continue;
    }
    if (seen.state == Seen::kRunning || seen.state == Seen::kTerminated) {
      if (!resuming(open) || !followed_.Known()) followed_ = Instance{seen.id, seen.restarts};
    }
    if (!writer_) writer_ = entry_->Writer(support::Level::kInfo);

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

    // This task does nothing but copy the stream to the writer, so the transport may wait for
    // it when it falls behind: the output's pace then holds back the server through TCP.
    auto stream = deps_.clients->Pods(ns_).GetLogs(ctx_, name_, o,
                                                   kube::Request::SlowReader::kWaitForReader);
    if (!stream) {
      support::Error err = support::Errorf("failed reading logs stream, err: {}", stream.error());
      if (ctx_.IsDone()) return err;
      if (isWaitingRefusal(stream.error())) {
        // The status said otherwise, or said nothing yet: look again when it changes.
        if (!resuming(open)) open = Open::kFromStart;
        followed_ = {};
        delay_ = std::min(std::max(delay_ * 2, deps_.policy.first_delay), deps_.policy.max_delay);
        pod_.WaitNewer(ctx_, version, support::Clock::now() + delay_);
        continue;
      }
      if (!isTransportFailure(stream.error())) return err;
      if (attempts_ == 0) broke_at_ = support::Clock::now();
      if (++attempts_ > deps_.policy.attempts) return giveUp(err);
      if (!backOff()) return err;
      continue;
    }

    const CopyEnd end = copy(**stream, /*stop_at_gap=*/open == Open::kResume);
    if (end == CopyEnd::kStopped) {
      return support::Error("error in copy information from podLogs to buf");
    }
    if (end == CopyEnd::kGap) {
      // The stream was opened again after it broke, and the lines it should have started with
      // are not there: either the kubelet no longer has them, or the container restarted in the
      // meantime and this was its new instance's log. The new instance is followed from its
      // start once the old one is read to its end from its log as the previous one.
      if (newInstanceStarted()) {
        lines_.RetractGap();
        continue;
      }
      if (ctx_.IsDone()) return support::Ok();
      if (auto gap = lines_.TakeGap()) reportGap(gap->first, gap->second);
      open = Open::kAfterGap;
      continue;
    }
    if (lines_.Lines() > lines_at_open) {
      attempts_ = 0;
      delay_ = {};
    }
    if (end == CopyEnd::kEnded && (ended_before_open || instanceEnded())) {
      // Read once more to its end, unless it had ended before the stream was opened: the stream
      // may have ended before the instance did.
      if (!finishInstance(/*previous=*/followed_.OlderThan(seenOf(*pod_.Latest(), container_)),
                          /*reread=*/!ended_before_open)) {
        return support::Error("error in copy information from podLogs to buf");
      }
      instance_done = true;
      continue;
    }
    if (ctx_.IsDone()) {
      return end == CopyEnd::kBroken ? support::Result<void>(support::Error(
                                           "error in copy information from podLogs to buf"))
                                     : support::Ok();
    }
    // Broken, or ended while the instance still runs: open it again from where it stopped.
    if (attempts_ == 0) broke_at_ = support::Clock::now();
    if (++attempts_ > deps_.policy.attempts) {
      if (end == CopyEnd::kEnded) return support::Ok();  // most likely over, its end not yet told
      return giveUp(support::Error("error in copy information from podLogs to buf"));
    }
    if (!backOff()) {
      return end == CopyEnd::kBroken ? support::Result<void>(support::Error(
                                           "error in copy information from podLogs to buf"))
                                     : support::Ok();
    }
    open = Open::kResume;
  }
}

}  // namespace

support::Result<void> FollowContainer(const support::Context& ctx, const FollowDeps& deps,
                                      PodUpdates& pod, const std::string& container,
                                      const LogOptions& opts,
                                      std::unique_ptr<support::LineWriter>& writer) {
  return Follower(ctx, deps, pod, container, opts, writer).Run();
}

}  // namespace operations
