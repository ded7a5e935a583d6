#include "platform/metrics/exposition.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "metrics.pb.h"
#include "platform/base/strings.h"

namespace platform::metrics {
namespace {

namespace pb = io::prometheus::client;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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
  parts.push_back(s.substr(start));
  return parts;
}

std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// A q-value as RFC 9110 writes it ("0", "0.5", "1.000"); nullopt when malformed.
std::optional<double> parseQ(std::string_view v) {
  v = TrimSpaceAscii(v);
  if (v.empty() || v.size() > 5) return std::nullopt;
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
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
    if (e.value.empty()) continue;
    bool ok = true;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = lowered(TrimSpaceAscii(f.substr(0, eq)));
      std::string_view value = TrimSpaceAscii(f.substr(eq + 1));
      if (name == "q") {
        auto q = parseQ(value);
        if (!q) ok = false;
        else e.q = *q;
      } else {
        e.params.push_back({std::move(name), unquote(value)});
      }
    }
    if (ok && e.q > 0) out.push_back(std::move(e));
  }
  return out;
}

void escapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
}

void encodeText(const std::vector<MetricFamily>& families, bool open_metrics, std::string& out) {
  for (const auto& fam : families) {
    out += "# HELP ";
    out += fam.name;
    out += ' ';
    escapeInto(out, fam.help, open_metrics);
    out += "\n# TYPE ";
    out += fam.name;
    out += " gauge\n";
    for (const auto& m : fam.metrics) {
      out += fam.name;
      if (!m.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < m.labels.size(); ++i) {
          if (i) out += ',';
          out += m.labels[i].name;
          out += "=\"";
          escapeInto(out, m.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatValue(m.value, open_metrics);
      out += '\n';
    }
  }
  if (open_metrics) out += "# EOF\n";
}

pb::MetricFamily toProto(const MetricFamily& fam) {
  pb::MetricFamily p;
  p.set_name(fam.name);
  p.set_help(fam.help);
  p.set_type(pb::GAUGE);
  for (const auto& m : fam.metrics) {
    pb::Metric* pm = p.add_metric();
    for (const auto& l : m.labels) {
      pb::LabelPair* lp = pm->add_label();
      lp->set_name(l.name);
      lp->set_value(l.value);
    }
    pm->mutable_gauge()->set_value(m.value);
  }
  return p;
}

void encodeProto(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(format == Format::kProtoCompact);
  for (const auto& fam : families) {
    pb::MetricFamily p = toProto(fam);
    if (format == Format::kProtoDelimited) {
      std::string bytes = p.SerializeAsString();
      char varint[10];
      uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
          static_cast<uint32_t>(bytes.size()), reinterpret_cast<uint8_t*>(varint));
      out.append(varint, reinterpret_cast<char*>(end) - varint);
      out += bytes;
      continue;
    }
    std::string text;
    printer.PrintToString(p, &text);
    if (format == Format::kProtoCompact) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    out += text;
    out += '\n';
  }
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
  for (const auto& r : ranges) {
    const std::string* version = r.param("version");
    std::string_view ver = version ? std::string_view(*version) : std::string_view();
    if (r.value == "application/vnd.google.protobuf") {
      const std::string* proto = r.param("proto");
      const std::string* encoding = r.param("encoding");
      if (proto && *proto == "io.prometheus.client.MetricFamily" && encoding) {
        if (*encoding == "delimited") return Format::kProtoDelimited;
        if (*encoding == "text") return Format::kProtoText;
        if (*encoding == "compact-text") return Format::kProtoCompact;
      }
    } else if (r.value == "text/plain") {
      if (ver.empty() || ver == "0.0.4") return Format::kText;
    } else if (r.value == "application/openmetrics-text") {
      if (ver == "1.0.0") return Format::kOpenMetrics100;
      if (ver.empty() || ver == "0.0.1") return Format::kOpenMetrics001;
    }
  }
  return Format::kText;
}

Compression NegotiateCompression(std::string_view accept_encoding) {
  std::vector<Element> codings = parseList(accept_encoding);
  // The offers in the order of preference on equal weight; a coding must weigh more than
  // the best so far to replace it.
  static constexpr std::pair<std::string_view, Compression> kOffers[] = {
      {"identity", Compression::kIdentity}, {"gzip", Compression::kGzip}};
  Compression best = Compression::kIdentity;
  double best_q = -1;
  for (const auto& [name, compression] : kOffers) {
    for (const auto& c : codings) {
      if (c.q > best_q && (c.value == "*" || c.value == name)) {
        best_q = c.q;
        best = compression;
      }
    }
  }
  return best;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kText: return "text/plain; version=0.0.4; charset=utf-8";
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
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::string FormatValue(double value, bool open_metrics) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return open_metrics ? "0.0" : "0";  // also -0
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  size_t e = s.find('e') + 1;
  if (s[e] == '+') ++e;
  int exp = 0;
  std::from_chars(s.data() + e, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, fixed.ptr - buf);
  if (open_metrics && out.find('.') == std::string::npos) out += ".0";
  return out;
}

void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  switch (format) {
    case Format::kText: encodeText(families, false, out); break;
    case Format::kOpenMetrics100:
    case Format::kOpenMetrics001: encodeText(families, true, out); break;
    case Format::kProtoDelimited:
    case Format::kProtoText:
    case Format::kProtoCompact: encodeProto(format, families, out); break;
  }
}

Result<std::string> Gzip(std::string_view data) {
  // One deflate state per thread, reset for every body: setting one up costs far more than
  // compressing a scrape. The fastest level: on a body of a few kilobytes of repetitive text it
  // compresses nearly as well as the default and takes half the time.
  struct Deflater {
    Deflater() {
      ok = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8,
                        Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
      if (ok) deflateEnd(&zs);
    }
    z_stream zs{};
    bool ok = false;
  };
  thread_local Deflater d;
  if (!d.ok) return Fail("gzip: cannot initialise the compressor");
  if (deflateReset(&d.zs) != Z_OK) return Fail("gzip: cannot reset the compressor");
  std::string out(deflateBound(&d.zs, data.size()), '\0');
  d.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.zs.avail_in = static_cast<uInt>(data.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.zs, Z_FINISH);
  if (rc != Z_STREAM_END) return Fail("gzip: " + std::string(d.zs.msg ? d.zs.msg : "deflate failed"));
  out.resize(out.size() - d.zs.avail_out);
  return out;
}

Exposition Expose(Registry& registry, std::string_view accept, std::string_view accept_encoding) {
  Exposition e;
  auto families = registry.Gather();
  if (!families) {
    e.status = 500;
    e.content_type = "text/plain; charset=utf-8";
    e.body = "An error has occurred while serving metrics:\n\n" + families.error().message();
    return e;
  }
  Format format = NegotiateFormat(accept);
  e.content_type = std::string(ContentType(format));
  Encode(format, *families, e.body);
  if (NegotiateCompression(accept_encoding) == Compression::kGzip) {
    // A compressor that fails leaves the body as it is, sent uncompressed.
    if (auto z = Gzip(e.body)) {
      e.body = std::move(*z);
      e.gzip = true;
    }
  }
  return e;
}

http::Handler HandlerFor(const std::shared_ptr<Registry>& registry) {
  return [registry](http::ResponseWriter& w, const http::ServerRequest& r) {
    Exposition e = Expose(*registry, r.header.Get("Accept"), r.header.Joined("Accept-Encoding"));
    w.header().Set("Content-Type", e.content_type);
    if (e.gzip) w.header().Set("Content-Encoding", "gzip");
    if (e.status != 200) w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(e.status);
    (void)w.Write(e.body);
  };
}

}  // namespace platform::metrics
