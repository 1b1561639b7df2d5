package main

import "testing"

func TestLabelSelectorMatching(t *testing.T) {
	labels := map[string]string{"app": "web", "tier": "front", "n": "5", "empty": ""}
	cases := []struct {
		sel  string
		want bool
	}{
		{"", true},
		{"app=web", true},
		{"app==web", true},
		{"app=db", false},
		{"app!=db", true},
		{"missing!=x", true}, // != matches objects without the label
		{"app in (db, web)", true},
		{"app in (db)", false},
		{"app notin (db)", true},
		{"app notin (web)", false},
		{"missing notin (web)", true},
		{"app", true},
		{"missing", false},
		{"!missing", true},
		{"!app", false},
		{"n>4", true},
		{"n<5", false},
		{"app=web,tier=front", true},
		{"app=web,tier=back", false},
		{"empty=", true},
		{"empty in (,x)", true},
		{"example.com/app", false},
	}
	for _, c := range cases {
		sel, err := parseLabelSelector(c.sel)
		if err != nil {
			t.Errorf("%q: unexpected error %v", c.sel, err)
			continue
		}
		if got := sel.Matches(labels); got != c.want {
			t.Errorf("%q matches %v = %v, want %v", c.sel, labels, got, c.want)
		}
	}
}

func TestLabelSelectorRejectsMalformedText(t *testing.T) {
	for _, s := range []string{
		"app in ()",
		"app in web",
		"app in (web",
		"app=web,",
		"=web",
		"app=web extra",
		"app=-bad-",
		"bad key=x",
		"n>x",
		"!",
		"-app",
		"app=" + string(make([]byte, 64)),
	} {
		if _, err := parseLabelSelector(s); err == nil {
			t.Errorf("%q: parsed, want an error", s)
		}
	}
}

func TestFieldSelector(t *testing.T) {
	fields := map[string]string{"status.phase": "Running", "metadata.name": "a,b=c", "metadata.namespace": "ns"}
	cases := []struct {
		sel  string
		want bool
	}{
		{"", true},
		{"status.phase=Running", true},
		{"status.phase==Running", true},
		{"status.phase!=Running", false},
		{"status.phase=Pending", false},
		{`metadata.name=a\,b\=c`, true},
		{"status.phase=Running,metadata.namespace=ns", true},
		{"status.phase=Running,metadata.namespace!=ns", false},
	}
	for _, c := range cases {
		sel, err := parseFieldSelector(c.sel)
		if err != nil {
			t.Errorf("%q: unexpected error %v", c.sel, err)
			continue
		}
		if got := sel.Matches(fields); got != c.want {
			t.Errorf("%q = %v, want %v", c.sel, got, c.want)
		}
	}
	for _, bad := range []string{"status.phase", `metadata.name=a\x`, "metadata.name=a=b"} {
		if _, err := parseFieldSelector(bad); err == nil {
			t.Errorf("%q: parsed, want an error", bad)
		}
	}
	sel, _ := parseFieldSelector("spec.unknown=x")
	if err := sel.check(registryPods().Fields, groupResource{"", "pods"}); err == nil || err.Error() != "field label not supported: spec.unknown" {
		t.Errorf("unsupported field: %v", err)
	}
}

func registryPods() *resourceInfo { return newRegistry().lookup("", "v1", "pods") }
