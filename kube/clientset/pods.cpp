/*
 * Turns pod calls into REST requests and the JSON answers into typed records. List, Watch and
 * GetLogs each build a Request on the same collection path and hand it to the shared REST client.
 * An opened watch is then read one event at a time through PodWatcher::Next, which picks the
 * record to decode by the event's type.
 */
#include "kube/clientset/pods.h"

#include <fmt/format.h>

#include "kube/codec/codec.h"
#include "kube/rest/url.h"

namespace kube {

support::Result<std::optional<PodEventRaw>> PodWatcher::Next(const support::Context& ctx) {
  auto event = watcher_->Next(ctx);
  if (!event) return event.error();
  // An empty optional inside a good result is the end of the stream, so a caller has to test the
  // result first and the optional second.
  if (!*event) return std::optional<PodEventRaw>();
  PodEventRaw out;
  out.type = (*event)->Type;
  const std::string& raw = (*event)->Object.Raw;
  support::Result<void> decoded;
  if (out.type == "ERROR") {
    decoded = DecodeInto(raw, out.status);
  } else if (out.type == "ADDED" || out.type == "MODIFIED" || out.type == "DELETED" ||
             out.type == "BOOKMARK") {
    decoded = DecodeInto(raw, out.pod);
    // The kind is checked here only when the pod does not decode. An object of another kind whose
    // fields happen to fit a pod takes this branch too, and is told apart by the kind copied from
    // it.
    if (decoded) {
      out.kind = out.pod.TypeMeta.Kind;
    } else if (TypeMeta meta; DecodeInto(raw, meta) && !meta.Kind.empty() && meta.Kind != "Pod") {
      // Another kind of object, which a pod's fields need not fit: not a broken event.
      out.kind = meta.Kind;
      // The failed decode may have filled some fields, so the pod is emptied again. Setting
      // `decoded` to success keeps the check below from stopping the watch.
      out.pod = Pod{};
      decoded = support::Ok();
    }
  } else {
    watcher_->Stop();
    return support::Errorf("got invalid watch event type: {}", out.type);
  }
  if (!decoded) {
    watcher_->Stop();
    return support::Wrap(decoded.error(), "unable to decode an event from the watch stream");
  }
  return std::optional<PodEventRaw>(std::move(out));
}

PodClient::PodClient(std::shared_ptr<RestClient> rest, std::string ns)
    : rest_(std::move(rest)), ns_(std::move(ns)) {}

std::string PodClient::collectionPath() const { return ResourcePath("", "v1", ns_, "pods"); }

support::Result<PodList> PodClient::List(const support::Context& ctx, const ListOptions& opts) {
  Request req;
  req.path = collectionPath();
  req.query = opts.ToQuery();
  auto resp = rest_->Do(ctx, req);
  if (!resp) return resp.error();
  auto list = Decode<PodList>(resp->body);
  if (!list) return support::Wrap(list.error(), "decode PodList");
  return list;
}

support::Result<std::unique_ptr<PodWatcher>> PodClient::Watch(const support::Context& ctx,
                                                              ListOptions opts) {
  // `opts` is this call's own copy, so the caller's options keep their value. Set after ToQuery,
  // the flag would miss the query.
  opts.Watch = true;
  Request req;
  req.path = collectionPath();
  req.query = opts.ToQuery();
  // The qualifier is needed: inside this class a plain Watch names the member function, which
  // hides the free one.
  auto watcher = kube::Watch(*rest_, ctx, std::move(req));
  if (!watcher) return watcher.error();
  return std::make_unique<PodWatcher>(std::move(*watcher));
}

support::Result<std::unique_ptr<ResponseStream>> PodClient::GetLogs(
    const support::Context& ctx, const std::string& pod, const PodLogOptions& opts,
    Request::SlowReader slow_reader) {
  Request req;
  req.path = fmt::format("{}/{}/log", collectionPath(), EscapePathSegment(pod));
  req.query = opts.ToQuery();
  // The answer is plain text; errors still come as a JSON Status.
  req.accept = "application/json, */*";
  // A follow stream lasts as long as the container runs; holding it to the request rate would
  // only delay its opening.
  req.throttle = !opts.Follow;
  req.slow_reader = slow_reader;
  return rest_->Stream(ctx, req);
}

support::Result<std::shared_ptr<Clientset>> Clientset::New(const RestConfig& config) {
  auto rest = RestClient::New(config);
  if (!rest) return rest.error();
  return std::make_shared<Clientset>(std::move(*rest));
}

}  // namespace kube
