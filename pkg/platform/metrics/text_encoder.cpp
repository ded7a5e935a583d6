// The text formats: Prometheus text 0.0.4 and OpenMetrics 1.0.0 / 0.0.1, which differ only in
// the escaping of help texts, the form of integral values and the closing "# EOF".
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/metrics/encode.h"
#include "platform/metrics/internal/encoders.h"

namespace platform::metrics {
namespace {

// Escapes backslash and newline always, and double quotes only when quote is set. Help text
// therefore keeps its quotes in Prometheus text and escapes them in OpenMetrics, while label
// values always escape them.
void escapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

// Uses exponent form when the decimal exponent is below -4 or at least 6, and fixed form
// otherwise, both with the shortest digits that read back as the same double. For example, 1234567
// gives "1.234567e+06", 0.00001 gives "1e-05", and 42 gives "42", or "42.0" for OpenMetrics.
std::string FormatValue(double value, bool open_metrics) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return open_metrics ? "0.0" : "0";  // also -0
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  // The exponent starts after 'e'. A '+' sign is stepped over because std::from_chars does not
  // accept a leading plus, while a '-' is left for it to parse.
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

}  // namespace platform::metrics

namespace platform::metrics::internal {

void EncodeText(const std::vector<MetricFamily>& families, bool open_metrics, std::string& out) {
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
  // OpenMetrics output closes with the EOF marker once, after all families; Prometheus text has no
  // closing line.
  if (open_metrics) out += "# EOF\n";
}

}  // namespace platform::metrics::internal
