// Shared fixture of the end-to-end tests: kube-sim holding the Extension kind, an extension, its
// pods and their logs, and the built logs-collector run against it, either with its output
// captured (testing_support::Subprocess) or with a standard output the test reads at its own
// pace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/context.h"
#include "support/error.h"
#include "support/process.h"
#include "test/kube-sim/kube_sim.h"
#include "test/process/subprocess.h"

namespace e2e {

using nlohmann::json;

inline constexpr const char* kNs = "team-a";

// The path of the program CMake built.
std::string CollectorBinary();

// The records of a JSON standard output, one object a line. A line that is not a JSON object is a
// test failure (and is left out).
std::vector<json> Records(std::string_view out);
std::vector<json> WithMessage(const std::vector<json>& all, std::string_view msg);
// Records whose message starts with `prefix`.
std::vector<json> WithPrefix(const std::vector<json>& all, std::string_view prefix);
// The messages of one container's line records, in output order.
std::vector<std::string> ContainerLines(const std::vector<json>& all, std::string_view pod,
                                        std::string_view container);

// kube-sim with the Extension kind served, plus the calls the tests make on it. Every call that
// fails records a test failure and answers false (or an empty value).
class Cluster {
 public:
  static std::unique_ptr<Cluster> Start(kubesim::Options options = {});

  kubesim::KubeSim& Sim() { return *sim_; }

  // An Extension in kNs with the given annotations and status state.
  bool Extension(const std::string& name, const json& annotations, int state);
  bool SetState(const std::string& name, int state);
  // A running pod labelled app=<app> with running containers of these names.
  bool Pod(const std::string& name, const std::string& app,
           const std::vector<std::string>& containers, const json& more_labels = json::object());
  bool DeletePod(const std::string& name);
  bool RestartContainer(const std::string& pod, const std::string& container);
  bool Log(const std::string& pod, const std::string& container, std::string_view bytes);
  // Adds a fault rule; answers its id.
  std::string Fault(const json& rule);
  bool ClearFaults();
  // Starts a generator; answers its id.
  std::string Generator(const json& spec);
  // A generator's progress ({"written", "done", ...}); null when the call fails.
  json GeneratorState(const std::string& id);
  // Waits until kube-sim serves at least `n` open log streams (a deadline only guards a hang).
  bool WaitLogStreams(int n);
  // The journal entries whose path matches `path_suffix` at its end.
  std::vector<json> Requests(std::string_view path_suffix);

 private:
  std::unique_ptr<kubesim::KubeSim> sim_;
};

// The environment a run needs: the cluster's kubeconfig and the namespace.
std::vector<std::string> RunEnv(Cluster& cluster, const std::string& kubeconfig = {});

// The program with its output captured.
class Run {
 public:
  // argv after the program's path; a 100 ms poll interval is added unless one is given.
  // `launcher`, when given, comes before the program's path: a command that ends by running its
  // arguments (a shell that first moves itself into a cgroup, say).
  static std::unique_ptr<Run> Start(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env,
                                    const std::vector<std::string>& launcher = {});

  // Waits until standard output holds `text`; false (and a failure) after `deadline`, which only
  // guards against a hang.
  bool WaitOut(std::string_view text, std::chrono::seconds deadline = std::chrono::seconds(60));
  // Reads standard output for `d`, for a test that looks at Out() in a loop of its own (Out()
  // holds only what the waits so far have read).
  void ReadFor(std::chrono::milliseconds d);
  // Waits for the end; the exit status, or -1 (and a failure) after `deadline`.
  int Wait(std::chrono::seconds deadline = std::chrono::seconds(60));
  bool Signal(int sig);
  pid_t Pid() const { return proc_->Pid(); }
  const std::string& Out() const { return proc_->Stdout(); }
  const std::string& Err() const { return proc_->Stderr(); }
  std::vector<json> Records() const { return e2e::Records(proc_->Stdout()); }

 private:
  std::unique_ptr<testing_support::Subprocess> proc_;
};

// The program with a standard output the test reads itself (or closes), and standard error in a
// file.
class RawRun {
 public:
  static std::unique_ptr<RawRun> Start(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env,
                                       const std::string& stderr_path);
  RawRun(const RawRun&) = delete;
  RawRun& operator=(const RawRun&) = delete;
  ~RawRun();

  // Reads what standard output holds now, up to `max` bytes, waiting for at least one byte or
  // its end; an empty answer means the end (or the context's end).
  std::string Read(const support::Context& ctx, size_t max);
  // Closes the reading end: the program's next write finds no reader.
  void CloseStdout();
  // Waits for the end: exit status or 128 + signal; nullopt when the context ends first.
  std::optional<int> Wait(const support::Context& ctx);
  pid_t Pid() const { return pid_; }

 private:
  RawRun() = default;
  pid_t pid_ = -1;
  support::UniqueFd pidfd_;
  support::UniqueFd out_fd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads a RawRun's standard output to its end on a task of its own, so the program is never held
// back by the test, and lets the test wait for texts in it.
class OutputReader {
 public:
  explicit OutputReader(RawRun& run);
  // Stops reading (at the output's end at the latest) and joins the task.
  ~OutputReader();
  // Waits until the output holds `text`; false (and a failure) when the output ends without it
  // or after `deadline`.
  bool WaitFor(std::string_view text, std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits until the output has ended.
  bool WaitEnd(std::chrono::seconds deadline = std::chrono::seconds(60));
  std::string Text();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::jthread task_;
};

// Resident and peak resident memory of a process in KiB, from /proc; nullopt once it is gone.
struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};
std::optional<Memory> MemoryOf(pid_t pid);

std::string ReadFile(const std::string& path);

}  // namespace e2e
