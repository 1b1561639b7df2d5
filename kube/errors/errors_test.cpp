/*
 * Pins the API status errors from three sides: what the constructors build, what the classifiers
 * read back, and what FromResponse makes of raw HTTP answers. Messages are compared in full, so
 * changing a word, quote or bracket in one fails here. OwnStatus opens an error to check its
 * reason, code and details, while the classification tests add wraps to show that the answers
 * survive them. The FromResponse tests divide on whether the body held a usable Status, and
 * IsUnexpectedServerError tells those two outcomes apart.
 */
#include "kube/errors/errors.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// The group comes first and the resource second, but they print the other way round, as
// "extensions.clusters.zelto.tessaly.com".
const GroupResource kExtensions{"clusters.zelto.tessaly.com", "extensions"};
// With an empty group the name prints as plain "pods", with no dot after it.
const GroupResource kPods{"", "pods"};

// Two rows leave the simple pattern. NewForbidden with an empty name prints "pods is forbidden"
// instead of an empty pair of quotes, and the last row's name, which holds a quote and a newline,
// must come out escaped so that the message stays on one line.
TEST(StatusErrorTest, ConstructorsUseTheClientTexts) {
  struct Case {
    support::Error err;
    std::string message;
    int32_t code;
    std::string reason;
  };
  // Some constructors add words to their argument and some do not: NewTimeoutError and
  // NewTooManyRequestsError put a prefix before it, NewBadRequest and NewResourceExpired pass it
  // on unchanged, and NewUnauthorized replaces an empty reason with "not authorized".
  const std::vector<Case> cases = {
      {NewNotFound(kExtensions, "my-ext"),
       "extensions.clusters.zelto.tessaly.com \"my-ext\" not found", 404, "NotFound"},
      {NewAlreadyExists(kPods, "web-0"), "pods \"web-0\" already exists", 409, "AlreadyExists"},
      {NewConflict(kExtensions, "my-ext",
                   support::Error("the object has been modified; please apply your changes to "
                                  "the latest version and try again")),
       "Operation cannot be fulfilled on extensions.clusters.zelto.tessaly.com \"my-ext\": the "
       "object has been modified; please apply your changes to the latest version and try again",
       409, "Conflict"},
      {NewForbidden(kPods, "", support::Error(R"(User "x" cannot list resource "pods")")),
       R"(pods is forbidden: User "x" cannot list resource "pods")", 403, "Forbidden"},
      {NewForbidden(kPods, "web-0", support::Error("no")), "pods \"web-0\" is forbidden: no", 403,
       "Forbidden"},
      {NewUnauthorized(""), "not authorized", 401, "Unauthorized"},
      {NewBadRequest("bad selector"), "bad selector", 400, "BadRequest"},
      {NewInternalError(support::Error("boom")), "Internal error occurred: boom", 500,
       "InternalError"},
      {NewMethodNotSupported(kPods, "patch"),
       "patch is not supported on resources of kind \"pods\"", 405, "MethodNotAllowed"},
      {NewServerTimeout(kPods, "list", 2),
       "The list operation against pods could not be completed at this time, please try again.",
       500, "ServerTimeout"},
      {NewTimeoutError("request did not complete", 0), "Timeout: request did not complete", 504,
       "Timeout"},
      {NewTooManyRequestsError("limit reached"), "Too many requests: limit reached", 429,
       "TooManyRequests"},
      {NewResourceExpired("too old resource version: 1 (5)"), "too old resource version: 1 (5)",
       410, "Expired"},
      {NewNotFound(kPods, "odd\"name\n"), R"(pods "odd\"name\n" not found)", 404, "NotFound"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    // OwnStatus does not follow wraps, so a non-null answer shows that the constructor put the
    // status on the error itself.
    const Status* s = OwnStatus(c.err);
    // ASSERT leaves the test on null, which keeps the checks below from dereferencing it.
    ASSERT_NE(s, nullptr) << c.message;
    EXPECT_EQ(s->Code, c.code) << c.message;
    EXPECT_EQ(s->Reason, c.reason) << c.message;
    EXPECT_EQ(s->Status, "Failure") << c.message;
    // The text is held twice, in the error and in its Status, and both copies must agree.
    EXPECT_EQ(s->Message, c.message);
  }
  // Index 0 is the NewNotFound row. A row inserted above it would point the checks below at a
  // different error.
  const Status* nf = OwnStatus(cases[0].err);
  ASSERT_TRUE(nf->Details.has_value());
  EXPECT_EQ(nf->Details->Group, "clusters.zelto.tessaly.com");
  // Kind carries the plural resource name here, since NewNotFound is given a GroupResource and not
  // a GroupKind.
  EXPECT_EQ(nf->Details->Kind, "extensions");
  EXPECT_EQ(nf->Details->Name, "my-ext");
}

// Field errors show up twice in the result: joined inside brackets in the message for people, and
// one by one in Details->Causes for programs, in the order of the list.
TEST(StatusErrorTest, InvalidCarriesItsFieldErrorsAsCauses) {
  // The bad value is passed with its quotes already in place and is printed as given. The empty
  // detail of FieldRequired must leave "Required value" with no trailing colon.
  FieldErrorList errs = {
      FieldInvalid("spec.version", "\"x y\"", "must be a semantic version"),
      FieldRequired("spec.name", ""),
  };
  auto err = NewInvalid(GroupKind{"clusters.zelto.tessaly.com", "Extension"}, "my-ext", errs);
  EXPECT_EQ(err.Message(),
            "Extension.clusters.zelto.tessaly.com \"my-ext\" is invalid: [spec.version: Invalid "
            "value: \"x y\": must be a semantic version, spec.name: Required value]");
  EXPECT_TRUE(IsInvalid(err));
  const Status* s = OwnStatus(err);
  ASSERT_TRUE(s && s->Details);
  // The size is asserted first because the checks below index both causes.
  ASSERT_EQ(s->Details->Causes.size(), 2u);
  EXPECT_EQ(s->Details->Causes[0].Type, "FieldValueInvalid");
  EXPECT_EQ(s->Details->Causes[0].Field, "spec.version");
  // A cause keeps the path in Field, so its Message starts at "Invalid value", whereas the joined
  // message puts "spec.version: " before the same words.
  EXPECT_EQ(s->Details->Causes[0].Message, "Invalid value: \"x y\": must be a semantic version");
  EXPECT_EQ(s->Details->Causes[1].Type, "FieldValueRequired");
  // With no field errors the message stops after "is invalid", without a colon or empty brackets,
  // and the empty group leaves the kind bare.
  EXPECT_EQ(NewInvalid(GroupKind{"", "Pod"}, "p", {}).Message(), "Pod \"p\" is invalid");
}

TEST(ClassificationTest, SeesThroughWraps) {
  support::Error conflict = NewConflict(kExtensions, "e", support::Error("changed"));
  // Three layers lie over the conflict, from both WrapWithText and Wrap, so a lookup that
  // unwrapped just once would fail the checks below.
  support::Error wrapped = support::Wrap(
      support::Wrap(support::WrapWithText(conflict, "apply failed"), "patch"), "update extension");
  EXPECT_TRUE(IsConflict(wrapped));
  EXPECT_FALSE(IsNotFound(wrapped));
  EXPECT_EQ(ReasonForError(wrapped), "Conflict");
  // Only the error itself answers OwnStatus; FindStatus follows the chain.
  EXPECT_EQ(OwnStatus(wrapped), nullptr);
  ASSERT_NE(FindStatus(wrapped), nullptr);
  EXPECT_EQ(FindStatus(wrapped)->Code, 409);

  // An error without any status is a valid question, not a failure: the classifiers say false, the
  // reason is the empty StatusReasonUnknown, and the delay is absent instead of zero.
  support::Error plain("connection refused");
  EXPECT_FALSE(IsNotFound(plain));
  EXPECT_FALSE(IsConflict(support::Wrap(plain, "get")));
  EXPECT_EQ(ReasonForError(plain), "");
  EXPECT_EQ(SuggestsClientDelay(plain), std::nullopt);
}

// Builds a Status by hand because the constructors tie each reason to its own code, while the
// table below needs pairs they never give, such as "Conflict" with 404 or an unknown reason.
Status statusWith(std::string reason, int32_t code) {
  Status s;
  s.Status = "Failure";
  s.Reason = std::move(reason);
  s.Code = code;
  s.Message = "m";
  return s;
}

// The reason is asked first, and the code counts only when the reason is empty or unknown:
// "SomethingNew" with 404 is not-found, "Conflict" with 404 is not. Where reasons share a code,
// the bare code goes to one of them, so 409 reads as conflict and not already-exists, and 500 as
// internal and not server time-out. The exception is 429, which makes IsTooManyRequests true even
// beside the known reason "Forbidden".
TEST(ClassificationTest, CodeDecidesOnlyForUnknownReasons) {
  struct Case {
    std::string reason;
    int32_t code;
    // A plain function pointer lets each row name its classifier, so it takes just those with this
    // exact signature. ReasonForError and SuggestsClientDelay return other types and are tested
    // apart.
    bool (*is)(const support::Error&);
    bool want;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"NotFound", 0, IsNotFound, true, "reason alone"},
      {"", 404, IsNotFound, true, "code with no reason"},
      {"SomethingNew", 404, IsNotFound, true, "code with an unknown reason"},
      {"Conflict", 404, IsNotFound, false, "a known reason wins over the code"},
      {"", 409, IsConflict, true, "conflict by code"},
      {"", 409, IsAlreadyExists, false, "already-exists needs its reason"},
      {"AlreadyExists", 409, IsConflict, false, "already-exists is not a conflict"},
      {"", 422, IsInvalid, true, "invalid by code"},
      {"", 403, IsForbidden, true, "forbidden by code"},
      {"", 401, IsUnauthorized, true, "unauthorized by code"},
      {"", 504, IsTimeout, true, "timeout by code"},
      {"", 500, IsServerTimeout, false, "server time-out needs its reason"},
      {"ServerTimeout", 500, IsServerTimeout, true, "server time-out"},
      {"ServerTimeout", 500, IsInternalError, false, "a known reason wins for 500"},
      {"", 500, IsInternalError, true, "internal by code"},
      {"", 400, IsBadRequest, true, "bad request by code"},
      {"", 410, IsGone, true, "gone by code"},
      {"Expired", 410, IsResourceExpired, true, "expired"},
      {"Expired", 410, IsGone, false, "expired is not gone"},
      {"", 405, IsMethodNotSupported, true, "method by code"},
      {"", 415, IsUnsupportedMediaType, true, "media type by code"},
      {"", 503, IsServiceUnavailable, true, "unavailable by code"},
      {"Forbidden", 429, IsTooManyRequests, true, "429 always asks to slow down"},
      {"TooManyRequests", 0, IsTooManyRequests, true, "too many by reason"},
  };
  for (const auto& c : cases) {
    // The extra wrap makes each row also prove that the classifier looks through the chain.
    auto err = support::Wrap(NewStatusError(statusWith(c.reason, c.code)), "outer");
    EXPECT_EQ(c.is(err), c.want) << c.name;
  }
}

// An optional equals a number only when it holds one, so these checks keep "wait 0 seconds" apart
// from "no delay asked for".
TEST(ClassificationTest, SuggestsClientDelay) {
  EXPECT_EQ(SuggestsClientDelay(NewTooManyRequests("slow down", 3)), 3);
  // The constructors treat zero differently: a server time-out reports it as a delay of 0, while
  // NewTimeoutError with zero reports none.
  EXPECT_EQ(SuggestsClientDelay(NewServerTimeout(kPods, "get", 0)), 0);
  EXPECT_EQ(SuggestsClientDelay(NewTimeoutError("x", 0)), std::nullopt);
  EXPECT_EQ(SuggestsClientDelay(NewNotFound(kPods, "p")), std::nullopt);
  EXPECT_EQ(SuggestsClientDelay(support::Wrap(NewTimeoutError("x", 7), "get")), 7);
}

// When the body is a failed Status, its message is taken as it stands. The URL here names a
// resource and an object, yet no "(get extensions... my-ext)" is added, unlike in the made-up
// statuses of the next test.
TEST(FromResponseTest, StatusBodyKeepsItsMessage) {
  const std::string body =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"extensions.clusters.zelto.tessaly.com \"my-ext\" not found","reason":"NotFound",)"
      R"("details":{"name":"my-ext","group":"clusters.zelto.tessaly.com","kind":"extensions"},"code":404})";
  auto err = FromResponse(404, "application/json", body, "GET",
                          "https://10.0.0.1:6443/apis/clusters.zelto.tessaly.com/v1alpha1/"
                          "namespaces/ns/extensions/my-ext");
  EXPECT_EQ(err.Message(), "extensions.clusters.zelto.tessaly.com \"my-ext\" not found");
  EXPECT_TRUE(IsNotFound(err));
  // The mark for client-made statuses must be missing, since this one came from the server.
  EXPECT_FALSE(IsUnexpectedServerError(err));
  const Status* s = OwnStatus(err);
  ASSERT_TRUE(s && s->Details);
  EXPECT_EQ(s->Details->Name, "my-ext");

  // The content type may carry parameters; the code of the answer does not override the body's.
  auto conflict = FromResponse(
      409, "application/json; charset=utf-8",
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"busy","reason":"Conflict","code":409})",
      "PATCH", "/api/v1/namespaces/ns/configmaps/c");
  // This body has no metadata or details, and its text and reason still come through.
  EXPECT_EQ(conflict.Message(), "busy");
  EXPECT_TRUE(IsConflict(conflict));
}

// The message is built from the code, then the lower-cased verb, resource and name that the URL
// addresses. URLs without a resource, such as /api or /version, get no such ending. Text bodies
// fill in the 403, 415, 500 and 502 rows, trimmed of outer white space, but not the 404 one. JSON
// that is no usable Status becomes "unknown", while the same kind of text without a content type
// is quoted and escaped. For 409 the method picks the reason: POST gives AlreadyExists, PUT gives
// Conflict.
TEST(FromResponseTest, AnswersWithoutAStatusGetTheClientTexts) {
  struct Case {
    int code;
    std::string content_type;
    std::string body;
    std::string method;
    std::string url;
    std::string message;
    std::string reason;
  };
  // The "log" part and the query must not reach the message, which ends in "(get pods web-0)".
  const std::string pod_log =
      "https://10.0.0.1:6443/api/v1/namespaces/ns/pods/web-0/log?follow=true";
  const std::vector<Case> cases = {
      {404, "", "", "GET", pod_log,
       "the server could not find the requested resource (get pods web-0)", "NotFound"},
      {404, "text/plain; charset=utf-8", "404 page not found\n", "GET", "/apis/x.io/v1",
       "the server could not find the requested resource", "NotFound"},
      {401, "application/json", "", "GET", "/api/v1/namespaces/ns/pods",
       "the server has asked for the client to provide credentials (get pods)", "Unauthorized"},
      {403, "text/plain", "  forbidden: User \"system:anonymous\" cannot get path \"/api\"\n",
       "GET", "/api", R"(forbidden: User "system:anonymous" cannot get path "/api")", "Forbidden"},
      {400, "text/html", "<html>bad</html>", "GET", "/api/v1/namespaces/ns/pods",
       "the server rejected our request for an unknown reason (get pods)", "BadRequest"},
      {405, "", "", "DELETE", "/api/v1/namespaces/ns/pods/p",
       "the server does not allow this method on the requested resource (delete pods p)",
       "MethodNotAllowed"},
      {406, "", "", "GET", "/version",
       "the server was unable to respond with a content type that the client supports",
       "NotAcceptable"},
      {409, "", "", "POST", "/api/v1/namespaces/ns/configmaps",
       "the server reported a conflict (post configmaps)", "AlreadyExists"},
      {409, "", "", "PUT", "/api/v1/namespaces/ns/configmaps/c",
       "the server reported a conflict (put configmaps c)", "Conflict"},
      {415, "text/plain", "unsupported media type \"text/yaml\"", "PATCH",
       "/api/v1/namespaces/ns/configmaps/c",
       "unsupported media type \"text/yaml\" (patch configmaps c)", "UnsupportedMediaType"},
      {422, "", "", "POST", "/apis/apps/v1/namespaces/ns/deployments",
       "the server rejected our request due to an error in our request (post deployments.apps)",
       "Invalid"},
      {429, "", "", "GET", "/api/v1/namespaces/ns/pods",
       "the server has received too many requests and has asked us to try again later (get "
       "pods)",
       "TooManyRequests"},
      {500, "application/json", R"({"some":"json"})", "GET", pod_log,
       "an error on the server (\"unknown\") has prevented the request from succeeding (get pods "
       "web-0)",
       "InternalError"},
      {502, "text/plain", "upstream connect error\r\n", "GET", "/api/v1/namespaces",
       "an error on the server (\"upstream connect error\") has prevented the request from "
       "succeeding (get namespaces)",
       "InternalError"},
      {500, "application/octet-stream", "\x01\x02", "GET", "/api",
       "an error on the server (\"unknown\") has prevented the request from succeeding",
       "InternalError"},
      {500, "", "plain words", "GET", "/api/v1/namespaces/ns",
       "an error on the server (\"plain words\") has prevented the request from succeeding (get "
       "namespaces ns)",
       "InternalError"},
      {503, "", "", "GET", "/apis/clusters.zelto.tessaly.com/v1alpha1/namespaces/ns/extensions/e",
       "the server is currently unable to handle the request (get "
       "extensions.clusters.zelto.tessaly.com e)",
       "ServiceUnavailable"},
      {504, "", "", "GET", "/api/v1/namespaces/ns/pods/p",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request (get pods p)",
       "Timeout"},
      {418, "", "", "GET", "/api/v1/namespaces/ns/pods/p",
       "the server responded with the status code 418 but did not return more information (get "
       "pods p)",
       ""},
      // A Status that reports success, or a document that is not a Status, tells nothing.
      {500, "application/json", R"({"kind":"Status","status":"Success","message":"ok"})", "GET",
       "/api", "an error on the server (\"unknown\") has prevented the request from succeeding",
       "InternalError"},
      {404, "application/json", R"({"kind":"Pod","message":"not me"})", "GET", "/api",
       "the server could not find the requested resource", "NotFound"},
      {500, "application/json", R"({"kind":"Status","status":"Failure","code":"five"})", "GET",
       "/api", "an error on the server (\"unknown\") has prevented the request from succeeding",
       "InternalError"},
      {500, "application/json", "{not json", "GET", "/api",
       "an error on the server (\"unknown\") has prevented the request from succeeding",
       "InternalError"},
      {500, "", R"({"kind":"Status")", "GET", "/api",
       "an error on the server (\"{\\\"kind\\\":\\\"Status\\\"\") has prevented the request from "
       "succeeding",
       "InternalError"},
  };
  for (const auto& c : cases) {
    auto err = FromResponse(c.code, c.content_type, c.body, c.method, c.url);
    // Many rows share a code or a URL, so a failure prints both to identify the row.
    EXPECT_EQ(err.Message(), c.message) << c.code << " " << c.url;
    const Status* s = OwnStatus(err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Reason, c.reason) << c.message;
    // The answer's own code is kept even where the reason is shared or empty: 502 stays 502 under
    // InternalError, and 418 has no reason at all.
    EXPECT_EQ(s->Code, c.code);
    EXPECT_TRUE(IsUnexpectedServerError(err)) << c.message;
  }
}

// A text body is quoted in the message only up to 2048 bytes, so 5000 bytes of input leave 2048
// between the quotes, with nothing added to show the cut.
TEST(FromResponseTest, LongTextBodiesAreCut) {
  std::string body(5000, 'x');
  auto err = FromResponse(500, "text/plain", body, "GET", "/api");
  EXPECT_EQ(err.Message(), "an error on the server (\"" + std::string(2048, 'x') +
                               "\") has prevented the request from succeeding");
}

// The delay is a separate argument, so it must reach the made-up status even though this answer
// has neither body nor content type.
TEST(FromResponseTest, RetryAfterIsKept) {
  auto err = FromResponse(429, "", "", "GET", "/api/v1/namespaces/ns/pods", 5);
  EXPECT_TRUE(IsTooManyRequests(err));
  EXPECT_EQ(SuggestsClientDelay(err), 5);
}

}  // namespace
}  // namespace kube
