// API status errors: the API server's answer to a failed request, kept as the decoded Status, and
// the questions callers ask of any error (was it a conflict? not found?) through any number of
// wraps. The texts are the ones Kubernetes clients print, since operators search for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kube/labels/validation.h"
#include "kube/meta/types.h"
#include "support/error.h"

namespace kube {

// The reasons of a failed Status (metav1.StatusReason). The empty reason is "unknown".
inline constexpr std::string_view StatusReasonUnknown = "";
inline constexpr std::string_view StatusReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view StatusReasonForbidden = "Forbidden";
inline constexpr std::string_view StatusReasonNotFound = "NotFound";
inline constexpr std::string_view StatusReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view StatusReasonConflict = "Conflict";
inline constexpr std::string_view StatusReasonGone = "Gone";
inline constexpr std::string_view StatusReasonInvalid = "Invalid";
inline constexpr std::string_view StatusReasonServerTimeout = "ServerTimeout";
inline constexpr std::string_view StatusReasonStoreReadError = "StorageReadError";
inline constexpr std::string_view StatusReasonTimeout = "Timeout";
inline constexpr std::string_view StatusReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view StatusReasonBadRequest = "BadRequest";
inline constexpr std::string_view StatusReasonMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view StatusReasonNotAcceptable = "NotAcceptable";
inline constexpr std::string_view StatusReasonRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view StatusReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view StatusReasonInternalError = "InternalError";
inline constexpr std::string_view StatusReasonExpired = "Expired";
inline constexpr std::string_view StatusReasonServiceUnavailable = "ServiceUnavailable";

// The cause type that marks a status made up on the client side from an answer that carried no
// Status of its own.
inline constexpr std::string_view kCauseTypeUnexpectedServerResponse = "UnexpectedServerResponse";

// The detail an Error carries when it stands for an API status. The error's text is the
// status's message.
class StatusError : public support::ErrorDetail {
 public:
  explicit StatusError(Status status) : status_(std::move(status)) {}
  const Status& ErrStatus() const { return status_; }

 private:
  Status status_;
};

// An Error standing for `status` (its text is the status's message).
support::Error NewStatusError(Status status);

// The status of `err` itself (not of what it wraps), or null.
const Status* OwnStatus(const support::Error& err);
// The status of `err` or of the nearest error it wraps that has one, or null.
const Status* FindStatus(const support::Error& err);

// Constructors with the messages the API server and client-go give these statuses.
support::Error NewNotFound(const GroupResource& resource, std::string_view name);        // 404
support::Error NewAlreadyExists(const GroupResource& resource, std::string_view name);   // 409
support::Error NewConflict(const GroupResource& resource, std::string_view name,
                           const support::Error& err);                                    // 409
support::Error NewInvalid(const GroupKind& kind, std::string_view name,
                          const FieldErrorList& errs);                                    // 422
support::Error NewForbidden(const GroupResource& resource, std::string_view name,
                            const support::Error& err);                                   // 403
support::Error NewUnauthorized(std::string_view reason);                                  // 401
support::Error NewBadRequest(std::string_view reason);                                    // 400
support::Error NewGone(std::string_view message);                                         // 410
support::Error NewResourceExpired(std::string_view message);                              // 410
support::Error NewMethodNotSupported(const GroupResource& resource, std::string_view action);
support::Error NewServiceUnavailable(std::string_view reason);                            // 503
support::Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                                int retry_after_seconds);                                 // 500
support::Error NewTimeoutError(std::string_view message, int retry_after_seconds);        // 504
support::Error NewTooManyRequests(std::string_view message, int retry_after_seconds);     // 429
support::Error NewTooManyRequestsError(std::string_view message);  // 429, "Too many requests: ..."
support::Error NewInternalError(const support::Error& err);  // 500

// The status a client makes up for an answer without a usable Status body.
support::Error NewGenericServerResponse(int code, std::string_view verb,
                                        const GroupResource& resource, std::string_view name,
                                        std::string_view server_message, int retry_after_seconds,
                                        bool is_unexpected_response);

// The error for a failed answer of the API server (`http_code` outside 2xx). A JSON body holding
// a Status whose status is "Failure" becomes that status; any other answer becomes the generic
// status for its code, whose message a text body (or a body without a content type) fills in
// where the code calls for it, and which names the verb, resource and object that `url` addresses
// ("the server could not find the requested resource (get pods web-0)").
support::Error FromResponse(int http_code, std::string_view content_type, std::string_view body,
                            std::string_view method, std::string_view url,
                            int retry_after_seconds = 0);

// Classification; each sees through any number of wraps. Where the reason is not one Kubernetes
// knows, the HTTP code decides (as for answers from proxies in front of the API server).
std::string ReasonForError(const support::Error& err);
bool IsNotFound(const support::Error& err);
bool IsAlreadyExists(const support::Error& err);
bool IsConflict(const support::Error& err);
bool IsInvalid(const support::Error& err);
bool IsGone(const support::Error& err);
bool IsResourceExpired(const support::Error& err);
bool IsNotAcceptable(const support::Error& err);
bool IsUnsupportedMediaType(const support::Error& err);
bool IsMethodNotSupported(const support::Error& err);
bool IsServiceUnavailable(const support::Error& err);
bool IsBadRequest(const support::Error& err);
bool IsUnauthorized(const support::Error& err);
bool IsForbidden(const support::Error& err);
bool IsTimeout(const support::Error& err);
bool IsServerTimeout(const support::Error& err);
bool IsInternalError(const support::Error& err);
bool IsTooManyRequests(const support::Error& err);
bool IsRequestEntityTooLargeError(const support::Error& err);
// Whether the status was made up by the client from an answer without a Status body.
bool IsUnexpectedServerError(const support::Error& err);
// The delay the server asked for, in seconds, when it asked for one.
std::optional<int> SuggestsClientDelay(const support::Error& err);

}  // namespace kube
