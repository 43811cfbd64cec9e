// core-reading reads configuration texts the way the proxy core does: with
// gopkg.in/yaml.v3, once into a generic tree (interface{}, merges applied,
// aliases followed, the first document only) and once into typed fields for
// the keys the helper's policies look at, and prints what it read, one line
// per text.
//
// Usage: core-reading [FILE...]
// With files, one line for each file. Without, it reads framed texts from
// standard input, each a decimal byte count, a line feed and that many bytes,
// and answers each with one line as soon as it is read.
//
// The line is a JSON object that uses \U escapes above U+FFFF (so it is also
// YAML): {"read":false,"error":"..."} when yaml.v3 cannot read the text at
// all, otherwise
//
//	{"read":true,
//	 "type-errors":["..."],          decoding went on past these (yaml.v3 keeps
//	                                  the fields it could set)
//	 "root":"mapping"|"null"|"sequence"|"scalar",
//	 "keys":["..."],                  the root's string keys, sorted
//	 "other-keys":N,                  the root's keys that are not strings
//	 "typed":{...},                   the typed fields that were set
//	 "generic":{...}}                 parts of the generic tree
//
// "typed" holds "mixed-port" (int), "allow-lan", "geo-auto-update" (bool),
// "log-level", "external-controller", "mode" (string), "tun" with "enable"
// (bool) and "route-exclude-address" ([]string), and "dns" with "enable"
// (bool) and "enhanced-mode" (string). A field is left out when the key is
// absent, null (yaml.v3 leaves a pointer nil then) or could not be decoded
// into its type (a sequence or mapping that fails only in part keeps the
// rest).
//
// "generic" holds "tun" (the kind of its value), "experimental" (its keys,
// when a mapping), "rules" (its text items, when a sequence), "proxies" (when
// a sequence: for each element either "other" or {"keys":[...],"type":...,
// "server":...,"name":...} with the values that are texts) and
// "proxy-groups" (likewise, with "name", "type" and "proxies", the text
// items of the group's "proxies" when a sequence).
package main

import (
	"bufio"
	"errors"
	"fmt"
	"io"
	"os"
	"sort"
	"strconv"
	"strings"
	"unicode/utf8"

	"gopkg.in/yaml.v3"
)

// field is a typed field that knows whether yaml.v3 set it. yaml.v3 leaves
// a field alone when its value is null or cannot be decoded into its type;
// a sequence or mapping whose elements or entries fail in part keeps the
// rest, and counts as set.
type field[T any] struct {
	set bool
	v   T
}

func (f *field[T]) UnmarshalYAML(n *yaml.Node) error {
	var v T
	err := n.Decode(&v)
	var te *yaml.TypeError
	partial := errors.As(err, &te) &&
		(n.Kind == yaml.SequenceNode && isSlice(v) || n.Kind == yaml.MappingNode && isRecord(v))
	if err == nil || partial {
		f.set, f.v = true, v
	}
	return err
}

func isSlice(v interface{}) bool {
	_, ok := v.([]string)
	return ok
}

func isRecord(v interface{}) bool {
	switch v.(type) {
	case tunFields, dnsFields:
		return true
	}
	return false
}

type tunFields struct {
	Enable              field[bool]     `yaml:"enable"`
	RouteExcludeAddress field[[]string] `yaml:"route-exclude-address"`
}

type dnsFields struct {
	Enable       field[bool]   `yaml:"enable"`
	EnhancedMode field[string] `yaml:"enhanced-mode"`
}

type typedFields struct {
	MixedPort          field[int]       `yaml:"mixed-port"`
	AllowLan           field[bool]      `yaml:"allow-lan"`
	LogLevel           field[string]    `yaml:"log-level"`
	ExternalController field[string]    `yaml:"external-controller"`
	Mode               field[string]    `yaml:"mode"`
	GeoAutoUpdate      field[bool]      `yaml:"geo-auto-update"`
	Tun                field[tunFields] `yaml:"tun"`
	DNS                field[dnsFields] `yaml:"dns"`
}

// quote renders s as a double-quoted string that JSON and YAML both read:
// printable ASCII as is, everything else escaped; invalid UTF-8 becomes
// U+FFFD.
func quote(s string) string {
	var b strings.Builder
	b.WriteByte('"')
	for len(s) > 0 {
		r, size := utf8.DecodeRuneInString(s)
		s = s[size:]
		switch {
		case r == '"' || r == '\\':
			b.WriteByte('\\')
			b.WriteRune(r)
		case r >= 0x20 && r < 0x7f:
			b.WriteRune(r)
		case r > 0xffff:
			fmt.Fprintf(&b, "\\U%08X", r)
		default:
			fmt.Fprintf(&b, "\\u%04X", r)
		}
	}
	b.WriteByte('"')
	return b.String()
}

func quoteAll(list []string) string {
	parts := make([]string, len(list))
	for i, s := range list {
		parts[i] = quote(s)
	}
	return "[" + strings.Join(parts, ",") + "]"
}

type object struct{ fields []string }

func (o *object) add(name, value string) { o.fields = append(o.fields, quote(name)+":"+value) }
func (o *object) String() string         { return "{" + strings.Join(o.fields, ",") + "}" }

// A mapping of the generic tree: its string keys (sorted), the number of
// other keys, and a look-up by string key.
type mapping struct {
	keys   []string
	others int
	values map[string]interface{}
}

func asMapping(v interface{}) (mapping, bool) {
	m := mapping{values: map[string]interface{}{}}
	switch t := v.(type) {
	case map[string]interface{}:
		for k, x := range t {
			m.keys = append(m.keys, k)
			m.values[k] = x
		}
	case map[interface{}]interface{}:
		for k, x := range t {
			if s, ok := k.(string); ok {
				m.keys = append(m.keys, s)
				m.values[s] = x
			} else {
				m.others++
			}
		}
	default:
		return m, false
	}
	sort.Strings(m.keys)
	return m, true
}

func kind(v interface{}) string {
	if v == nil {
		return "null"
	}
	if _, ok := asMapping(v); ok {
		return "mapping"
	}
	if _, ok := v.([]interface{}); ok {
		return "sequence"
	}
	return "scalar"
}

func textItems(v interface{}) (string, bool) {
	seq, ok := v.([]interface{})
	if !ok {
		return "", false
	}
	items := []string{}
	for _, x := range seq {
		if s, ok := x.(string); ok {
			items = append(items, s)
		}
	}
	return quoteAll(items), true
}

// An element of "proxies" or "proxy-groups": its keys and the named values
// that are texts, or "other" when it is not a mapping.
func element(v interface{}, texts []string, withMembers bool) string {
	m, ok := asMapping(v)
	if !ok {
		return quote("other")
	}
	o := &object{}
	o.add("keys", quoteAll(m.keys))
	for _, name := range texts {
		if s, ok := m.values[name].(string); ok {
			o.add(name, quote(s))
		}
	}
	if withMembers {
		if items, ok := textItems(m.values["proxies"]); ok {
			o.add("proxies", items)
		}
	}
	return o.String()
}

func elements(v interface{}, texts []string, withMembers bool) (string, bool) {
	seq, ok := v.([]interface{})
	if !ok {
		return "", false
	}
	parts := make([]string, len(seq))
	for i, x := range seq {
		parts[i] = element(x, texts, withMembers)
	}
	return "[" + strings.Join(parts, ",") + "]", true
}

func typedObject(c *typedFields) string {
	o := &object{}
	if c.MixedPort.set {
		o.add("mixed-port", strconv.Itoa(c.MixedPort.v))
	}
	if c.AllowLan.set {
		o.add("allow-lan", strconv.FormatBool(c.AllowLan.v))
	}
	if c.LogLevel.set {
		o.add("log-level", quote(c.LogLevel.v))
	}
	if c.ExternalController.set {
		o.add("external-controller", quote(c.ExternalController.v))
	}
	if c.Mode.set {
		o.add("mode", quote(c.Mode.v))
	}
	if c.GeoAutoUpdate.set {
		o.add("geo-auto-update", strconv.FormatBool(c.GeoAutoUpdate.v))
	}
	if c.Tun.set {
		t := &object{}
		if tun := c.Tun.v; tun.Enable.set {
			t.add("enable", strconv.FormatBool(tun.Enable.v))
		}
		if tun := c.Tun.v; tun.RouteExcludeAddress.set {
			t.add("route-exclude-address", quoteAll(tun.RouteExcludeAddress.v))
		}
		o.add("tun", t.String())
	}
	if c.DNS.set {
		d := &object{}
		if dns := c.DNS.v; dns.Enable.set {
			d.add("enable", strconv.FormatBool(dns.Enable.v))
		}
		if dns := c.DNS.v; dns.EnhancedMode.set {
			d.add("enhanced-mode", quote(dns.EnhancedMode.v))
		}
		o.add("dns", d.String())
	}
	return o.String()
}

// unmarshal is yaml.Unmarshal that also turns a panic into an error; type
// errors are returned apart, as the decoding goes on past them.
func unmarshal(text []byte, out interface{}) (typeErrors []string, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("panic: %v", r)
		}
	}()
	err = yaml.Unmarshal(text, out)
	var te *yaml.TypeError
	if errors.As(err, &te) {
		return te.Errors, nil
	}
	return nil, err
}

func reading(text []byte) string {
	var tree interface{}
	genericErrors, err := unmarshal(text, &tree)
	if err != nil {
		o := &object{}
		o.add("read", "false")
		o.add("error", quote(err.Error()))
		return o.String()
	}
	var typed typedFields
	typedErrors, err := unmarshal(text, &typed)
	if err != nil {
		typedErrors = append(typedErrors, err.Error())
	}

	o := &object{}
	o.add("read", "true")
	o.add("type-errors", quoteAll(append(genericErrors, typedErrors...)))
	o.add("root", quote(kind(tree)))
	root, _ := asMapping(tree)
	o.add("keys", quoteAll(root.keys))
	o.add("other-keys", strconv.Itoa(root.others))
	o.add("typed", typedObject(&typed))

	g := &object{}
	if v, ok := root.values["tun"]; ok {
		g.add("tun", quote(kind(v)))
	}
	if m, ok := asMapping(root.values["experimental"]); ok {
		g.add("experimental", quoteAll(m.keys))
	}
	if items, ok := textItems(root.values["rules"]); ok {
		g.add("rules", items)
	}
	if list, ok := elements(root.values["proxies"], []string{"type", "server", "name"}, false); ok {
		g.add("proxies", list)
	}
	if list, ok := elements(root.values["proxy-groups"], []string{"name", "type"}, true); ok {
		g.add("proxy-groups", list)
	}
	o.add("generic", g.String())
	return o.String()
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	if len(os.Args) > 1 {
		for _, name := range os.Args[1:] {
			text, err := os.ReadFile(name)
			if err != nil {
				fmt.Fprintln(os.Stderr, "core-reading:", err)
				os.Exit(2)
			}
			fmt.Fprintln(out, reading(text))
		}
		return
	}
	in := bufio.NewReader(os.Stdin)
	for {
		header, err := in.ReadString('\n')
		if err == io.EOF && header == "" {
			return
		}
		size, convErr := strconv.Atoi(strings.TrimSuffix(header, "\n"))
		if err != nil || convErr != nil || size < 0 {
			fmt.Fprintln(os.Stderr, "core-reading: bad frame header", quote(header))
			os.Exit(2)
		}
		text := make([]byte, size)
		if _, err := io.ReadFull(in, text); err != nil {
			fmt.Fprintln(os.Stderr, "core-reading: short frame:", err)
			os.Exit(2)
		}
		fmt.Fprintln(out, reading(text))
		out.Flush()
	}
}
