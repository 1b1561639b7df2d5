package main

import (
	"encoding/json"
	"fmt"
	"net/http"
	"strings"
)

// apiError is an answer of the API in the real server's Status form.
type apiError struct {
	Code    int
	Reason  string
	Message string
	Details map[string]interface{}
}

func (e *apiError) Error() string { return e.Message }

// statusBody is ordered as the real server writes it.
type statusBody struct {
	Kind       string                 `json:"kind"`
	APIVersion string                 `json:"apiVersion"`
	Metadata   map[string]interface{} `json:"metadata"`
	Status     string                 `json:"status"`
	Message    string                 `json:"message,omitempty"`
	Reason     string                 `json:"reason,omitempty"`
	Details    map[string]interface{} `json:"details,omitempty"`
	Code       int                    `json:"code"`
}

func (e *apiError) body() statusBody {
	return statusBody{Kind: "Status", APIVersion: "v1", Metadata: map[string]interface{}{},
		Status: "Failure", Message: e.Message, Reason: e.Reason, Details: e.Details, Code: e.Code}
}

func (e *apiError) object() map[string]interface{} {
	var m map[string]interface{}
	b, _ := json.Marshal(e.body())
	_ = json.Unmarshal(b, &m)
	return m
}

func writeAPIError(w http.ResponseWriter, e *apiError) {
	b, _ := json.Marshal(e.body())
	w.Header().Set("Content-Type", "application/json")
	w.Header().Set("Cache-Control", "no-cache, private")
	w.WriteHeader(e.Code)
	w.Write(b)
	w.Write([]byte("\n"))
}

// groupResource names a resource the way error messages of the real server do.
type groupResource struct{ Group, Resource string }

func (gr groupResource) String() string {
	if gr.Group == "" {
		return gr.Resource
	}
	return gr.Resource + "." + gr.Group
}

func grDetails(gr groupResource, name string) map[string]interface{} {
	d := map[string]interface{}{}
	if name != "" {
		d["name"] = name
	}
	if gr.Group != "" {
		d["group"] = gr.Group
	}
	if gr.Resource != "" {
		d["kind"] = gr.Resource
	}
	return d
}

func errNotFound(gr groupResource, name string) *apiError {
	return &apiError{Code: 404, Reason: "NotFound", Message: fmt.Sprintf("%s %q not found", gr, name),
		Details: grDetails(gr, name)}
}

func errPathNotFound() *apiError {
	return &apiError{Code: 404, Reason: "NotFound", Message: "the server could not find the requested resource",
		Details: map[string]interface{}{}}
}

func errAlreadyExists(gr groupResource, name string) *apiError {
	return &apiError{Code: 409, Reason: "AlreadyExists", Message: fmt.Sprintf("%s %q already exists", gr, name),
		Details: grDetails(gr, name)}
}

func errConflict(gr groupResource, name, why string) *apiError {
	return &apiError{Code: 409, Reason: "Conflict",
		Message: fmt.Sprintf("Operation cannot be fulfilled on %s %q: %s", gr, name, why),
		Details: grDetails(gr, name)}
}

const staleObjectText = "the object has been modified; please apply your changes to the latest version and try again"

func errBadRequest(msg string) *apiError {
	return &apiError{Code: 400, Reason: "BadRequest", Message: msg}
}

func errMethodNotAllowed() *apiError {
	return &apiError{Code: 405, Reason: "MethodNotAllowed",
		Message: "the server does not allow this method on the requested resource", Details: map[string]interface{}{}}
}

func errUnsupportedMediaType(ct string, accepted []string) *apiError {
	return &apiError{Code: 415, Reason: "UnsupportedMediaType",
		Message: fmt.Sprintf("the body of the request was in an unknown format - accepted media types include: %s",
			strings.Join(accepted, ", "))}
}

func errUnauthorized() *apiError {
	return &apiError{Code: 401, Reason: "Unauthorized", Message: "Unauthorized"}
}

func errInternal(err error) *apiError {
	return &apiError{Code: 500, Reason: "InternalError", Message: fmt.Sprintf("Internal error occurred: %v", err),
		Details: map[string]interface{}{"causes": []interface{}{map[string]interface{}{"message": err.Error()}}}}
}

func errExpired(msg string) *apiError {
	return &apiError{Code: 410, Reason: "Expired", Message: msg}
}

// fieldError is one cause of an Invalid answer.
type fieldError struct {
	Field  string
	Value  interface{}
	Detail string
	Type   string // "FieldValueInvalid", "FieldValueRequired", ...
}

func (f fieldError) text() string {
	switch f.Type {
	case "FieldValueRequired":
		return "Required value"
	case "FieldValueForbidden":
		return "Forbidden: " + f.Detail
	}
	v, _ := json.Marshal(f.Value)
	s := string(v)
	if str, ok := f.Value.(string); ok {
		s = fmt.Sprintf("%q", str)
	}
	return fmt.Sprintf("Invalid value: %s: %s", s, f.Detail)
}

func errInvalid(group, kind, name string, errs []fieldError) *apiError {
	qualified := kind
	if group != "" {
		qualified = kind + "." + group
	}
	var texts []string
	var causes []interface{}
	for _, f := range errs {
		t := f.text()
		texts = append(texts, f.Field+": "+t)
		typ := f.Type
		if typ == "" {
			typ = "FieldValueInvalid"
		}
		causes = append(causes, map[string]interface{}{"reason": typ, "message": t, "field": f.Field})
	}
	agg := strings.Join(texts, ", ")
	if len(texts) > 1 {
		agg = "[" + agg + "]"
	}
	d := map[string]interface{}{"name": name, "kind": kind, "causes": causes}
	if group != "" {
		d["group"] = group
	}
	return &apiError{Code: 422, Reason: "Invalid", Message: fmt.Sprintf("%s %q is invalid: %s", qualified, name, agg),
		Details: d}
}

// errForCode builds the Status the real server would send for a bare code, for injected faults.
func errForCode(code int, ri *requestInfo, user string) *apiError {
	switch code {
	case 400:
		return errBadRequest("the server rejected our request for an unknown reason")
	case 401:
		return errUnauthorized()
	case 403:
		if ri != nil {
			return errForbidden(ri, user)
		}
		return &apiError{Code: 403, Reason: "Forbidden", Message: "forbidden"}
	case 404:
		if ri != nil && ri.Name != "" {
			return errNotFound(groupResource{ri.Group, ri.Resource}, ri.Name)
		}
		return errPathNotFound()
	case 405:
		return errMethodNotAllowed()
	case 409:
		name := ""
		gr := groupResource{}
		if ri != nil {
			name, gr = ri.Name, groupResource{ri.Group, ri.Resource}
		}
		return errConflict(gr, name, staleObjectText)
	case 410:
		return errExpired("too old resource version")
	case 415:
		return errUnsupportedMediaType("", []string{"application/json"})
	case 422:
		name, group, kind := "", "", ""
		if ri != nil {
			name, group, kind = ri.Name, ri.Group, ri.Resource
		}
		return errInvalid(group, kind, name, []fieldError{{Field: "metadata", Value: "", Detail: "rejected"}})
	case 429:
		return &apiError{Code: 429, Reason: "TooManyRequests", Message: "Too many requests, please try again later.",
			Details: map[string]interface{}{"retryAfterSeconds": 1}}
	case 500:
		return errInternal(fmt.Errorf("injected failure"))
	case 503:
		return &apiError{Code: 503, Reason: "ServiceUnavailable", Message: "the server is currently unable to handle the request"}
	case 504:
		return &apiError{Code: 504, Reason: "Timeout", Message: "the server was unable to return a response in the time allotted, but may still be processing the request"}
	}
	return &apiError{Code: code, Reason: "", Message: fmt.Sprintf("an error on the server (%q) has prevented the request from succeeding", http.StatusText(code))}
}

func errForbidden(ri *requestInfo, user string) *apiError {
	res := ri.Resource
	if ri.Subresource != "" {
		res += "/" + ri.Subresource
	}
	msg := ""
	if ri.Resource == "" {
		msg = fmt.Sprintf("forbidden: User %q cannot %s path %q", user, strings.ToLower(ri.Verb), ri.Path)
	} else {
		subject := groupResource{ri.Group, ri.Resource}.String()
		if ri.Name != "" {
			subject += fmt.Sprintf(" %q", ri.Name)
		}
		msg = fmt.Sprintf("%s is forbidden: User %q cannot %s resource %q in API group %q", subject, user, ri.Verb, res, ri.Group)
		if ri.Namespace != "" {
			msg += fmt.Sprintf(" in the namespace %q", ri.Namespace)
		} else {
			msg += " at the cluster scope"
		}
	}
	return &apiError{Code: 403, Reason: "Forbidden", Message: msg, Details: grDetails(groupResource{ri.Group, ri.Resource}, ri.Name)}
}
