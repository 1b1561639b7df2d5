// Typed access to the core/v1 pods of one namespace (list, watch and container log streams) and
// the typed client set that hands it out. It stands on the REST client and the core records.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kube/core/pod.h"
#include "kube/core/pod_log_options.h"
#include "kube/meta/types.h"
#include "kube/rest/rest_client.h"
#include "kube/rest/watch.h"
#include "support/context.h"
#include "support/error.h"

namespace kube {

// One watch event on pods. `type` is the API's event type ("ADDED", "MODIFIED", "DELETED",
// "BOOKMARK", "ERROR"); `pod` is set for every type but "ERROR", whose object is the `status`.
// `kind` is the object's kind as sent (empty when it names none); an object of another kind than
// "Pod" in a pod event is left undecoded, for the caller to refuse.
struct PodEventRaw {
  std::string type;
  std::string kind;
  Pod pod;
  Status status;

  bool IsPod() const { return type != "ERROR" && (kind.empty() || kind == "Pod"); }
};

class PodWatcher {
 public:
  explicit PodWatcher(std::unique_ptr<Watcher> watcher) : watcher_(std::move(watcher)) {}
  // The next event; nullopt once the stream has ended (the server closed it, or Stop()).
  // Fails with the context's error, a transport failure, or an event that does not decode.
  support::Result<std::optional<PodEventRaw>> Next(const support::Context& ctx);
  void Stop() { watcher_->Stop(); }

 private:
  std::unique_ptr<Watcher> watcher_;
};

class PodClient {
 public:
  PodClient(std::shared_ptr<RestClient> rest, std::string ns);

  // GET /api/v1/namespaces/{ns}/pods with the options' query.
  support::Result<PodList> List(const support::Context& ctx, const ListOptions& opts);
  // The same request as a watch; it lives until `ctx` ends or the watcher is stopped.
  support::Result<std::unique_ptr<PodWatcher>> Watch(const support::Context& ctx, ListOptions opts);
  // GET /api/v1/namespaces/{ns}/pods/{pod}/log; the stream lives until `ctx` ends, it is closed,
  // or the server ends it (with follow: when the container terminates). `slow_reader` says how
  // the stream is held back when its reader falls behind (see Request::SlowReader: kWaitForReader
  // bounds memory but is only for a reader that reads on whatever else the client does).
  support::Result<std::unique_ptr<ResponseStream>> GetLogs(
      const support::Context& ctx, const std::string& pod, const PodLogOptions& opts,
      Request::SlowReader slow_reader = Request::SlowReader::kPause);

  const std::string& Namespace() const { return ns_; }

 private:
  std::string collectionPath() const;

  std::shared_ptr<RestClient> rest_;
  std::string ns_;
};

// The typed client set; only core/v1 pods are offered.
class Clientset {
 public:
  static support::Result<std::shared_ptr<Clientset>> New(const RestConfig& config);
  explicit Clientset(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}
  PodClient Pods(std::string ns) { return PodClient(rest_, std::move(ns)); }
  std::shared_ptr<RestClient> Rest() { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

}  // namespace kube
