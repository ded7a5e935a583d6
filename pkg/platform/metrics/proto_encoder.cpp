// The protocol-buffer formats over our own metrics.proto: length-delimited MetricFamily
// messages, and the protobuf text format in its multi-line and compact (one line a family)
// forms.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <string>

#include "metrics.pb.h"
#include "platform/metrics/internal/encoders.h"

namespace platform::metrics::internal {
namespace {

namespace pb = io::prometheus::client;

// Copies one family into the generated message. Every family is typed GAUGE and every sample is
// stored as a gauge value, with its labels in the order the sample holds them.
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

}  // namespace

// Appends each family to out in the chosen format. The printer is configured once before the loop
// and is used only by the two text formats; single-line mode is on only for the compact one.
void EncodeProto(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  printer.SetSingleLineMode(format == Format::kProtoCompact);
  for (const auto& fam : families) {
    pb::MetricFamily p = toProto(fam);
    // A delimited message is its serialized size as a base-128 varint, then the bytes. For
    // example, a 300-byte message is prefixed by 0xAC 0x02. A 32-bit size needs at most 5 bytes,
    // so the 10-byte buffer suffices.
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
    // Single-line output can end in spaces; trimming them makes each compact family end exactly at
    // the newline added below.
    if (format == Format::kProtoCompact) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    out += text;
    out += '\n';
  }
}

}  // namespace platform::metrics::internal
