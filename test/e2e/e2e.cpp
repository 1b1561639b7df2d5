/*
 * Drives the end-to-end tests: it sets up a simulated cluster through HTTP control calls, starts
 * the collector binary against it and gives the tests ways to wait on its output, exit and memory.
 * A test first gets a Cluster, fills it with extensions, pods and logs, then passes RunEnv's
 * variables to Run or RawRun. Run lets a Subprocess gather the output, while RawRun owns the
 * child's pid, pidfd and stdout pipe, so reading happens only when the test, or an OutputReader
 * thread, asks. Failures in these helpers are recorded as non-fatal gtest failures, so a caller
 * that cannot go on must check the returned value itself.
 */
#include "test/e2e/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace e2e {

using namespace std::chrono_literals;

namespace {

bool ok(const support::Result<std::string>& r, std::string_view what) {
  if (!r) ADD_FAILURE() << what << ": " << r.error().Message();
  return r.has_value();
}

// The flag is matched by prefix, so an interval given by the test in any spelling that starts this
// way keeps its value. The binary goes in front last, which makes it element 0 whatever the test
// passed.
std::vector<std::string> withPollInterval(std::vector<std::string> args) {
  bool has_poll = false;
  for (const auto& a : args) has_poll |= a.starts_with("--extension-poll-interval");
  if (!has_poll) args.emplace_back("--extension-poll-interval=100ms");
  args.insert(args.begin(), CollectorBinary());
  return args;
}

}  // namespace

std::string CollectorBinary() {
  const char* dir = std::getenv("LC_BINARY_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "LC_BINARY_DIR is not set";
    return "logs-collector";
  }
  return std::string(dir) + "/cmd/logs-collector/logs-collector";
}

std::vector<json> Records(std::string_view out) {
  std::vector<json> all;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a line feed still counts. For "{}\n{}" the second search finds nothing,
    // end becomes 5, start becomes 6 and the loop stops.
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    // With exceptions turned off, bad input gives a discarded value, so one broken line is
    // reported and the lines after it are still parsed. An empty line is reported too.
    auto r = json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
      ADD_FAILURE() << "not a JSON record: " << line.substr(0, 500);
    } else {
      all.push_back(std::move(r));
    }
    start = end + 1;
  }
  return all;
}

std::vector<json> WithMessage(const std::vector<json>& all, std::string_view msg) {
  std::vector<json> found;
  for (const auto& r : all) {
    // A record without "msg" is compared as an empty string, so it is skipped unless the test
    // looks for an empty message.
    if (r.value("msg", "") == msg) found.push_back(r);
  }
  return found;
}

std::vector<json> WithPrefix(const std::vector<json>& all, std::string_view prefix) {
  std::vector<json> found;
  for (const auto& r : all) {
    if (r.value("msg", "").starts_with(prefix)) found.push_back(r);
  }
  return found;
}

std::vector<std::string> ContainerLines(const std::vector<json>& all, std::string_view pod,
                                        std::string_view container) {
  std::vector<std::string> lines;
  for (const auto& r : all) {
    if (r.value("pod", "") == pod && r.value("container", "") == container) {
      lines.push_back(r.value("msg", ""));
    }
  }
  return lines;
}

std::unique_ptr<Cluster> Cluster::Start(kubesim::Options options) {
  auto sim = kubesim::KubeSim::Start(std::move(options));
  if (!sim) {
    ADD_FAILURE() << "start kube-sim: " << sim.error().Message();
    return nullptr;
  }
  std::unique_ptr<Cluster> c(new Cluster());
  c->sim_ = std::move(*sim);
  // The kind has to be served before Extension() can create objects of it. On failure the
  // unique_ptr releases the simulator along with the cluster.
  if (!ok(c->sim_->Control("POST", "/__sim/apply", kubesim::ExtensionCrd()), "apply CRD")) {
    return nullptr;
  }
  return c;
}

bool Cluster::Extension(const std::string& name, const json& annotations, int state) {
  json ext = {{"apiVersion", "clusters.zelto.tessaly.com/v1alpha1"},
              {"kind", "Extension"},
              {"metadata", {{"name", name}, {"namespace", kNs}, {"annotations", annotations}}},
              {"spec", {{"name", name}, {"version", "2.0.0"}}},
              {"status", {{"state", state}, {"version", "1.9.0"}, {"previousVersion", "1.8.1"}}}};
  return ok(sim_->Control("POST", "/__sim/apply", ext.dump()), "apply Extension");
}

bool Cluster::SetState(const std::string& name, int state) {
  // A merge patch changes only the keys it names, so the version fields that Extension() put in
  // the status survive a state change.
  return ok(sim_->Api("PATCH",
                      std::string("/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/") + kNs +
                          "/extensions/" + name + "/status",
                      json{{"status", {{"state", state}}}}.dump(), "application/merge-patch+json"),
            "set extension state");
}

bool Cluster::Pod(const std::string& name, const std::string& app,
                  const std::vector<std::string>& containers, const json& more_labels) {
  json cs = json::array();
  for (const auto& c : containers) cs.push_back({{"name", c}});
  json labels = {{"app", app}};
  // The extra labels are merged last, so an "app" key among them replaces the one derived from the
  // argument.
  labels.update(more_labels);
  json p = {{"namespace", kNs}, {"name", name}, {"labels", labels}, {"containers", cs}};
  return ok(sim_->Control("POST", "/__sim/pods", p.dump()), "create pod " + name);
}

bool Cluster::DeletePod(const std::string& name) {
  return ok(sim_->Control("DELETE", std::string("/__sim/pods/") + kNs + "/" + name),
            "delete pod " + name);
}

bool Cluster::RestartContainer(const std::string& pod, const std::string& container) {
  return ok(sim_->Control("POST",
                          std::string("/__sim/pods/") + kNs + "/" + pod + "/containers/" +
                              container + "/restart",
                          "{}"),
            "restart " + pod + "/" + container);
}

bool Cluster::Log(const std::string& pod, const std::string& container, std::string_view bytes) {
  return ok(
      sim_->Control("POST", std::string("/__sim/logs/") + kNs + "/" + pod + "/" + container, bytes),
      "write log of " + pod + "/" + container);
}

std::string Cluster::Fault(const json& rule) {
  auto r = sim_->Control("POST", "/__sim/faults", rule.dump());
  if (!ok(r, "add fault")) return "";
  // An empty id means either that the call failed, which is already recorded, or that the answer
  // held no id.
  return json::parse(*r).value("id", "");
}

bool Cluster::ClearFaults() { return ok(sim_->Control("DELETE", "/__sim/faults"), "clear faults"); }

std::string Cluster::Generator(const json& spec) {
  auto r = sim_->Control("POST", "/__sim/generators", spec.dump());
  if (!ok(r, "start generator")) return "";
  return json::parse(*r).value("id", "");
}

json Cluster::GeneratorState(const std::string& id) {
  auto r = sim_->Control("GET", "/__sim/generators/" + id);
  if (!ok(r, "generator state")) return nullptr;
  // An unreadable answer comes back as a discarded value, not as null. Checking is_object()
  // rejects both.
  return json::parse(*r, nullptr, false);
}

// Asks again every 20 ms. A failed control call is not reported but counts as "not yet", so only
// the deadline makes the wait fail.
bool Cluster::WaitLogStreams(int n) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), 60s);
  while (!ctx.IsDone()) {
    auto r = sim_->Control("GET", "/__sim/streams");
    if (r && json::parse(*r, nullptr, false).value("logs", 0) >= n) return true;
    ctx.WaitFor(20ms);
  }
  ADD_FAILURE() << "fewer than " << n << " log streams open";
  return false;
}

// Only the path is compared. The query sits under its own key in each entry, so callers filter on
// it themselves.
std::vector<json> Cluster::Requests(std::string_view path_suffix) {
  std::vector<json> found;
  for (const auto& e : sim_->Journal()) {
    if (e.value("path", "").ends_with(path_suffix)) found.push_back(e);
  }
  return found;
}

std::vector<std::string> RunEnv(Cluster& cluster, const std::string& kubeconfig) {
  return {"KUBECONFIG=" + (kubeconfig.empty() ? cluster.Sim().KubeconfigPath() : kubeconfig),
          std::string("POD_NAMESPACE=") + kNs};
}

std::unique_ptr<Run> Run::Start(const std::vector<std::string>& args,
                                const std::vector<std::string>& env,
                                const std::vector<std::string>& launcher) {
  // The order is launcher, binary, test arguments, then the added interval, so a launcher receives
  // the whole collector command as its trailing arguments.
  std::vector<std::string> argv = launcher;
  for (auto& a : withPollInterval(args)) argv.push_back(std::move(a));
  auto p = testing_support::Subprocess::Start({.argv = std::move(argv), .set_env = env});
  if (!p) {
    ADD_FAILURE() << "start logs-collector: " << p.error().Message();
    return nullptr;
  }
  std::unique_ptr<Run> run(new Run());
  run->proc_ = std::move(*p);
  return run;
}

// Waits for a text the program is not expected to print. The wait therefore lasts until the time
// is up or the output ends, and its useful effect is the output gathered meanwhile, so the result
// is dropped.
void Run::ReadFor(std::chrono::milliseconds d) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), d);
  (void)proc_->WaitForStdout(ctx, "\x01 never written \x01");
}

bool Run::WaitOut(std::string_view text, std::chrono::seconds deadline) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), deadline);
  auto r = proc_->WaitForStdout(ctx, text);
  if (!r) {
    ADD_FAILURE() << "waiting for " << text << ": " << r.error().Message() << "\nstdout (end):\n"
                  << Out().substr(Out().size() > 4000 ? Out().size() - 4000 : 0) << "\nstderr:\n"
                  << Err();
  }
  return r.has_value();
}

int Run::Wait(std::chrono::seconds deadline) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), deadline);
  auto status = proc_->Wait(ctx);
  if (!status) {
    ADD_FAILURE() << "the program did not end: " << status.error().Message() << "\nstderr:\n"
                  << Err();
    return -1;
  }
  return *status;
}

bool Run::Signal(int sig) { return proc_->Signal(sig).has_value(); }

std::unique_ptr<RawRun> RawRun::Start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env,
                                      const std::string& stderr_path) {
  // Standard error goes to a file so that it needs no reader. Only the stdout pipe can then fill
  // up and block the program, which is what the slow-output tests rely on.
  auto child = support::StartProcess(
      {.argv = withPollInterval(args),
       .set_env = env,
       .in = support::Stdio::Null(),
       .out = support::Stdio::Pipe(),
       .err = support::Stdio::File(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0600)});
  if (!child) {
    ADD_FAILURE() << "start logs-collector: " << child.error().Message();
    return nullptr;
  }
  std::unique_ptr<RawRun> run(new RawRun());
  run->pid_ = child->pid;
  run->out_fd_ = std::move(child->out);
  // The child has not been reaped yet, so its pid cannot have been reused even if it has already
  // exited.
  auto pidfd = support::OpenPidfd(run->pid_);
  if (pidfd) {
    run->pidfd_ = std::move(*pidfd);
  } else {
    ADD_FAILURE() << pidfd.error().Message();
  }
  return run;
}

RawRun::~RawRun() {
  // Once the child is reaped its pid may belong to another process, so it is signalled only before
  // that. The waitpid loop then collects it, retrying when a signal interrupts, so that no zombie
  // stays behind.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string RawRun::Read(const support::Context& ctx, size_t max) {
  if (!out_fd_) return "";
  // The poll below has no timeout, so the context's end can interrupt it only through this
  // descriptor.
  testing_support::ContextWakeFd waker(ctx);
  while (!ctx.IsDone()) {
    pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {out_fd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Zero means that only the waker fired, and the loop condition then checks the context. Any
    // other event leads to a read, including a bare hang-up, which is how the end of the output is
    // noticed.
    if (fds[1].revents == 0) continue;
    std::string buf(max, '\0');
    ssize_t n = ::read(out_fd_.Get(), buf.data(), max);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like the end of the output.
    if (n <= 0) return "";
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  return "";
}

void RawRun::CloseStdout() { out_fd_.Reset(); }

// The status is kept once the child is reaped, so a later call returns the same answer without
// waiting.
std::optional<int> RawRun::Wait(const support::Context& ctx) {
  testing_support::ContextWakeFd waker(ctx);
  while (!reaped_) {
    if (ctx.IsDone()) return std::nullopt;
    pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {pidfd_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    int status;
    // WNOHANG keeps this from blocking, and the child counts as reaped only when waitpid returns
    // its pid. Setting reaped_ also stops the destructor from signalling that pid.
    if (fds[1].revents != 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // Follows the shell convention: a program killed by SIGTERM, signal 15, gives 143.
  return 128 + WTERMSIG(status_);
}

// Shared by the reading thread and the waiting test. The mutex guards both text and ended, and
// each change to them is followed by a notify.
struct OutputReader::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool ended = false;
};

// The thread holds the run by reference, so the RawRun must outlive this reader. While it is
// active the test should not call Read itself, since each byte of the pipe goes to just one of
// them.
OutputReader::OutputReader(RawRun& run) : state_(std::make_shared<State>()) {
  task_ = std::jthread([&run, state = state_](const std::stop_token& stop) {
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    // Turns the thread's stop request into a cancelled context, which is what wakes a Read blocked
    // on a silent program.
    std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
    while (true) {
      // Read happens before the lock is taken, so waiters can inspect the text while the pipe is
      // idle.
      std::string got = run.Read(ctx, 1 << 20);
      std::lock_guard lock(state->mu);
      // Empty means the output ended or the reader was stopped, and both set ended so that no
      // waiter sleeps on.
      if (got.empty()) {
        state->ended = true;
        state->cv.notify_all();
        return;
      }
      state->text += got;
      state->cv.notify_all();
    }
  });
}

OutputReader::~OutputReader() {
  // Without the stop request, the join would last until the program closed its output.
  task_.request_stop();
  task_.join();
}

bool OutputReader::WaitFor(std::string_view text, std::chrono::seconds deadline) {
  std::unique_lock lock(state_->mu);
  size_t from = 0;
  bool found = state_->cv.wait_for(lock, deadline, [&] {
    if (state_->text.find(text, from) != std::string::npos) return true;
    // Skips what was already searched but keeps a tail as long as the wanted text, so a match
    // split across two reads is found. With 100 bytes held and a text of 3, the next search starts
    // at 97.
    from = state_->text.size() > text.size() ? state_->text.size() - text.size() : 0;
    return state_->ended;
  });
  // The wait also succeeds when the output ends, so the text is looked for again. The lock is
  // still held, so nothing has changed since the predicate ran.
  if (found && state_->text.find(text, from) != std::string::npos) return true;
  ADD_FAILURE() << "standard output " << (state_->ended ? "ended" : "went on") << " without "
                << text;
  return false;
}

bool OutputReader::WaitEnd(std::chrono::seconds deadline) {
  std::unique_lock lock(state_->mu);
  if (state_->cv.wait_for(lock, deadline, [&] { return state_->ended; })) return true;
  ADD_FAILURE() << "standard output did not end";
  return false;
}

std::string OutputReader::Text() {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

std::optional<Memory> MemoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Memory m;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    // A line such as "VmRSS:   1234 kB" gives the name with its colon and 1234. Lines whose second
    // field is not a number leave kib at 0 and match neither name.
    fields >> name >> kib;
    if (name == "VmRSS:") {
      m.rss_kib = kib;
      found = true;
    } else if (name == "VmHWM:") {
      m.peak_kib = kib;
    }
  }
  // An exited but unreaped process still has a status file, though without memory lines, so it too
  // is reported as gone.
  if (!found) return std::nullopt;
  return m;
}

// A file that cannot be opened gives an empty string, with no failure recorded.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace e2e
