// Accept and Accept-Encoding are lists of elements with parameters, split outside quoted
// strings. Refused (q=0) and malformed elements are dropped first; the choice then follows the
// weights, with the order written (and concrete types before wildcards) breaking ties.
#include "platform/metrics/negotiation.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/strings.h"

namespace platform::metrics {
namespace {

// Only ASCII A-Z are changed, so bytes of non-ASCII text pass through unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Used for element values and parameter names. Parameter values keep their case, so the proto
// parameter below is compared case-sensitively.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Splits on `sep` outside double-quoted strings (a backslash escapes inside them).
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Skipping the escaped character stops a quoted \" from ending the string. A separator
        // inside quotes does not split, and an unterminated quote swallows the rest of the input.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is always pushed, so an empty input gives one empty part. Example: a;b="x,y",c
  // split on ',' gives a;b="x,y" and c.
  parts.push_back(s.substr(start));
  return parts;
}

std::string unquote(std::string_view v) {
  // A value not quoted on both ends is returned as written.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash is dropped and the next character kept, so "a\"b" becomes a"b. A backslash just
    // before the closing quote is kept.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// A q-value as RFC 9110 writes it ("0", "0.5", "1.000"); nullopt when malformed.
std::optional<double> parseQ(std::string_view v) {
  v = TrimSpaceAscii(v);
  // More than five characters is refused, so "1.000" passes but "0.0001" does not.
  if (v.empty() || v.size() > 5) return std::nullopt;
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole text must parse and lie in [0, 1]; the negated test also rejects NaN.
  if (ec != std::errc() || end != v.data() + v.size() || !(q >= 0 && q <= 1)) return std::nullopt;
  return q;
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

struct Element {
  std::string value;  // media range or coding, lower case
  std::vector<Param> params;
  double q = 1;
  const std::string* param(std::string_view name) const {
    for (const auto& p : params) {
      if (p.name == name) return &p.value;
    }
    return nullptr;
  }
};

// The elements of a header list, without those that are refused (q=0) or malformed.
std::vector<Element> parseList(std::string_view header) {
  std::vector<Element> out;
  for (std::string_view part : splitOutsideQuotes(header, ',')) {
    auto fields = splitOutsideQuotes(part, ';');
    Element e;
    e.value = lowered(TrimSpaceAscii(fields[0]));
    // Empty elements, such as those from an empty header or ",,", are skipped.
    if (e.value.empty()) continue;
    bool ok = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      size_t eq = f.find('=');
      // A parameter without '=' is ignored rather than rejecting the element.
      if (eq == std::string_view::npos) continue;
      std::string name = lowered(TrimSpaceAscii(f.substr(0, eq)));
      std::string_view value = TrimSpaceAscii(f.substr(eq + 1));
      if (name == "q") {
        auto q = parseQ(value);
        // A malformed q drops the whole element, not just the weight.
        if (!q)
          ok = false;
        else
          e.q = *q;
      } else {
        e.params.push_back({std::move(name), unquote(value)});
      }
    }
    // q=0 marks a refusal: "gzip;q=0, identity" keeps only identity.
    if (ok && e.q > 0) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  std::vector<Element> ranges = parseList(accept);
  auto wildcards = [](const Element& e) {
    size_t slash = e.value.find('/');
    std::string_view type = std::string_view(e.value).substr(0, slash);
    std::string_view sub =
        slash == std::string::npos ? "*" : std::string_view(e.value).substr(slash + 1);
    return (type == "*" ? 2 : 0) + (sub == "*" ? 1 : 0);
  };
  std::stable_sort(ranges.begin(), ranges.end(), [&](const Element& a, const Element& b) {
    if (a.q != b.q) return a.q > b.q;
    return wildcards(a) < wildcards(b);
  });
  // The first range naming a supported format wins; wildcards and unknown types match no branch
  // and are passed over.
  for (const auto& r : ranges) {
    const std::string* version = r.param("version");
    std::string_view ver = version ? std::string_view(*version) : std::string_view();
    if (r.value == "application/vnd.google.protobuf") {
      const std::string* proto = r.param("proto");
      const std::string* encoding = r.param("encoding");
      // The proto parameter must match exactly and the encoding must be one of three known values;
      // otherwise the range is skipped.
      if (proto && *proto == "io.prometheus.client.MetricFamily" && encoding) {
        if (*encoding == "delimited") return Format::kProtoDelimited;
        if (*encoding == "text") return Format::kProtoText;
        if (*encoding == "compact-text") return Format::kProtoCompact;
      }
    } else if (r.value == "text/plain") {
      // Other text/plain versions fall through to the later ranges.
      if (ver.empty() || ver == "0.0.4") return Format::kText;
    } else if (r.value == "application/openmetrics-text") {
      if (ver == "1.0.0") return Format::kOpenMetrics100;
      if (ver.empty() || ver == "0.0.1") return Format::kOpenMetrics001;
    }
  }
  // Reached on an empty header or when no range names a supported format.
  return Format::kText;
}

Compression NegotiateCompression(std::string_view accept_encoding) {
  std::vector<Element> codings = parseList(accept_encoding);
  // The offers in the order of preference on equal weight; a coding must weigh more than
  // the best so far to replace it.
  static constexpr std::pair<std::string_view, Compression> kOffers[] = {
      {"identity", Compression::kIdentity}, {"gzip", Compression::kGzip}};
  Compression best = Compression::kIdentity;
  // -1 lets any kept coding win, since parseList keeps only q > 0.
  double best_q = -1;
  // Offers form the outer loop and replacement needs strictly greater weight, so identity wins
  // ties. "gzip, identity" gives identity, "gzip, identity;q=0.5" gives gzip, and "*" alone gives
  // identity.
  for (const auto& [name, compression] : kOffers) {
    for (const auto& c : codings) {
      if (c.q > best_q && (c.value == "*" || c.value == name)) {
        best_q = c.q;
        best = compression;
      }
    }
  }
  // With no listed coding matching an offer, identity is returned.
  return best;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kOpenMetrics100:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    case Format::kOpenMetrics001:
      return "application/openmetrics-text; version=0.0.1; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompact:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  // Reached only for a value outside the enumerators handled above.
  return "text/plain; version=0.0.4; charset=utf-8";
}

}  // namespace platform::metrics
