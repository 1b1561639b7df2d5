// Failed answers of the API server, or of whatever stands in front of it: any body under any
// code and content type becomes an error with a status, and every classification a caller makes
// reads the same through a wrap as on the error itself. The last four bytes of the input pick
// the code, content type, method and request (seeds end in four blanks, which JSON ignores).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kube/errors/errors.h"
#include "support/error.h"

namespace {

constexpr std::array<int, 24> kCodes = {400, 401, 403, 404, 405, 406, 409, 410,
                                        413, 415, 422, 429, 500, 502, 503, 504,
                                        300, 302, 418, 499, 599, 0,   600, 1000};
constexpr std::array<std::string_view, 8> kContentTypes = {"application/json",
                                                           "",
                                                           "text/plain; charset=utf-8",
                                                           "application/json;charset=utf-8",
                                                           "text/html",
                                                           "application/vnd.kubernetes.protobuf",
                                                           "application/",
                                                           " text/plain "};
constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PATCH", "PUT", "DELETE", ""};
constexpr std::array<std::string_view, 8> kUrls = {
    "https://10.0.0.1:6443/api/v1/namespaces/default/pods/web-0",
    "https://10.0.0.1:6443/api/v1/namespaces/default/pods?labelSelector=app%3Dweb&watch=true",
    "https://10.0.0.1:6443/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/x/extensions/e",
    "https://10.0.0.1:6443/api/v1/namespaces/default/pods/web-0/log?follow=true",
    "https://h/apis/apps/v1/namespaces/n/deployments/d/status",
    "https://h/",
    "https://h",
    "/api/v1/nodes/%zz"};

using Classifier = bool (*)(const support::Error&);
constexpr std::array<Classifier, 20> kClassifiers = {
    kube::IsNotFound,
    kube::IsAlreadyExists,
    kube::IsConflict,
    kube::IsInvalid,
    kube::IsGone,
    kube::IsResourceExpired,
    kube::IsNotAcceptable,
    kube::IsUnsupportedMediaType,
    kube::IsMethodNotSupported,
    kube::IsServiceUnavailable,
    kube::IsBadRequest,
    kube::IsUnauthorized,
    kube::IsForbidden,
    kube::IsTimeout,
    kube::IsServerTimeout,
    kube::IsInternalError,
    kube::IsTooManyRequests,
    kube::IsRequestEntityTooLargeError,
    kube::IsUnexpectedServerError,
    [](const support::Error& e) { return kube::SuggestsClientDelay(e).has_value(); }};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size - 4);
  const uint8_t* pick = data + size - 4;
  const int code = kCodes[pick[0] % kCodes.size()];
  const int retry_after = pick[0] >= 128 ? pick[3] : 0;

  const support::Error err = kube::FromResponse(code, kContentTypes[pick[1] % kContentTypes.size()],
                                                body, kMethods[pick[2] % kMethods.size()],
                                                kUrls[pick[3] % kUrls.size()], retry_after);
  // (The text may be empty: a failed Status without a message is taken as the server sent it.)
  FUZZ_CHECK(kube::OwnStatus(err) != nullptr, body);

  const support::Error wrapped = support::Wrap(support::Wrap(err, "get extension"), "start");
  FUZZ_CHECK(kube::FindStatus(wrapped) == kube::FindStatus(err), body);
  FUZZ_CHECK(kube::ReasonForError(wrapped) == kube::ReasonForError(err), body);
  FUZZ_CHECK(kube::SuggestsClientDelay(wrapped) == kube::SuggestsClientDelay(err), body);
  for (Classifier is : kClassifiers) FUZZ_CHECK(is(wrapped) == is(err), body);
  return 0;
}
