/*
 * Builds Kubernetes API errors and answers questions about them, each error being a support::Error
 * that carries a Status as its detail. The New builders fill in a failure Status and finish in
 * NewStatusError, which copies the status message into the error's own text. FromResponse turns an
 * HTTP answer into such an error, either from the failure Status in a JSON body or, failing that,
 * through NewGenericServerResponse from the code, method, URL and body text. The Is predicates and
 * SuggestsClientDelay find the nearest Status through FindStatus and judge by its reason, code or
 * details. Nothing here keeps state between calls.
 */
#include "kube/errors/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/codec/codec.h"
#include "support/quote.h"

namespace kube {

namespace {

// The most of a body without a Status that goes into a message.
constexpr size_t kMaxUnstructuredResponseTextBytes = 2048;

// Reasons Kubernetes defines; for any other reason (the empty one included) the HTTP code
// classifies the error.
constexpr std::array<std::string_view, 19> kKnownReasons = {StatusReasonUnauthorized,
                                                            StatusReasonForbidden,
                                                            StatusReasonNotFound,
                                                            StatusReasonAlreadyExists,
                                                            StatusReasonConflict,
                                                            StatusReasonGone,
                                                            StatusReasonInvalid,
                                                            StatusReasonServerTimeout,
                                                            StatusReasonStoreReadError,
                                                            StatusReasonTimeout,
                                                            StatusReasonTooManyRequests,
                                                            StatusReasonBadRequest,
                                                            StatusReasonMethodNotAllowed,
                                                            StatusReasonNotAcceptable,
                                                            StatusReasonRequestEntityTooLarge,
                                                            StatusReasonUnsupportedMediaType,
                                                            StatusReasonInternalError,
                                                            StatusReasonExpired,
                                                            StatusReasonServiceUnavailable};

// Exact, case-sensitive match. Putting a reason in the list also switches off the fallback to the
// HTTP code for it in isReasonOrCode, so the list decides more than spelling.
bool knownReason(std::string_view r) {
  return std::find(kKnownReasons.begin(), kKnownReasons.end(), r) != kKnownReasons.end();
}

// The common base of the builders. Details stay unset, and a builder that has a resource, causes
// or a delay to report must add them before it calls NewStatusError, which takes the status over
// as const.
Status failure(int32_t code, std::string_view why, std::string message) {
  Status s;
  s.Status = std::string(kStatusFailure);
  s.Code = code;
  s.Reason = std::string(why);
  s.Message = std::move(message);
  return s;
}

// Kind receives the resource name (such as "pods"), not an object kind; only NewInvalid, which is
// given a GroupKind, puts a real kind there.
StatusDetails detailsFor(const GroupResource& resource, std::string_view name) {
  StatusDetails d;
  d.Group = resource.Group;
  d.Kind = resource.Resource;
  d.Name = std::string(name);
  return d;
}

// Reason and code of the nearest status along the wrap chain; unknown and 0 without one.
std::pair<std::string_view, int32_t> reasonAndCode(const support::Error& err) {
  // The reason is a view into the Status that err holds, so it must not be used after err is gone.
  // Without a Status the code is 0, which equals none of the codes the predicates ask for.
  if (const Status* s = FindStatus(err)) return {s->Reason, s->Code};
  return {StatusReasonUnknown, 0};
}

// A known reason outranks the code. Reason Expired with code 410 is therefore not "gone", although
// the code fits, while an empty or unfamiliar reason with 410 is. This keeps errors that share a
// code apart.
bool isReasonOrCode(const support::Error& err, std::string_view want, int32_t code) {
  auto [r, c] = reasonAndCode(err);
  if (r == want) return true;
  return !knownReason(r) && c == code;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which bytes above 0x7f are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, without copying, and an empty view when the text is all
// white space.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type value, lower-cased, without parameters; nothing when the
// value is not a media type.
std::optional<std::string> mediaType(std::string_view content_type) {
  // Parameters go first, then the space around what is left: "Application/JSON ; charset=utf-8"
  // becomes "Application/JSON" here and "application/json" on return. Without a ';' find gives
  // npos and substr keeps the whole value.
  std::string_view t = trimSpace(content_type.substr(0, content_type.find(';')));
  size_t slash = t.find('/');
  // Both sides of the slash must be non-empty, so "text", "/json" and "text/" yield nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == t.size()) return std::nullopt;
  for (char c : t) {
    // Non-ASCII bytes are refused whether char is signed or not: as negative values they fall
    // under the first test, as values from 0x80 up under the second.
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"[]?=").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return lower(t);
}

// The resource and object a request URL addresses: "/api/v1/namespaces/ns/pods/web-0/log"
// addresses pods of the core group, object web-0.
std::pair<GroupResource, std::string> resourceOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    // The search starts behind "://", so that its slashes are not mistaken for the start of the
    // path. A URL that is only scheme and host has no path and ends up with no resource.
    size_t path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  // Query and fragment have to go before the split, or "pods?watch=1" would be taken as the
  // resource name.
  url = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string_view> segs;
  while (!url.empty()) {
    size_t slash = url.find('/');
    std::string_view seg = url.substr(0, slash);
    // Empty segments are dropped, so leading, trailing and doubled slashes do not shift the
    // positions counted below. The segments are views into the caller's URL; the results are
    // copied into strings before returning.
    if (!seg.empty()) segs.push_back(seg);
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  // Skip any prefix of the server's own before the API root.
  size_t i = 0;
  while (i < segs.size() && segs[i] != "api" && segs[i] != "apis") ++i;
  GroupResource gr;
  if (i == segs.size()) return {gr, ""};
  if (segs[i] == "api") {
    i += 2;  // "api", version
  } else {
    // The group is read only if the segment exists, since a path may stop at "/apis". The index
    // may then run past the end, which the size check further down catches.
    if (i + 1 < segs.size()) gr.Group = std::string(segs[i + 1]);
    i += 3;  // "apis", group, version
  }
  if (i < segs.size() && segs[i] == "watch") ++i;
  // A path that ends before a resource, such as "/apis/apps/v1", returns a fresh empty
  // GroupResource instead of gr, whose group is already set.
  if (i >= segs.size()) return {GroupResource{}, ""};
  std::vector<std::string_view> rest(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.end());
  // A namespace in front of another resource is only scope and is removed:
  // "namespaces/ns/pods/web-0" becomes "pods/web-0". With fewer than three segments the namespace
  // itself is the object, and "status" and "finalize" are subresources of it, so
  // "namespaces/ns/status" gives resource "namespaces" and name "ns".
  if (rest[0] == "namespaces" && rest.size() >= 3 && rest[2] != "status" && rest[2] != "finalize") {
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  gr.Resource = std::string(rest[0]);
  // Segments after the name, such as "log", are ignored. A collection URL like "/api/v1/pods" has
  // no name, which the callers take as an empty string.
  std::string name = rest.size() > 1 ? std::string(rest[1]) : std::string();
  return {gr, name};
}

}  // namespace

// The message is copied out before status is moved from; reading it within the same call would
// depend on the order in which arguments are evaluated.
support::Error NewStatusError(Status status) {
  std::string message = status.Message;
  return support::Error(std::move(message), std::make_shared<const StatusError>(std::move(status)));
}

// Looks only at the detail of err itself, whereas FindStatus also searches the errors it wraps. An
// error without a detail gives nullptr, because dynamic_cast of a null pointer is null. The result
// points into the error's detail and is not the caller's to free.
const Status* OwnStatus(const support::Error& err) {
  if (auto* d = dynamic_cast<const StatusError*>(err.Detail().get())) return &d->ErrStatus();
  return nullptr;
}

// Gives a borrowed pointer into the error that carries the status, or nullptr when there is none,
// so callers must check before using it.
const Status* FindStatus(const support::Error& err) {
  if (auto* d = err.As<StatusError>()) return &d->ErrStatus();
  return nullptr;
}

support::Error NewNotFound(const GroupResource& resource, std::string_view name) {
  Status s = failure(404, StatusReasonNotFound,
                     fmt::format("{} {} not found", resource.String(), support::Quote(name)));
  s.Details = detailsFor(resource, name);
  return NewStatusError(std::move(s));
}

support::Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  Status s = failure(409, StatusReasonAlreadyExists,
                     fmt::format("{} {} already exists", resource.String(), support::Quote(name)));
  s.Details = detailsFor(resource, name);
  return NewStatusError(std::move(s));
}

// Only the text of err goes into the result. The error is not wrapped, so a Status inside it can
// no longer be found through the conflict; the same holds for NewForbidden and NewInternalError.
support::Error NewConflict(const GroupResource& resource, std::string_view name,
                           const support::Error& err) {
  Status s = failure(409, StatusReasonConflict,
                     fmt::format("Operation cannot be fulfilled on {} {}: {}", resource.String(),
                                 support::Quote(name), err.Message()));
  s.Details = detailsFor(resource, name);
  return NewStatusError(std::move(s));
}

support::Error NewInvalid(const GroupKind& kind, std::string_view name,
                          const FieldErrorList& errs) {
  StatusDetails d;
  d.Group = kind.Group;
  d.Kind = kind.Kind;
  d.Name = std::string(name);
  // Each field error appears twice in the result: as a cause with type, message and field for
  // programs, and within the joined message for people.
  for (const auto& e : errs) {
    StatusCause c;
    c.Type = std::string(FieldErrorCauseType(e.Type));
    c.Message = e.ErrorBody();
    c.Field = e.Field;
    d.Causes.push_back(std::move(c));
  }
  // With no field errors the colon is left out as well, so that the message does not end in an
  // empty list.
  std::string message = errs.empty()
                            ? fmt::format("{} {} is invalid", kind.String(), support::Quote(name))
                            : fmt::format("{} {} is invalid: {}", kind.String(),
                                          support::Quote(name), AggregateText(errs));
  Status s = failure(422, StatusReasonInvalid, std::move(message));
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

support::Error NewForbidden(const GroupResource& resource, std::string_view name,
                            const support::Error& err) {
  std::string message;
  // The message names as much as is known: nothing, the resource, or resource and object. A name
  // given without a resource does not show up in the text but is still kept in Details.
  if (resource.Empty()) {
    message = fmt::format("forbidden: {}", err.Message());
  } else if (name.empty()) {
    message = fmt::format("{} is forbidden: {}", resource.String(), err.Message());
  } else {
    message = fmt::format("{} {} is forbidden: {}", resource.String(), support::Quote(name),
                          err.Message());
  }
  Status s = failure(403, StatusReasonForbidden, std::move(message));
  s.Details = detailsFor(resource, name);
  return NewStatusError(std::move(s));
}

// An empty why is replaced by a fixed text, so the error does not end up with an empty message.
support::Error NewUnauthorized(std::string_view why) {
  return NewStatusError(
      failure(401, StatusReasonUnauthorized, why.empty() ? "not authorized" : std::string(why)));
}

support::Error NewBadRequest(std::string_view why) {
  return NewStatusError(failure(400, StatusReasonBadRequest, std::string(why)));
}

// Shares code 410 with NewResourceExpired and differs only in the reason. That reason is what lets
// IsGone and IsResourceExpired tell the two apart.
support::Error NewGone(std::string_view message) {
  return NewStatusError(failure(410, StatusReasonGone, std::string(message)));
}

support::Error NewResourceExpired(std::string_view message) {
  return NewStatusError(failure(410, StatusReasonExpired, std::string(message)));
}

support::Error NewMethodNotSupported(const GroupResource& resource, std::string_view action) {
  Status s = failure(405, StatusReasonMethodNotAllowed,
                     fmt::format("{} is not supported on resources of kind {}", action,
                                 support::Quote(resource.String())));
  // Built by hand instead of with detailsFor because the refusal concerns the whole resource and
  // there is no object to name.
  StatusDetails d;
  d.Group = resource.Group;
  d.Kind = resource.Resource;
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

support::Error NewServiceUnavailable(std::string_view why) {
  return NewStatusError(failure(503, StatusReasonServiceUnavailable, std::string(why)));
}

// Uses code 500, not 504, which belongs to NewTimeoutError. The known reason keeps IsInternalError
// from matching it by code.
support::Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                                int retry_after_seconds) {
  Status s = failure(500, StatusReasonServerTimeout,
                     fmt::format("The {} operation against {} could not be completed at this "
                                 "time, please try again.",
                                 operation, resource.String()));
  // The operation takes the place of the object name, so Details.Name holds for instance "list"
  // here.
  StatusDetails d = detailsFor(resource, operation);
  d.RetryAfterSeconds = retry_after_seconds;
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

// A delay of 0 is stored but not suggested: SuggestsClientDelay reports a delay for this reason
// only when it is above zero.
support::Error NewTimeoutError(std::string_view message, int retry_after_seconds) {
  Status s = failure(504, StatusReasonTimeout, fmt::format("Timeout: {}", message));
  StatusDetails d;
  d.RetryAfterSeconds = retry_after_seconds;
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

support::Error NewTooManyRequests(std::string_view message, int retry_after_seconds) {
  Status s = failure(429, StatusReasonTooManyRequests, std::string(message));
  StatusDetails d;
  d.RetryAfterSeconds = retry_after_seconds;
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

// Unlike NewTooManyRequests this sets no Details, so IsTooManyRequests holds for it but
// SuggestsClientDelay has nothing to return.
support::Error NewTooManyRequestsError(std::string_view message) {
  return NewStatusError(
      failure(429, StatusReasonTooManyRequests, fmt::format("Too many requests: {}", message)));
}

support::Error NewInternalError(const support::Error& err) {
  Status s = failure(500, StatusReasonInternalError,
                     fmt::format("Internal error occurred: {}", err.Message()));
  StatusDetails d;
  StatusCause c;
  c.Message = err.Message();
  d.Causes.push_back(std::move(c));
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

// Maps the bare HTTP code to a reason and a message, then adds what was asked for and the delay.
// The verb is compared with "POST" as written, so it must arrive in upper case; it is lower-cased
// only for the message.
support::Error NewGenericServerResponse(int code, std::string_view verb,
                                        const GroupResource& resource, std::string_view name,
                                        std::string_view server_message, int retry_after_seconds,
                                        bool is_unexpected_response) {
  // Stays in force for codes below 500 without a case of their own. A 413, for example, keeps the
  // unknown reason and the general sentence, and IsRequestEntityTooLargeError recognises it by its
  // code.
  std::string_view why = StatusReasonUnknown;
  std::string message = fmt::format(
      "the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      // Two meanings share 409: a POST creates, so the conflict is with an existing object, while
      // for other verbs it is taken as a conflicting change.
      why = verb == "POST" ? StatusReasonAlreadyExists : StatusReasonConflict;
      message = "the server reported a conflict";
      break;
    case 404:
      why = StatusReasonNotFound;
      message = "the server could not find the requested resource";
      break;
    case 400:
      why = StatusReasonBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      why = StatusReasonUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      why = StatusReasonForbidden;
      // The server's own text says who may not do what; it is the useful part.
      message = std::string(server_message);
      break;
    case 406:
      why = StatusReasonNotAcceptable;
      // "unknown" is the placeholder FromResponse passes for a body that is not text. It tells the
      // reader nothing, so it is treated like an empty body.
      if (server_message.empty() || server_message == "unknown") {
        message = "the server was unable to respond with a content type that the client supports";
      } else {
        message = std::string(server_message);
      }
      break;
    case 415:
      why = StatusReasonUnsupportedMediaType;
      message = std::string(server_message);
      break;
    case 405:
      why = StatusReasonMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      why = StatusReasonInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      why = StatusReasonServiceUnavailable;
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      why = StatusReasonTimeout;
      message =
          "the server was unable to return a response in the time allotted, but may still be "
          "processing the request";
      break;
    case 429:
      why = StatusReasonTooManyRequests;
      message = "the server has received too many requests and has asked us to try again later";
      break;
    default:
      // Covers server errors without their own case. A 502 gets the internal error reason but
      // keeps code 502, so IsInternalError accepts it by reason alone.
      if (code >= 500) {
        why = StatusReasonInternalError;
        message = fmt::format(
            "an error on the server ({}) has prevented the request from "
            "succeeding",
            support::Quote(server_message));
      }
      break;
  }
  // Adds the request in brackets: verb, resource and name for one object, verb and resource for a
  // collection. Without a resource the message stays as it is, even if a name was given.
  if (!resource.Empty() && !name.empty()) {
    message = fmt::format("{} ({} {} {})", message, lower(verb), resource.String(), name);
  } else if (!resource.Empty()) {
    message = fmt::format("{} ({} {})", message, lower(verb), resource.String());
  }
  Status s = failure(static_cast<int32_t>(code), why, std::move(message));
  StatusDetails d = detailsFor(resource, name);
  // This cause is the mark IsUnexpectedServerError looks for. It also keeps the server's text
  // where the message above has replaced it with a fixed sentence.
  if (is_unexpected_response) {
    StatusCause c;
    c.Type = std::string(kCauseTypeUnexpectedServerResponse);
    c.Message = std::string(server_message);
    d.Causes.push_back(std::move(c));
  }
  d.RetryAfterSeconds = retry_after_seconds;
  s.Details = std::move(d);
  return NewStatusError(std::move(s));
}

// When the body supplies the Status, its own code, reason and details are used, and http_code,
// method, url and retry_after_seconds play no part. They matter only for the generic error at the
// end.
support::Error FromResponse(int http_code, std::string_view content_type, std::string_view body,
                            std::string_view method, std::string_view url,
                            int retry_after_seconds) {
  // Without a content type the answer is read as the JSON the client asked for, and its body
  // counts as text for the message.
  bool is_text = true;
  bool is_json = true;
  if (!content_type.empty()) {
    // Parameters and letter case do not matter, but only exactly "application/json" counts as
    // JSON. A value that is no media type clears both flags, so the body is not parsed and its
    // text is replaced by "unknown".
    auto media = mediaType(content_type);
    is_text = media && media->starts_with("text/");
    is_json = media && *media == "application/json";
  }
  if (is_json && !body.empty()) {
    // A Status the server sent is the whole story; anything else falls through to the
    // generic text for the code.
    auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed JSON comes back as a discarded value, which is not an object,
    // so broken bodies take the generic path. The is_string check in the next condition is needed
    // too, since get_ref throws on a value of another type.
    if (doc.is_object()) {
      auto kind = doc.find("kind");
      if (kind != doc.end() && kind->is_string() &&
          kind->get_ref<const std::string&>() == "Status") {
        Status s;
        // A Status that does not report failure cannot serve as the error, so an error answer
        // carrying one is described by its HTTP code.
        if (FromJson(doc, s) && s.Status == kStatusFailure) return NewStatusError(std::move(s));
      }
    }
  }
  // The limit is applied before trimming, so white space at the start counts towards the 2048
  // bytes.
  std::string_view text = body.substr(0, std::min(body.size(), kMaxUnstructuredResponseTextBytes));
  std::string message = is_text ? std::string(trimSpace(text)) : std::string("unknown");
  auto [resource, name] = resourceOf(url);
  return NewGenericServerResponse(http_code, method, resource, name, message, retry_after_seconds,
                                  true);
}

// Returns a copy, which stays valid after err is gone, unlike the view from reasonAndCode.
std::string ReasonForError(const support::Error& err) {
  if (const Status* s = FindStatus(err)) return s->Reason;
  return std::string(StatusReasonUnknown);
}

bool IsNotFound(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonNotFound, 404);
}
// Goes by the reason alone: a 409 without a known reason is ambiguous and is counted by IsConflict
// instead.
bool IsAlreadyExists(const support::Error& err) {
  return ReasonForError(err) == StatusReasonAlreadyExists;
}
bool IsConflict(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonConflict, 409);
}
bool IsInvalid(const support::Error& err) { return isReasonOrCode(err, StatusReasonInvalid, 422); }
bool IsGone(const support::Error& err) { return isReasonOrCode(err, StatusReasonGone, 410); }
// Goes by the reason alone, since a 410 without a known reason is already taken by IsGone.
bool IsResourceExpired(const support::Error& err) {
  return ReasonForError(err) == StatusReasonExpired;
}
bool IsNotAcceptable(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonNotAcceptable, 406);
}
bool IsUnsupportedMediaType(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonUnsupportedMediaType, 415);
}
bool IsMethodNotSupported(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonMethodNotAllowed, 405);
}
bool IsServiceUnavailable(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonServiceUnavailable, 503);
}
bool IsBadRequest(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonBadRequest, 400);
}
bool IsUnauthorized(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonUnauthorized, 401);
}
bool IsForbidden(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonForbidden, 403);
}
bool IsTimeout(const support::Error& err) { return isReasonOrCode(err, StatusReasonTimeout, 504); }
// Goes by the reason alone: NewServerTimeout uses 500, and a 500 without a known reason counts as
// an internal error.
bool IsServerTimeout(const support::Error& err) {
  return ReasonForError(err) == StatusReasonServerTimeout;
}
bool IsInternalError(const support::Error& err) {
  return isReasonOrCode(err, StatusReasonInternalError, 500);
}

bool IsTooManyRequests(const support::Error& err) {
  // A 429 asks the client to slow down whatever reason comes with it.
  auto [r, c] = reasonAndCode(err);
  // Either sign is enough, even next to another known reason, so this can be true together with a
  // second predicate: a 429 with reason Forbidden also satisfies IsForbidden.
  return r == StatusReasonTooManyRequests || c == 429;
}

// Like IsTooManyRequests, accepts the code beside any reason. The code matters here because
// NewGenericServerResponse gives a 413 no reason of its own.
bool IsRequestEntityTooLargeError(const support::Error& err) {
  auto [r, c] = reasonAndCode(err);
  return r == StatusReasonRequestEntityTooLarge || c == 413;
}

// True for errors FromResponse had to describe by itself. A Status taken from the body qualifies
// only if its causes already carry this type.
bool IsUnexpectedServerError(const support::Error& err) {
  const Status* s = FindStatus(err);
  if (s == nullptr || !s->Details) return false;
  return std::any_of(
      s->Details->Causes.begin(), s->Details->Causes.end(),
      [](const StatusCause& c) { return c.Type == kCauseTypeUnexpectedServerResponse; });
}

// The seconds to wait, or nothing when no delay is asked for. A value of 0 is possible, but only
// for the server time-out reason, so callers must test for presence and not for a non-zero number.
std::optional<int> SuggestsClientDelay(const support::Error& err) {
  const Status* s = FindStatus(err);
  if (s == nullptr || !s->Details) return std::nullopt;
  // A server time-out asks for a delay even when it names none.
  if (s->Reason == StatusReasonServerTimeout) return s->Details->RetryAfterSeconds;
  // For other reasons 0 means no delay was given: a 503 with 5 seconds returns 5, one with 0
  // returns nothing.
  if (s->Details->RetryAfterSeconds > 0) return s->Details->RetryAfterSeconds;
  return std::nullopt;
}

}  // namespace kube
