package main

import (
	"fmt"
	"regexp"
	"sort"
	"strconv"
	"strings"
)

// Label selectors in the Kubernetes text syntax: equality-based (=, ==, !=) and set-based (in,
// notin, exists, !exists), plus the numeric > and < the API server also accepts.

type labelOp int

const (
	opEquals labelOp = iota
	opNotEquals
	opIn
	opNotIn
	opExists
	opDoesNotExist
	opGreater
	opLess
)

type labelRequirement struct {
	Key    string
	Op     labelOp
	Values []string
}

type labelSelector []labelRequirement

func (s labelSelector) Matches(labels map[string]string) bool {
	for _, r := range s {
		if !r.matches(labels) {
			return false
		}
	}
	return true
}

func (r labelRequirement) matches(labels map[string]string) bool {
	v, has := labels[r.Key]
	switch r.Op {
	case opEquals, opIn:
		if !has {
			return false
		}
		for _, x := range r.Values {
			if x == v {
				return true
			}
		}
		return false
	case opNotEquals, opNotIn:
		if !has {
			return true
		}
		for _, x := range r.Values {
			if x == v {
				return false
			}
		}
		return true
	case opExists:
		return has
	case opDoesNotExist:
		return !has
	case opGreater, opLess:
		if !has {
			return false
		}
		lv, err := strconv.ParseInt(v, 10, 64)
		if err != nil {
			return false
		}
		rv, _ := strconv.ParseInt(r.Values[0], 10, 64)
		if r.Op == opGreater {
			return lv > rv
		}
		return lv < rv
	}
	return false
}

type tokKind int

const (
	tkEnd tokKind = iota
	tkIdent
	tkComma
	tkOpen
	tkClose
	tkNot
	tkEq
	tkDoubleEq
	tkNotEq
	tkIn
	tkNotIn
	tkGt
	tkLt
)

type token struct {
	kind tokKind
	text string
}

func isSpecial(c byte) bool {
	switch c {
	case '!', '=', '>', '<', ',', '(', ')':
		return true
	}
	return false
}

func isSpace(c byte) bool { return c == ' ' || c == '\t' || c == '\r' || c == '\n' }

func lexSelector(s string) []token {
	var out []token
	i := 0
	for i < len(s) {
		c := s[i]
		switch {
		case isSpace(c):
			i++
		case isSpecial(c):
			two := ""
			if i+1 < len(s) {
				two = s[i : i+2]
			}
			switch {
			case two == "==":
				out = append(out, token{tkDoubleEq, two})
				i += 2
			case two == "!=":
				out = append(out, token{tkNotEq, two})
				i += 2
			default:
				k := map[byte]tokKind{'!': tkNot, '=': tkEq, '>': tkGt, '<': tkLt, ',': tkComma, '(': tkOpen, ')': tkClose}[c]
				out = append(out, token{k, string(c)})
				i++
			}
		default:
			j := i
			for j < len(s) && !isSpace(s[j]) && !isSpecial(s[j]) {
				j++
			}
			w := s[i:j]
			switch w {
			case "in":
				out = append(out, token{tkIn, w})
			case "notin":
				out = append(out, token{tkNotIn, w})
			default:
				out = append(out, token{tkIdent, w})
			}
			i = j
		}
	}
	return append(out, token{tkEnd, ""})
}

var (
	qualifiedNameRE = regexp.MustCompile(`^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$`)
	dnsSubdomainRE  = regexp.MustCompile(`^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$`)
)

func validateLabelKey(k string) error {
	name := k
	if i := strings.IndexByte(k, '/'); i >= 0 {
		prefix := k[:i]
		name = k[i+1:]
		if len(prefix) == 0 || len(prefix) > 253 || !dnsSubdomainRE.MatchString(prefix) {
			return fmt.Errorf("key: Invalid value: %q: prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character", k)
		}
	}
	if len(name) == 0 || len(name) > 63 || !qualifiedNameRE.MatchString(name) {
		return fmt.Errorf("key: Invalid value: %q: name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')", k)
	}
	return nil
}

func validateLabelValue(k, v string) error {
	if v == "" {
		return nil
	}
	if len(v) > 63 || !qualifiedNameRE.MatchString(v) {
		return fmt.Errorf("values[0][%s]: Invalid value: %q: a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')", k, v)
	}
	return nil
}

func parseLabelSelector(s string) (labelSelector, error) {
	toks := lexSelector(s)
	p := 0
	var sel labelSelector
	if toks[0].kind == tkEnd {
		return nil, nil
	}
	for {
		var r labelRequirement
		if toks[p].kind == tkNot {
			p++
			if toks[p].kind != tkIdent {
				return nil, fmt.Errorf("found '%s', expected: identifier after '!'", toks[p].text)
			}
			r = labelRequirement{Key: toks[p].text, Op: opDoesNotExist}
			p++
		} else {
			if toks[p].kind != tkIdent {
				return nil, fmt.Errorf("found '%s', expected: !, identifier, or 'end of string'", toks[p].text)
			}
			r.Key = toks[p].text
			p++
			switch toks[p].kind {
			case tkEnd, tkComma:
				r.Op = opExists
			case tkEq, tkDoubleEq, tkNotEq, tkGt, tkLt:
				r.Op = map[tokKind]labelOp{tkEq: opEquals, tkDoubleEq: opEquals, tkNotEq: opNotEquals, tkGt: opGreater, tkLt: opLess}[toks[p].kind]
				p++
				switch toks[p].kind {
				case tkIdent:
					r.Values = []string{toks[p].text}
					p++
				case tkEnd, tkComma:
					r.Values = []string{""}
				default:
					return nil, fmt.Errorf("found '%s', expected: identifier", toks[p].text)
				}
			case tkIn, tkNotIn:
				if toks[p].kind == tkIn {
					r.Op = opIn
				} else {
					r.Op = opNotIn
				}
				p++
				if toks[p].kind != tkOpen {
					return nil, fmt.Errorf("found '%s', expected: '('", toks[p].text)
				}
				p++
				for {
					if toks[p].kind == tkClose {
						p++
						break
					}
					if toks[p].kind == tkIdent {
						r.Values = append(r.Values, toks[p].text)
						p++
					} else if toks[p].kind == tkComma {
						// an empty value between commas
						r.Values = append(r.Values, "")
					} else {
						return nil, fmt.Errorf("found '%s', expected: ',', ')' or identifier", toks[p].text)
					}
					if toks[p].kind == tkComma {
						p++
						if toks[p].kind == tkClose {
							r.Values = append(r.Values, "")
						}
						continue
					}
					if toks[p].kind != tkClose {
						return nil, fmt.Errorf("found '%s', expected: ',' or ')'", toks[p].text)
					}
				}
				if len(r.Values) == 0 {
					return nil, fmt.Errorf("for 'in', 'notin' operators, values set can't be empty")
				}
			default:
				return nil, fmt.Errorf("found '%s', expected: in, notin, =, ==, !=, gt, lt", toks[p].text)
			}
		}
		if err := validateLabelKey(r.Key); err != nil {
			return nil, err
		}
		for _, v := range r.Values {
			if r.Op == opGreater || r.Op == opLess {
				if _, err := strconv.ParseInt(v, 10, 64); err != nil {
					return nil, fmt.Errorf("for 'Gt', 'Lt' operators, the value must be an integer")
				}
				continue
			}
			if err := validateLabelValue(r.Key, v); err != nil {
				return nil, err
			}
		}
		sort.Strings(r.Values)
		sel = append(sel, r)
		switch toks[p].kind {
		case tkEnd:
			return sel, nil
		case tkComma:
			p++
			if toks[p].kind == tkEnd {
				return nil, fmt.Errorf("found '', expected: identifier after ','")
			}
		default:
			return nil, fmt.Errorf("found '%s', expected: ',' or 'end of string'", toks[p].text)
		}
	}
}

// Field selectors: comma-separated key=value, key==value and key!=value terms, with \ escaping
// of ',', '=', '!' and '\' inside values.

type fieldTerm struct {
	Field  string
	Value  string
	Negate bool
}

type fieldSelector []fieldTerm

func splitUnescaped(s string, sep byte) []string {
	var parts []string
	var cur strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c == '\\' && i+1 < len(s) {
			cur.WriteByte(c)
			cur.WriteByte(s[i+1])
			i++
			continue
		}
		if c == sep {
			parts = append(parts, cur.String())
			cur.Reset()
			continue
		}
		cur.WriteByte(c)
	}
	return append(parts, cur.String())
}

func unescapeFieldValue(s string) (string, error) {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		c := s[i]
		if c == '\\' {
			if i+1 >= len(s) {
				return "", fmt.Errorf("invalid field selector: unterminated escape sequence")
			}
			n := s[i+1]
			if n != '\\' && n != ',' && n != '=' && n != '!' {
				return "", fmt.Errorf("invalid field selector: invalid escape sequence: \\%c", n)
			}
			b.WriteByte(n)
			i++
			continue
		}
		if c == ',' || c == '=' {
			return "", fmt.Errorf("invalid field selector: unescaped %c in value", c)
		}
		b.WriteByte(c)
	}
	return b.String(), nil
}

func parseFieldSelector(s string) (fieldSelector, error) {
	if strings.TrimSpace(s) == "" {
		return nil, nil
	}
	var sel fieldSelector
	for _, part := range splitUnescaped(s, ',') {
		if part == "" {
			continue
		}
		var t fieldTerm
		// find the first unescaped operator
		idx, oplen := -1, 0
		for i := 0; i < len(part); i++ {
			if part[i] == '\\' {
				i++
				continue
			}
			if strings.HasPrefix(part[i:], "!=") {
				idx, oplen, t.Negate = i, 2, true
				break
			}
			if strings.HasPrefix(part[i:], "==") {
				idx, oplen = i, 2
				break
			}
			if part[i] == '=' {
				idx, oplen = i, 1
				break
			}
		}
		if idx < 0 {
			return nil, fmt.Errorf("invalid selector: '%s'; can't understand '%s'", s, part)
		}
		t.Field = strings.TrimSpace(part[:idx])
		v, err := unescapeFieldValue(part[idx+oplen:])
		if err != nil {
			return nil, err
		}
		t.Value = v
		sel = append(sel, t)
	}
	return sel, nil
}

func (s fieldSelector) Matches(fields map[string]string) bool {
	for _, t := range s {
		v := fields[t.Field]
		if (v == t.Value) == t.Negate {
			return false
		}
	}
	return true
}

// check tells whether every field the selector names is one the resource supports.
func (s fieldSelector) check(supported map[string]bool, gr groupResource) error {
	for _, t := range s {
		if !supported[t.Field] {
			if gr.Group != "" && !builtinGroups[gr.Group] {
				return fmt.Errorf("%q is not a known field selector: only \"metadata.name\", \"metadata.namespace\"", t.Field)
			}
			return fmt.Errorf("field label not supported: %s", t.Field)
		}
	}
	return nil
}

var builtinGroups = map[string]bool{"": true, "apps": true, "batch": true, "rbac.authorization.k8s.io": true, "apiextensions.k8s.io": true}
