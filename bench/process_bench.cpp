// Whole-process benchmark: logs-collector and kubectl, in turn, following the same kube-sim pods
// while generators write numbered, timestamped lines. The benchmark reads each tool's standard
// output through a pipe and checks every container's sequence, so throughput, delay, loss and
// duplication are measured on what the tool actually delivered.
//
// A third tool, raw-follow (asked for with --tools, never run by default), is the floor:
// bench/raw_follow.cpp follows the same streams on one thread through one libcurl multi handle and
// writes each line unformatted, the least CPU any libcurl-based follower can spend on them.
//
//   process_bench --pods 100 --containers 2 --line-size 100 --rate 0 --count 20000
//   process_bench --pods 100 --containers 2 --rate 100 --seconds 20
//
// Each generated line is "<prefix> <seq> <unix-nanos> <padding>". The prefix "R<run>.<index>"
// names the tool run and the container, so the reader needs only the message to attribute a line,
// and lines left in the history by an earlier run are told apart and ignored. Before a tool starts
// every container gets one marker line (sequence 0); a stream counts as open when its marker has
// arrived, and the generators start only once every stream is open, so the tools' differing
// tail and since rules lose nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/context.h"
#include "support/error.h"
#include "support/flags.h"
#include "support/process.h"
#include "test/kube-sim/kube_sim.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous guards against a hang; a healthy run never comes near them.
constexpr auto kOpenDeadline = 900s;
// The drain loop in runTool starts this wait afresh as long as new lines arrive, so it bounds the
// silence after the last progress and not the whole drain.
constexpr auto kDrainIdleDeadline = 60s;
constexpr auto kExitDeadline = 60s;

// Options of one invocation. main fills them from the flags and Bench keeps its own copy; ns and
// extension have no flag and keep the values given here. A positive count decides the run's length
// before rate and seconds are looked at.
struct Settings {
  int64_t pods = 100;
  int64_t containers = 2;
  int64_t line_size = 100;
  int64_t rate = 0;
  std::chrono::nanoseconds seconds{0};
  int64_t count = 0;
  std::string tools = "logs-collector,kubectl";
  int64_t history_kib = 1024;
  int64_t max_streams = 100;
  bool http1 = false;
  std::string binary;
  std::string stream_lines_path;
  std::string raw_args;  // more arguments for raw_follow, separated by spaces
  std::string ns = "bench";
  std::string extension = "bench-ext";
};

// The wall clock, because it is compared with timestamps that another process wrote into the
// lines. Durations inside the benchmark use the steady Clock instead.
int64_t realtimeNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Delay histogram: 10 µs buckets up to 1 s, then 10 ms buckets up to 100 s; later lands in the
// last bucket. Fixed size, so recording costs no allocation at a million lines a second.
class DelayHistogram {
 public:
  // A delay of 25 µs goes to bucket 25 / 10 = 2. One of 1,025,000 µs is past the fine range and
  // goes to kFine + 25,000 / 10,000 = kFine + 2. A line stamped slightly after the moment it was
  // read gives a negative delay, which counts as 0 rather than producing a huge index.
  void Add(int64_t nanos) {
    if (nanos < 0) nanos = 0;
    int64_t us = nanos / 1000;
    size_t i;
    if (us < kFineLimitUs) {
      i = static_cast<size_t>(us / kFineUs);
    } else {
      i = kFine +
          static_cast<size_t>(std::min<int64_t>((us - kFineLimitUs) / kCoarseUs, kCoarse - 1));
    }
    buckets_[i]++;
    total_++;
  }
  // The upper edge of the bucket holding the q-quantile, in milliseconds.
  double QuantileMs(double q) const {
    if (total_ == 0) return 0;
    // The rank, counted from 1, of the value looked for. With 100 samples and q = 0.99 it is
    // int(0.99 * 99) + 1 = 99; with a single sample it is 1 for each q below 1. For q from 0 to 1
    // it does not exceed total_, so the loop below finds a bucket.
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < buckets_.size(); i++) {
      seen += buckets_[i];
      if (seen >= want) {
        // Bucket 2 covers 20 to 30 µs and reads as 0.03 ms; bucket kFine + 2 reads as 1,000,000 +
        // 3 * 10,000 µs = 1030 ms. The result errs upward by at most one bucket width, except in
        // the last bucket, whose edge is 101 s whatever the delay was.
        int64_t upper_us = i < kFine
                               ? static_cast<int64_t>(i + 1) * kFineUs
                               : kFineLimitUs + static_cast<int64_t>(i - kFine + 1) * kCoarseUs;
        return static_cast<double>(upper_us) / 1000.0;
      }
    }
    return 0;
  }

 private:
  static constexpr int64_t kFineUs = 10;
  static constexpr int64_t kFineLimitUs = 1'000'000;
  static constexpr size_t kFine = kFineLimitUs / kFineUs;
  static constexpr int64_t kCoarseUs = 10'000;
  static constexpr size_t kCoarse = 10'000;
  // Written with parentheses so that the number is a size and not an element: 110,000 counters,
  // all zero, allocated once with the histogram.
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(kFine + kCoarse);
  uint64_t total_ = 0;
};

// Control calls over one kept connection. The fixture opens a connection per call, which under a
// saturated machine takes long enough to spread the start of 200 generators over many seconds.
class ControlClient {
 public:
  // Holds the handle for the client's whole life, since the handle is what keeps the connection
  // open between calls. A failed curl_easy_init is not reported here; each later Call returns an
  // error for it.
  ControlClient(std::string server, std::string ca)
      : server_(std::move(server)), ca_(std::move(ca)) {
    curl_ = curl_easy_init();
  }
  ~ControlClient() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  // The client owns its curl handle, and a copy would clean the same handle up a second time.
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends one request and returns the response body for a 2xx status. Transport failures and other
  // statuses both become errors that name the method and path. The handle serves one transfer at a
  // time, so calls must not overlap; Bench makes them all from the thread that runs it.
  support::Result<std::string> Call(const std::string& method, const std::string& path,
                                    const std::string& body = {}) {
    if (curl_ == nullptr) return support::Error("control: no curl handle");
    std::string url = server_ + path, response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_blob ca{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    // Clears the options of the previous call, among them the pointer to its request body, which
    // may be gone by now. A reset leaves live connections in place, so the next request can still
    // reuse one.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    // Keeps libcurl from using signals for its timeouts, as the reader and sampler threads are
    // running during many of these calls.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning anything but the full size would make libcurl abort the transfer.
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, sz * n);
          return sz * n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &response);
    // A POST without a body still sets an empty one, so that libcurl has a body of known length to
    // send. POSTFIELDS does not copy the data; body outlives the transfer because
    // curl_easy_perform returns before this method does.
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    CURLcode rc = curl_easy_perform(curl_);
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    // libcurl uses the list without copying it, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK)
      return support::Errorf("control {} {}: {}", method, path, curl_easy_strerror(rc));
    // curl_easy_perform reports an HTTP error status as success, so the status needs a check of
    // its own.
    if (code < 200 || code >= 300) {
      return support::Errorf("control {} {}: status {}: {}", method, path, code, response);
    }
    return response;
  }

 private:
  std::string server_, ca_;
  CURL* curl_ = nullptr;
};

struct ContainerState {
  int64_t next_seq = 0;  // the marker is 0, generated lines count from 1
  int64_t received = 0;  // generated lines
  int64_t lost = 0;
  int64_t duplicated = 0;
  bool marker_seen = false;
  bool first_line_seen = false;
  Clock::time_point last_arrival;
  int64_t target = -1;  // generated lines written; known once the generator is done
};

// Reads one tool's standard output and accounts for every line on it.
class Reader {
 public:
  // kJson: logs-collector's records; kPrefixed: kubectl --prefix; kRaw: the container's line alone.
  enum class Format { kJson, kPrefixed, kRaw };

  // The descriptor is borrowed: runTool closes it after the reading thread has ended. run_prefix
  // is the part shared by all lines of this tool run, such as "R1.", and containers fixes the
  // range of valid indexes.
  Reader(int fd, Format format, std::string run_prefix, size_t containers)
      : states_(containers), fd_(fd), format_(format), run_prefix_(std::move(run_prefix)) {}

  // The reading thread's loop. It takes the lock once per chunk rather than once per line, splits
  // the chunk into lines and wakes the waiters after it. All lines completed by one read share its
  // arrival time.
  void Run() {
    std::vector<char> buf(1 << 20);
    // The unfinished line at the end of the last chunk. It must be a copy, because the next read
    // overwrites buf.
    std::string carry;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the writing end of the pipe is closed, which is how the child's exit ends
      // this loop. A read error ends it too.
      if (n <= 0) break;
      // Both clocks are read before the lock is taken, so that time spent waiting for a sampler or
      // waiter does not count as the tool's delay.
      auto now = Clock::now();
      int64_t now_real = realtimeNanos();
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      bytes_ += static_cast<uint64_t>(n);
      // Completes the carried line first. With "R1.0 7" carried and " 99 xx\nR1.1 4" read, line()
      // gets "R1.0 7 99 xx" and the loop below continues at "R1.1 4". A chunk with no line feed at
      // all merely lengthens the carry.
      if (!carry.empty()) {
        size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          carry.append(chunk);
          continue;
        }
        carry.append(chunk.substr(0, nl));
        line(carry, now, now_real);
        carry.clear();
        chunk.remove_prefix(nl + 1);
      }
      for (;;) {
        const void* p = std::memchr(chunk.data(), '\n', chunk.size());
        if (p == nullptr) break;
        size_t nl = static_cast<size_t>(static_cast<const char*>(p) - chunk.data());
        line(chunk.substr(0, nl), now, now_real);
        chunk.remove_prefix(nl + 1);
      }
      carry.assign(chunk);
      // The sample is taken after the chunk's lines have been counted, so each entry pairs a
      // moment with the total up to and including that chunk. Entries are in time order, which
      // ReceivedBy depends on.
      if (timeline_.empty() || now - timeline_.back().first >= 20ms) {
        timeline_.emplace_back(now, generated_);
      }
      cv_.notify_all();
    }
    // Waiters must learn that no more output is coming, or they would sit out their whole deadline
    // after the tool has exited.
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  // Waits until `pred` (called under the lock) holds, the output ends or `ctx` ends; true when
  // `pred` held.
  bool WaitUntil(const support::Context& ctx, const std::function<bool()>& pred) {
    // A condition variable cannot watch a context, so the waker is given the mutex and the
    // variable, and the wait's condition checks ctx itself.
    support::ContextWaker waker(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pred() || eof_ || ctx.IsDone(); });
    // Evaluated once more under the lock, so the answer is true when the last awaited line and the
    // end of the output came together.
    return pred();
  }

  // This and the next three methods take no lock themselves. Call them from a WaitUntil predicate
  // or while holding Mutex().
  bool StreamsOpen() const { return markers_ == states_.size(); }
  bool AllFirstLines() const { return first_lines_ == states_.size(); }
  bool Drained() const {
    for (const auto& s : states_) {
      if (s.target < 0 || s.next_seq - 1 < s.target) return false;
    }
    return true;
  }
  // Includes duplicates, so it rises with any generated line of this run that can be parsed.
  uint64_t Progress() const { return generated_; }

  // Sets each container's count of written lines, once its generator has stopped.
  void SetTargets(const std::vector<int64_t>& written) {
    // The entries of written are in the same order as the container indexes in the line prefixes.
    // The notification is needed because a stream may already have delivered everything, in which
    // case no further chunk would wake the waiter.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < states_.size() && i < written.size(); i++)
      states_[i].target = written[i];
    cv_.notify_all();
  }

  // For callers that read the results while the reading thread is still running, as the sampler
  // and the drain loop do.
  std::mutex& Mutex() { return mu_; }

  // Results, read after the output has ended.
  std::optional<Clock::time_point> first_record, first_marker, streams_open, first_generated,
      steady_start, last_line;
  // foreign_ counts container lines of another run, malformed_ those of this run that do not
  // parse. generated_ includes duplicates and leaves out markers. steady_base_ is generated_ at
  // the moment of steady_start, to be subtracted for the steady rate.
  uint64_t bytes_ = 0, records_ = 0, foreign_ = 0, malformed_ = 0, generated_ = 0, steady_base_ = 0;
  // Generated lines received by each moment, at most every 20 ms.
  std::vector<std::pair<Clock::time_point, uint64_t>> timeline_;

  // Generated lines received by `t`, to the timeline's resolution.
  uint64_t ReceivedBy(Clock::time_point t) const {
    // With samples of 50 lines at 10 ms and 120 lines at 30 ms, a t of 25 ms gives 50. A t before
    // the first sample gives 0.
    uint64_t n = 0;
    for (const auto& [when, count] : timeline_) {
      if (when > t) break;
      n = count;
    }
    return n;
  }
  // Numbers of containers, not lines: each container adds one at its marker and one at its first
  // generated line, so "all of them" is a single comparison instead of a scan.
  size_t markers_ = 0, first_lines_ = 0;
  DelayHistogram delays_;
  std::vector<ContainerState> states_;

 private:
  // The container's own text inside a record, or nothing when the record is not a container line.
  std::optional<std::string_view> message(std::string_view rec) const {
    if (format_ == Format::kRaw) return rec;
    // The record is searched as text, not parsed as JSON, to keep the reader cheap. That works
    // because the prefix and the numbers hold no characters that JSON escapes; the closing quote
    // and later fields stay on the end of the result, where line() does not look.
    if (format_ == Format::kJson) {
      constexpr std::string_view kKey = "\"msg\":\"";
      size_t at = rec.find(kKey);
      if (at == std::string_view::npos) return std::nullopt;
      return rec.substr(at + kKey.size());
    }
    // kubectl --prefix: "[pod/<pod>/<container>] <line>"
    if (rec.empty() || rec[0] != '[') return std::nullopt;
    // The bracketed source ends at the first "] ", so "[pod/p0/c1] R2.1 5 ..." yields "R2.1 5
    // ...".
    size_t at = rec.find("] ");
    if (at == std::string_view::npos) return std::nullopt;
    return rec.substr(at + 2);
  }

  // Takes the leading decimal digits off s: "12 7" gives 12 and leaves " 7". Without a leading
  // digit it returns false and changes neither argument.
  static bool number(std::string_view& s, int64_t& out) {
    int64_t v = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i == 0) return false;
    out = v;
    s.remove_prefix(i);
    return true;
  }

  void line(std::string_view rec, Clock::time_point now, int64_t now_real) {
    records_++;
    if (!first_record) first_record = now;
    auto msg = message(rec);
    if (!msg) return;
    std::string_view m = *msg;
    // The dot that ends the prefix matters: "R1." does not match a line of run 10, which starts
    // with "R10.".
    if (!m.starts_with(run_prefix_)) {
      foreign_++;
      return;
    }
    m.remove_prefix(run_prefix_.size());
    int64_t index = 0, seq = 0, nanos = 0;
    if (!number(m, index) || m.empty() || m[0] != ' ') return void(malformed_++);
    m.remove_prefix(1);
    if (!number(m, seq) || m.empty() || m[0] != ' ') return void(malformed_++);
    m.remove_prefix(1);
    if (!number(m, nanos)) return void(malformed_++);
    // The index selects an element of states_, so a number outside this run's streams must stop
    // here.
    if (index < 0 || static_cast<size_t>(index) >= states_.size()) return void(malformed_++);
    ContainerState& s = states_[static_cast<size_t>(index)];
    // The marker opens its stream and sets the expected number to 1. It stays out of the generated
    // count, the delays and the steady window; a second copy of it counts as a duplicate.
    if (seq == 0) {
      if (!s.marker_seen) {
        s.marker_seen = true;
        if (!first_marker) first_marker = now;
        if (++markers_ == states_.size()) streams_open = now;
        s.next_seq = 1;
      } else {
        s.duplicated++;
      }
      return;
    }
    generated_++;
    if (!first_generated) first_generated = now;
    // Taken before the duplicate check, so repeated lines are in the delay figures as well. The
    // span runs from the generator's stamp to the read from the pipe.
    delays_.Add(now_real - nanos);
    last_line = now;
    s.last_arrival = now;
    if (!s.first_line_seen) {
      s.first_line_seen = true;
      // The last stream to deliver its first line starts the steady window. The base includes this
      // line, so the window's count begins with the next one.
      if (++first_lines_ == states_.size()) {
        steady_start = now;
        steady_base_ = generated_;
      }
    }
    // Anything below the expected number was either received or already booked as lost. The
    // accounting therefore relies on a container's lines coming in order: 1, 2, 4, 3 gives one
    // lost and one duplicated.
    if (seq < s.next_seq) {
      s.duplicated++;
      return;
    }
    if (seq > s.next_seq) s.lost += seq - s.next_seq;
    s.next_seq = seq + 1;
    s.received++;
  }

  int fd_;
  Format format_;
  std::string run_prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool eof_ = false;
};

// CPU seconds (user + system) of a process from /proc/<pid>/stat; 0 when it cannot be read.
double procCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or parentheses, so fields
  // can be counted reliably only after the last ')'. The text from two characters further on
  // begins with the state.
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The kernel reports these times in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status as a number: a size in KiB ("VmRSS", "VmHWM") or a count
// ("Threads"); 0 when absent.
int64_t procStatusKib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the key directly, so a longer field name with the same beginning does
    // not match. For "VmRSS:   2048 kB" strtoll skips the blanks and stops before the unit, giving
    // 2048.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// kube-sim runs as our child; the fixture keeps its pid to itself, so find it by parent and name.
pid_t findKubeSimPid() {
  pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Processes are the entries of /proc whose names are all digits. One that exits before its
    // stat file is opened reads as empty text and is passed over below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (all.substr(open + 1, close - open - 1) != "kube-sim") continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    // The parent's pid is the second field after the command. Checking it keeps a kube-sim started
    // by somebody else out of the CPU figures.
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Returns the first executable match in PATH order. Empty entries are skipped, so the current
// directory is not searched through them.
std::optional<std::string> findOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A started tool: its pid and the reading end of its output pipe. Whoever holds it must reap the
// one and close the other, which runTool does in finish.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts a tool with its standard output on a pipe and standard error in a file; standard input
// and the signal actions (SIGPIPE ignored) are the benchmark's own.
support::Result<Child> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra_env,
                             const std::string& stderr_path) {
  auto child = support::StartProcess(
      {.argv = argv,
       .set_env = extra_env,
       .out = support::Stdio::Pipe(),
       .err = support::Stdio::File(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600),
       .reset_signals = false});
  if (!child) return child.error();
  // The descriptor has to outlive the process object it came from, so it is released here and
  // becomes the caller's to close.
  return Child{child->pid, child->out.Release()};
}

// Reaps the child, ending it with SIGKILL when it outlives the deadline.
std::optional<rusage> reap(pid_t pid, Clock::duration deadline) {
  // wait4 is used because it also returns the child's resource usage, the source of the CPU time
  // and peak memory. It returns 0 while the child still runs, and the loop then asks again after a
  // short pause. Any error but EINTR gives nothing.
  auto until = Clock::now() + deadline;
  rusage ru{};
  int status = 0;
  for (;;) {
    pid_t r = ::wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) return ru;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      // Blocking without a deadline is acceptable here, since a process cannot catch or ignore
      // SIGKILL.
      if (::wait4(pid, &status, 0, &ru) == pid) return ru;
      return std::nullopt;
    }
    // wait4 cannot wait with a deadline; the child ends within moments of its cue.
    support::Context::Background().WaitFor(5ms);
  }
}

// The measurements of one tool run. runTool and its finish step fill in what they observe of the
// processes, summarize derives the rest from the Reader. A figure that could not be determined
// stays 0, so a zero does not have to mean a measured zero.
struct Figures {
  std::string tool;
  bool ok = false;
  std::string failure;
  double lines_per_s = 0;  // steady state
  double steady_s = 0;  // the steady window's length
  double generators_start_s = 0;  // the benchmark's own time to start every generator
  double first_line_spread_s = 0;  // first generated line of any stream to that of the last one
  int64_t min_stream_lines = 0, max_stream_lines = 0;
  std::vector<int64_t> stream_lines;  // per stream, in stream order
  double total_lines_per_s = 0;  // first generated line to last
  double open_streams_s = 0;  // start to every marker arrived
  double first_record_ms = 0;  // start to the first byte of output
  double first_container_line_ms = 0;
  double cpu_s = 0;
  double cpu_s_per_million = 0;
  double kube_sim_cpu_s = 0;
  double kube_sim_cpu_s_per_million = 0;
  int64_t peak_rss_kib = 0;
  // From the first memory sample after the steady window began, so up to about one sampling
  // interval late.
  int64_t rss_steady_start_kib = 0;
  int64_t rss_end_kib = 0;
  int64_t peak_threads = 0;  // the most threads the process had at one sample
  double p50_delay_ms = 0, p99_delay_ms = 0, p999_delay_ms = 0, max_bucket_delay_ms = 0;
  int64_t tcp_connections = 0;
  int64_t log_requests = 0;
  int64_t lines = 0;
  int64_t lost = 0;
  int64_t duplicated = 0;
  int64_t malformed = 0;
  double run_s = 0;
};

// The tool's name and the lines per stream are left out: main uses the name as the key of this
// object and writes the per-stream counts to a file of their own.
json toJson(const Figures& f) {
  return json{{"ok", f.ok},
              {"failure", f.failure},
              {"lines_per_s", f.lines_per_s},
              {"steady_s", f.steady_s},
              {"first_line_spread_s", f.first_line_spread_s},
              {"generators_start_s", f.generators_start_s},
              {"min_stream_lines", f.min_stream_lines},
              {"max_stream_lines", f.max_stream_lines},
              {"total_lines_per_s", f.total_lines_per_s},
              {"open_streams_s", f.open_streams_s},
              {"first_record_ms", f.first_record_ms},
              {"first_container_line_ms", f.first_container_line_ms},
              {"cpu_s", f.cpu_s},
              {"cpu_s_per_million_lines", f.cpu_s_per_million},
              {"kube_sim_cpu_s", f.kube_sim_cpu_s},
              {"kube_sim_cpu_s_per_million_lines", f.kube_sim_cpu_s_per_million},
              {"peak_rss_kib", f.peak_rss_kib},
              {"rss_steady_start_kib", f.rss_steady_start_kib},
              {"rss_end_kib", f.rss_end_kib},
              {"peak_threads", f.peak_threads},
              {"p50_delay_ms", f.p50_delay_ms},
              {"p99_delay_ms", f.p99_delay_ms},
              {"p999_delay_ms", f.p999_delay_ms},
              {"tcp_connections", f.tcp_connections},
              {"log_requests", f.log_requests},
              {"lines", f.lines},
              {"lost", f.lost},
              {"duplicated", f.duplicated},
              {"malformed", f.malformed},
              {"run_s", f.run_s}};
}

// The path fixed at build time when there is one, otherwise a bare program name.
std::string rawFollowBinary() {
#ifdef RAW_FOLLOW_BINARY
  return RAW_FOLLOW_BINARY;
#else
  return "raw_follow";
#endif
}

// Holds one kube-sim with its pods for the whole invocation and runs the tools against it one
// after another. Setup must succeed before the first Run. As logs and history carry over between
// runs, each Run needs a run number of its own.
class Bench {
 public:
  explicit Bench(Settings s) : s_(std::move(s)) {}

  support::Result<void> Setup() {
    auto sim = kubesim::KubeSim::Start(
        {.http1_only = s_.http1,
         .extra_flags = {fmt::format("--log-history-bytes={}", s_.history_kib * 1024),
                         fmt::format("--max-streams={}", s_.max_streams)}});
    if (!sim) return support::Wrap(sim.error(), "start kube-sim");
    sim_ = std::move(*sim);
    sim_pid_ = findKubeSimPid();
    control_ = std::make_unique<ControlClient>(sim_->Server(), sim_->CaPem());
    json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", s_.ns}}}};
    json items = {{"items", json::array({ns, json::parse(kubesim::ExtensionCrd())})}};
    if (auto r = sim_->Control("POST", "/__sim/apply", items.dump()); !r) {
      return support::Wrap(r.error(), "create namespace and CRD");
    }
    // Applied after the namespace and the CRD, which it depends on. State 3 is the processing
    // state that logs-collector follows; terminate moves it to 4 to end the run.
    json ext = {{"apiVersion", "clusters.zelto.tessaly.com/v1alpha1"},
                {"kind", "Extension"},
                {"metadata", {{"name", s_.extension}, {"namespace", s_.ns}}},
                {"spec", {{"name", s_.extension}, {"version", "2.0.0"}}},
                {"status", {{"state", 3}, {"version", "1.9.0"}, {"previousVersion", "1.8.1"}}}};
    if (auto r = sim_->Control("POST", "/__sim/apply", ext.dump()); !r) {
      return support::Wrap(r.error(), "create extension");
    }
    for (int64_t p = 0; p < s_.pods; p++) {
      json cs = json::array();
      for (int64_t c = 0; c < s_.containers; c++) cs.push_back({{"name", fmt::format("c{}", c)}});
      // The app label equals the extension's name, and kubectl and raw-follow are given the same
      // value as their selector, so the tools are pointed at the same pods.
      json pod = {{"namespace", s_.ns},
                  {"name", fmt::format("p{}", p)},
                  {"labels", {{"app", s_.extension}}},
                  {"containers", cs}};
      if (auto r = control_->Call("POST", "/__sim/pods", pod.dump()); !r) {
        return support::Wrap(r.error(), "create pod");
      }
    }
    return support::Ok();
  }

  // Turns an error into a failed result, so one tool's failure does not keep the others from
  // running. Figures gathered before the failure are kept.
  Figures Run(const std::string& tool, int run) {
    Figures f;
    f.tool = tool;
    if (auto r = runTool(tool, run, f); !r) {
      f.ok = false;
      f.failure = r.error().Message();
    }
    return f;
  }

 private:
  size_t streams() const { return static_cast<size_t>(s_.pods * s_.containers); }
  // Streams are numbered pod by pod. With 2 containers per pod, index 5 is pod p2 and container
  // c1.
  std::string podName(size_t index) const {
    return fmt::format("p{}", index / static_cast<size_t>(s_.containers));
  }
  std::string containerName(size_t index) const {
    return fmt::format("c{}", index % static_cast<size_t>(s_.containers));
  }

  // One measured run: write the markers, start the tool, wait until every stream is open, start
  // the generators, wait for their final counts, drain the output, end the tool and sum up. Once
  // the two threads are running, each way out must go through finish.
  support::Result<void> runTool(const std::string& tool, int run, Figures& f) {
    const std::string prefix = fmt::format("R{}.", run);
    const size_t n = streams();
    // The journal is emptied so that the request and connection counts at the end do not include
    // earlier runs.
    if (auto r = control_->Call("DELETE", "/__sim/journal"); !r) return r.error();
    for (size_t i = 0; i < n; i++) {
      auto path = fmt::format("/__sim/logs/{}/{}/{}", s_.ns, podName(i), containerName(i));
      auto marker = fmt::format("{}{} 0 {} marker\n", prefix, i, realtimeNanos());
      if (auto r = control_->Call("POST", path, marker); !r)
        return support::Wrap(r.error(), "marker");
    }

    std::vector<std::string> argv;
    Reader::Format format;
    if (tool == "logs-collector") {
      argv = {s_.binary, s_.extension, "--log-format=json", "--extension-poll-interval=1s"};
      format = Reader::Format::kJson;
    } else if (tool == "raw-follow") {
      // From each log's last 200 lines, as logs-collector starts (--log-tail-lines), so that a run
      // after another tool does not read that tool's lines again from the history.
      argv = {rawFollowBinary(), "--tail-lines=200"};
      std::string_view words = s_.raw_args;
      // Splits at spaces without any quoting. A run of several spaces adds no empty argument,
      // because a space at position 0 is just skipped.
      while (!words.empty()) {
        size_t space = words.find(' ');
        if (space != 0) argv.emplace_back(words.substr(0, space));
        words = space == std::string_view::npos ? std::string_view{} : words.substr(space + 1);
      }
      argv.push_back(s_.ns);
      argv.push_back("app=" + s_.extension);
      format = Reader::Format::kRaw;
    } else {
      // The dereference relies on main, which keeps kubectl in the list only when findOnPath finds
      // it. Raising --max-log-requests is necessary because kubectl refuses to follow more than
      // five streams by default.
      argv = {*findOnPath("kubectl"),
              "logs",
              "-f",
              "-l",
              "app=" + s_.extension,
              "--all-containers",
              "--prefix",
              fmt::format("--max-log-requests={}", n),
              "-n",
              s_.ns};
      format = Reader::Format::kPrefixed;
    }
    const std::string err_path = sim_->Dir() + "/" + tool + ".stderr";
    // kube-sim lives on across runs, so its share of this run is the difference between two
    // readings.
    double sim_cpu_before = sim_pid_ > 0 ? procCpuSeconds(sim_pid_) : 0;
    // Taken before the spawn, so the opening times include the tool's own start-up.
    auto start = Clock::now();
    auto child = spawn(argv, {"KUBECONFIG=" + sim_->KubeconfigPath(), "POD_NAMESPACE=" + s_.ns},
                       err_path);
    if (!child) return child.error();
    Reader reader(child->out, format, prefix, n);
    // Reading begins at once, since a full pipe would block the tool and distort the figures.
    std::thread reading([&] { reader.Run(); });

    // Samples the child's resident memory five times a second; the figures at steady start and end
    // show whether memory stays flat over a long run.
    std::atomic<int64_t> rss_now{0}, rss_steady{0}, peak_threads{0};
    auto [sample_ctx, stop_sampling] = support::WithCancel(support::Context::Background());
    std::thread sampler([&, ctx = sample_ctx] {
      while (!ctx.IsDone()) {
        int64_t rss = procStatusKib(child->pid, "VmRSS");
        // A process that has exited no longer has a VmRSS line and reads as 0; the last real value
        // is kept for the end figure.
        if (rss > 0) rss_now = rss;
        peak_threads = std::max<int64_t>(peak_threads, procStatusKib(child->pid, "Threads"));
        // Stored once, at the first sample that finds the steady window begun. The lock is needed
        // because the reading thread sets steady_start.
        if (rss_steady == 0) {
          std::lock_guard lock(reader.Mutex());
          if (reader.steady_start) rss_steady = rss;
        }
        ctx.WaitFor(200ms);
      }
    });

    // The order matters. The sampler stops before the child is reaped, while the pid cannot yet
    // belong to another process. Reaping makes sure the child has ended, which closes the pipe and
    // lets the reading thread finish. The descriptor is closed after that thread is joined, and
    // summarize can then read the results without the lock.
    auto finish = [&](support::Result<void> result) -> support::Result<void> {
      stop_sampling();
      sampler.join();
      f.peak_threads = peak_threads;
      if (child->pid > 0) {
        auto ru = reap(child->pid, kExitDeadline);
        if (ru) {
          f.cpu_s = seconds(std::chrono::seconds(ru->ru_utime.tv_sec) +
                            std::chrono::microseconds(ru->ru_utime.tv_usec) +
                            std::chrono::seconds(ru->ru_stime.tv_sec) +
                            std::chrono::microseconds(ru->ru_stime.tv_usec));
          // Linux gives ru_maxrss in KiB, so it needs no conversion.
          f.peak_rss_kib = ru->ru_maxrss;
        }
      }
      reading.join();
      ::close(child->out);
      if (sim_pid_ > 0) f.kube_sim_cpu_s = procCpuSeconds(sim_pid_) - sim_cpu_before;
      summarize(reader, start, f);
      return result;
    };

    auto [open_ctx, cancel_open] = support::WithTimeout(support::Context::Background(),
                                                        kOpenDeadline);
    if (!reader.WaitUntil(open_ctx, [&] { return reader.StreamsOpen(); })) {
      // The tool still has to be told to end, or finish would wait the full exit deadline and then
      // kill it.
      terminate(tool, child->pid);
      return finish(
          support::Errorf("{}: not every stream opened ({} of {})", tool, reader.markers_, n));
    }

    // Fresh generators for this run, one per container.
    const int64_t count = s_.count > 0 ? s_.count
                          : (s_.rate > 0 && s_.seconds.count() > 0)
                              ? static_cast<int64_t>(s_.rate * seconds(s_.seconds))
                              : 0;
    std::vector<std::string> ids(n);
    auto generators_from = Clock::now();
    for (size_t i = 0; i < n; i++) {
      json g = {{"namespace", s_.ns},
                {"pod", podName(i)},
                {"container", containerName(i)},
                {"rate", s_.rate},
                {"lineSize", s_.line_size},
                {"count", count},
                {"prefix", fmt::format("{}{}", prefix, i)}};
      auto r = control_->Call("POST", "/__sim/generators", g.dump());
      if (!r) {
        terminate(tool, child->pid);
        return finish(support::Wrap(r.error(), "start generator"));
      }
      // The ids tie the progress reports to the streams, so the order of the reports does not
      // matter.
      ids[i] = json::parse(*r).value("id", "");
    }
    f.generators_start_s = seconds(Clock::now() - generators_from);
    // Zero is left only for --rate 0 without --count. A rate of 100 for 20 seconds has already
    // become a count of 2000 lines per container, and such generators stop by themselves.
    if (count == 0) {
      // Unbounded generators run for the given time, then stop.
      support::Context::Background().WaitFor(s_.seconds);
      (void)control_->Call("DELETE", "/__sim/generators");
    }
    // Every generator's final count, once all have finished.
    std::vector<int64_t> written(n, -1);
    for (;;) {
      auto r = control_->Call("GET", "/__sim/generators");
      if (!r) {
        terminate(tool, child->pid);
        return finish(support::Wrap(r.error(), "read generators"));
      }
      std::map<std::string, std::pair<int64_t, bool>> progress;
      for (const auto& g : json::parse(*r)) {
        progress[g.value("id", "")] = {g.value("written", int64_t{0}), g.value("done", false)};
      }
      bool all_done = true;
      for (size_t i = 0; i < n; i++) {
        auto it = progress.find(ids[i]);
        // A generator missing from the report counts as unfinished. The written number is taken
        // only together with the done flag, since before that it can still grow.
        if (it == progress.end() || !it->second.second) {
          all_done = false;
          break;
        }
        written[i] = it->second.first;
      }
      if (all_done) break;
      // Generators report their end only when asked; a short pause between questions.
      support::Context::Background().WaitFor(200ms);
    }
    reader.SetTargets(written);
    // Waits for the last lines; gives up when nothing arrives for a while.
    for (;;) {
      // Progress is noted before each wait. A wait that times out although lines arrived leads to
      // another round, and one without new lines ends the loop. When the output has ended,
      // WaitUntil returns at once and the next round finds no progress.
      uint64_t before;
      {
        std::lock_guard lock(reader.Mutex());
        before = reader.Progress();
      }
      auto [drain_ctx, cancel_drain] = support::WithTimeout(support::Context::Background(),
                                                            kDrainIdleDeadline);
      if (reader.WaitUntil(drain_ctx, [&] { return reader.Drained(); })) break;
      std::lock_guard lock(reader.Mutex());
      if (reader.Progress() == before) break;
    }
    // Read while the tool is still expected to run, so before terminate. If it has exited already,
    // the sampler's last value stands in.
    f.rss_end_kib = procStatusKib(child->pid, "VmRSS");
    if (f.rss_end_kib == 0) f.rss_end_kib = rss_now;
    f.rss_steady_start_kib = rss_steady;

    // Fetched before terminate, whose own request to the server then cannot be among those
    // counted.
    auto journal = sim_->Journal();
    std::set<int64_t> conns;
    for (const auto& e : journal) {
      // Connections are counted as distinct ids; entries without an id together count as one.
      conns.insert(e.value("connId", int64_t{-1}));
      if (e.value("path", std::string()).ends_with("/log")) f.log_requests++;
    }
    f.tcp_connections = static_cast<int64_t>(conns.size());

    terminate(tool, child->pid);
    auto r = finish(support::Ok());
    int64_t expected = 0;
    for (auto w : written) expected += w;
    // Depends on finish having run, because summarize fills in these counts. Success means that
    // nothing was lost or repeated and that the total equals what the generators report as
    // written.
    if (f.lost == 0 && f.duplicated == 0 && f.lines == expected) f.ok = true;
    else if (f.failure.empty())
      f.failure = fmt::format("{} of {} lines delivered", f.lines, expected);
    return r;
  }

  // Gives the tool its cue to end and returns without waiting; the reap in finish does the
  // waiting. When the status update for logs-collector fails, the tool gets SIGTERM like the
  // others.
  void terminate(const std::string& tool, pid_t pid) {
    if (tool == "logs-collector") {
      // The run's normal end: the extension reports "processed".
      auto r = sim_->Api(
          "PATCH",
          fmt::format(
              "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/{}/extensions/{}/status", s_.ns,
              s_.extension),
          json{{"status", {{"state", 4}}}}.dump(), "application/merge-patch+json");
      if (r) {
        // Back to processing for the next run, once this one has seen the end.
        pending_reset_ = true;
        return;
      }
    }
    ::kill(pid, SIGTERM);
  }

  void summarize(Reader& rd, Clock::time_point start, Figures& f) {
    // Done here because finish has reaped the tool by now. Setting the state back any earlier
    // could hide the end from a tool that had not seen it yet.
    if (pending_reset_) {
      pending_reset_ = false;
      (void)sim_->Api(
          "PATCH",
          fmt::format(
              "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/{}/extensions/{}/status", s_.ns,
              s_.extension),
          json{{"status", {{"state", 3}}}}.dump(), "application/merge-patch+json");
    }
    if (rd.first_record) f.first_record_ms = seconds(*rd.first_record - start) * 1000;
    if (rd.first_marker) f.first_container_line_ms = seconds(*rd.first_marker - start) * 1000;
    if (rd.streams_open) f.open_streams_s = seconds(*rd.streams_open - start);
    // Steady state: every stream has delivered its first generated line and none has delivered
    // its last, so no stream's start-up or end is in the figure.
    if (rd.steady_start && rd.last_line) {
      Clock::time_point steady_end = *rd.last_line;
      // The window closes when the first stream falls silent: with last arrivals at 10.0 s and 9.4
      // s it ends at 9.4 s. Each last_arrival is a real time here, as steady_start is set only
      // after every stream has delivered a line.
      for (const auto& s : rd.states_) steady_end = std::min(steady_end, s.last_arrival);
      uint64_t by_end = rd.ReceivedBy(steady_end);
      // Guards the division, and also the unsigned subtraction, which would wrap if the coarse
      // timeline gave fewer lines than the base. With a base of 200 and 50,200 lines by the end of
      // a 5 s window, the rate is 10,000 lines a second.
      if (steady_end > *rd.steady_start && by_end > rd.steady_base_) {
        f.lines_per_s = static_cast<double>(by_end - rd.steady_base_) /
                        seconds(steady_end - *rd.steady_start);
        f.steady_s = seconds(steady_end - *rd.steady_start);
      }
    }
    if (rd.streams_open && rd.last_line && *rd.last_line > *rd.streams_open) {
      f.total_lines_per_s = static_cast<double>(rd.generated_) /
                            seconds(*rd.last_line - *rd.streams_open);
    }
    if (rd.first_generated && rd.steady_start) {
      f.first_line_spread_s = seconds(*rd.steady_start - *rd.first_generated);
    }
    f.run_s = seconds(Clock::now() - start);
    f.lines = 0;
    // Starts from a real stream, since a start of 0 would always be the minimum.
    f.min_stream_lines = rd.states_.empty() ? 0 : rd.states_.front().received;
    for (const auto& s : rd.states_) {
      f.stream_lines.push_back(s.received);
      f.min_stream_lines = std::min(f.min_stream_lines, s.received);
      f.max_stream_lines = std::max(f.max_stream_lines, s.received);
      f.lines += s.received;
      f.duplicated += s.duplicated;
      // Adds the missing tail to the gaps found while reading: with 100 lines written and next_seq
      // 98, the last one seen was 97 and three more are lost. A target of -1, when the run failed
      // before the counts were known, adds nothing.
      f.lost += s.lost + (s.target > s.next_seq - 1 ? s.target - (s.next_seq - 1) : 0);
      if (!s.marker_seen) f.lost++;
    }
    f.malformed = static_cast<int64_t>(rd.malformed_);
    if (f.lines > 0) {
      f.cpu_s_per_million = f.cpu_s * 1e6 / static_cast<double>(f.lines);
      f.kube_sim_cpu_s_per_million = f.kube_sim_cpu_s * 1e6 / static_cast<double>(f.lines);
    }
    f.p50_delay_ms = rd.delays_.QuantileMs(0.50);
    f.p99_delay_ms = rd.delays_.QuantileMs(0.99);
    f.p999_delay_ms = rd.delays_.QuantileMs(0.999);
  }

  Settings s_;
  std::unique_ptr<kubesim::KubeSim> sim_;
  std::unique_ptr<ControlClient> control_;
  pid_t sim_pid_ = -1;
  // Set by terminate once the extension has been marked as ended, and cleared by summarize when it
  // sets the state back for the next run.
  bool pending_reset_ = false;
};

// The first value relative to the second, so 3 and 2 give "1.50x". A zero divisor gives a dash.
std::string ratio(double a, double b) {
  if (b == 0) return "-";
  return fmt::format("{:.2f}x", a / b);
}

void printTable(const std::vector<Figures>& all) {
  // value makes the text of a cell; number is what the ratio column compares. Rows that show two
  // or three figures must choose: the smallest stream, the memory at the end, or lost plus
  // duplicated lines.
  struct Row {
    std::string name;
    std::function<std::string(const Figures&)> value;
    std::function<double(const Figures&)> number;
  };
  auto fixed = [](double v, int digits) { return fmt::format("{:.{}f}", v, digits); };
  std::vector<Row> rows = {
      {"lines/s (steady)", [&](const Figures& f) { return fixed(f.lines_per_s, 0); },
       [](const Figures& f) { return f.lines_per_s; }},
      {"steady window (s)", [&](const Figures& f) { return fixed(f.steady_s, 2); },
       [](const Figures& f) { return f.steady_s; }},
      {"generators started in (s)",
       [&](const Figures& f) { return fixed(f.generators_start_s, 2); },
       [](const Figures& f) { return f.generators_start_s; }},
      {"first-line spread (s)", [&](const Figures& f) { return fixed(f.first_line_spread_s, 2); },
       [](const Figures& f) { return f.first_line_spread_s; }},
      {"lines per stream min / max",
       [&](const Figures& f) {
         return fmt::format("{} / {}", f.min_stream_lines, f.max_stream_lines);
       },
       [](const Figures& f) { return static_cast<double>(f.min_stream_lines); }},
      {"lines/s (all generated)", [&](const Figures& f) { return fixed(f.total_lines_per_s, 0); },
       [](const Figures& f) { return f.total_lines_per_s; }},
      {"open all streams (s)", [&](const Figures& f) { return fixed(f.open_streams_s, 3); },
       [](const Figures& f) { return f.open_streams_s; }},
      {"first output (ms)", [&](const Figures& f) { return fixed(f.first_record_ms, 1); },
       [](const Figures& f) { return f.first_record_ms; }},
      {"first container line (ms)",
       [&](const Figures& f) { return fixed(f.first_container_line_ms, 1); },
       [](const Figures& f) { return f.first_container_line_ms; }},
      {"CPU s", [&](const Figures& f) { return fixed(f.cpu_s, 2); },
       [](const Figures& f) { return f.cpu_s; }},
      {"CPU s / million lines", [&](const Figures& f) { return fixed(f.cpu_s_per_million, 3); },
       [](const Figures& f) { return f.cpu_s_per_million; }},
      {"kube-sim CPU s / million",
       [&](const Figures& f) { return fixed(f.kube_sim_cpu_s_per_million, 3); },
       [](const Figures& f) { return f.kube_sim_cpu_s_per_million; }},
      {"peak RSS (KiB)", [&](const Figures& f) { return fmt::format("{}", f.peak_rss_kib); },
       [](const Figures& f) { return static_cast<double>(f.peak_rss_kib); }},
      {"peak threads", [&](const Figures& f) { return fmt::format("{}", f.peak_threads); },
       [](const Figures& f) { return static_cast<double>(f.peak_threads); }},
      {"RSS steady start / end (KiB)",
       [&](const Figures& f) {
         return fmt::format("{} / {}", f.rss_steady_start_kib, f.rss_end_kib);
       },
       [](const Figures& f) { return static_cast<double>(f.rss_end_kib); }},
      {"delay p50 (ms)", [&](const Figures& f) { return fixed(f.p50_delay_ms, 2); },
       [](const Figures& f) { return f.p50_delay_ms; }},
      {"delay p99 (ms)", [&](const Figures& f) { return fixed(f.p99_delay_ms, 2); },
       [](const Figures& f) { return f.p99_delay_ms; }},
      {"delay p99.9 (ms)", [&](const Figures& f) { return fixed(f.p999_delay_ms, 2); },
       [](const Figures& f) { return f.p999_delay_ms; }},
      {"TCP connections", [&](const Figures& f) { return fmt::format("{}", f.tcp_connections); },
       [](const Figures& f) { return static_cast<double>(f.tcp_connections); }},
      {"log requests", [&](const Figures& f) { return fmt::format("{}", f.log_requests); },
       [](const Figures& f) { return static_cast<double>(f.log_requests); }},
      {"lines delivered", [&](const Figures& f) { return fmt::format("{}", f.lines); },
       [](const Figures& f) { return static_cast<double>(f.lines); }},
      {"lost / duplicated / malformed",
       [&](const Figures& f) {
         return fmt::format("{} / {} / {}", f.lost, f.duplicated, f.malformed);
       },
       [](const Figures& f) { return static_cast<double>(f.lost + f.duplicated); }},
  };
  std::string header = fmt::format("{:<30}", "");
  for (const auto& f : all) header += fmt::format(" {:>18}", f.tool);
  // A ratio needs exactly two tools and puts the first one over the second, in the order of
  // --tools. The widths here must match those of the rows below.
  if (all.size() == 2) header += fmt::format(" {:>10}", "ratio");
  std::printf("%s\n", header.c_str());
  for (const auto& row : rows) {
    std::string line = fmt::format("{:<30}", row.name);
    for (const auto& f : all) line += fmt::format(" {:>18}", row.value(f));
    if (all.size() == 2)
      line += fmt::format(" {:>10}", ratio(row.number(all[0]), row.number(all[1])));
    std::printf("%s\n", line.c_str());
  }
  for (const auto& f : all) {
    if (!f.ok) std::printf("%s: FAILED: %s\n", f.tool.c_str(), f.failure.c_str());
  }
}

std::string defaultBinary() {
#ifdef LOGS_COLLECTOR_BINARY
  return LOGS_COLLECTOR_BINARY;
#else
  return "logs-collector";
#endif
}

}  // namespace

// Reads the options, runs each tool in turn on one Bench, and prints the table followed by the
// same figures as one line of JSON. The exit code is 2 for wrong usage, 1 when the setup or any
// tool's run failed, and 0 otherwise.
int main(int argc, char** argv) {
  Settings s;
  support::FlagSet flags("process_bench");
  flags.Int64Var(&s.pods, "pods", 100, "pods to follow");
  flags.Int64Var(&s.containers, "containers", 2, "containers per pod");
  flags.Int64Var(&s.line_size, "line-size", 100, "bytes per generated line, line feed included");
  flags.Int64Var(&s.rate, "rate", 0,
                 "lines per second per container; 0 = as fast as they are read");
  flags.DurationVar(&s.seconds, "seconds", std::chrono::nanoseconds(0),
                    "how long the generators write (with --rate 0, or instead of --count)");
  flags.Int64Var(&s.count, "count", 0, "lines per container (takes precedence over --seconds)");
  flags.StringVar(&s.tools, "tools", "logs-collector,kubectl",
                  "tools to run, in order: logs-collector, kubectl, raw-follow");
  flags.Int64Var(&s.history_kib, "history-kib", 1024, "kube-sim's log history per container (KiB)");
  flags.Int64Var(&s.max_streams, "max-streams", 100, "kube-sim's HTTP/2 streams per connection");
  flags.StringVar(&s.binary, "binary", defaultBinary(), "the logs-collector binary");
  flags.StringVar(&s.raw_args, "raw-args", "",
                  "more arguments for raw-follow, separated by spaces (e.g. \"--gather\")");
  std::string http1 = "false";
  flags.StringVar(&http1, "http1", "false", "kube-sim refuses HTTP/2 (true or false)");
  flags.StringVar(&s.stream_lines_path, "stream-lines", "",
                  "a file to write each tool's lines per stream to (pod p<i/containers>, "
                  "container c<i%containers>)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto r = flags.Parse(args); !r) return 2;
  // Only the exact word "true" switches HTTP/2 off; any other text leaves it on.
  s.http1 = http1 == "true";
  // Without either limit the generators would be unbounded and would be stopped again after zero
  // seconds.
  if (s.count <= 0 && s.seconds.count() <= 0) {
    std::fprintf(stderr, "process_bench: give --count or --seconds\n");
    return 2;
  }
  // podName and containerName divide by the number of containers, and the streams are sized by the
  // product of both.
  if (s.pods <= 0 || s.containers <= 0) {
    std::fprintf(stderr, "process_bench: --pods and --containers must be positive\n");
    return 2;
  }

  std::vector<std::string> tools;
  std::string_view rest = s.tools;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string t(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // A missing kubectl is skipped with a notice and the other tools still run, while a misspelt
    // name stops the program before anything is started.
    if (t == "kubectl" && !findOnPath("kubectl")) {
      std::fprintf(stderr, "process_bench: kubectl is not on PATH; skipping it\n");
      continue;
    }
    if (t != "logs-collector" && t != "kubectl" && t != "raw-follow") {
      std::fprintf(stderr, "process_bench: unknown tool %s\n", t.c_str());
      return 2;
    }
    tools.push_back(t);
  }

  ::signal(SIGPIPE, SIG_IGN);
  Bench bench(s);
  if (auto r = bench.Setup(); !r) {
    std::fprintf(stderr, "process_bench: %s\n", r.error().Message().c_str());
    return 1;
  }
  std::vector<Figures> all;
  int run = 1;
  for (const auto& t : tools) {
    std::fprintf(stderr, "process_bench: running %s\n", t.c_str());
    // Each run gets a new number, which makes its line prefix differ from those still in the log
    // history.
    all.push_back(bench.Run(t, run++));
  }
  // The strings made by fmt::format live until the end of this statement, so the pointers from
  // c_str() are valid for the whole call.
  std::printf("%lld pods x %lld containers, %lld-byte lines, rate %s, %s\n",
              static_cast<long long>(s.pods), static_cast<long long>(s.containers),
              static_cast<long long>(s.line_size),
              s.rate == 0 ? "as fast as read" : fmt::format("{}/s per container", s.rate).c_str(),
              s.count > 0 ? fmt::format("{} lines per container", s.count).c_str()
                          : fmt::format("{} s", seconds(s.seconds)).c_str());
  printTable(all);
  json out = json::object();
  // Keyed by tool name, so a tool listed twice keeps its later run here while the table shows
  // both.
  for (const auto& f : all) out[f.tool] = toJson(f);
  if (!s.stream_lines_path.empty()) {
    json per = json::object();
    for (const auto& f : all) per[f.tool] = f.stream_lines;
    std::ofstream(s.stream_lines_path) << per.dump() << "\n";
  }
  std::printf("%s\n", out.dump().c_str());
  bool ok = std::all_of(all.begin(), all.end(), [](const Figures& f) { return f.ok; });
  return ok ? 0 : 1;
}
