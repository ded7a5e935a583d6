/*
 * Tests value formatting and every exposition format: exact text for Prometheus text and
 * OpenMetrics, exact output for the protobuf text and compact forms, and a decode of the
 * length-delimited protobuf stream back into messages.
 */
#include "platform/metrics/encode.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "metrics.pb.h"

namespace platform::metrics {
namespace {

// Each row gives the text 0.0.4 form, then the OpenMetrics form, which differ only for plain
// integral values. Negative zero prints unsigned. 123456 (exponent 5) stays plain while 1e6
// (exponent 6) switches to exponent form. 0.0001 (exponent -4) stays plain while 0.00001 switches.
// The largest int64 rounds to the nearest double, 9.223372036854776e+18.
TEST(FormatValueTest, Table) {
  struct Case {
    double v;
    const char* text;
    const char* om;
  } cases[] = {
      {0, "0", "0.0"},
      {-0.0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {-3, "-3", "-3.0"},
      {90, "90", "90.0"},
      {0.5, "0.5", "0.5"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1e+06"},
      {1797398166, "1.797398166e+09", "1.797398166e+09"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {9.223372036854775807e18, "9.223372036854776e+18", "9.223372036854776e+18"},
      {std::numeric_limits<double>::infinity(), "+Inf", "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf", "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.v, false), c.text) << c.v;
    EXPECT_EQ(FormatValue(c.v, true), c.om) << c.v;
  }
}

// One family has a single unlabelled sample. The other has a help text and a label value carrying
// a quote, a backslash and a newline, to exercise escaping.
std::vector<MetricFamily> sampleFamilies() {
  return {
      {"malware_files_found", "Number of files", {{{}, 3}}},
      {"offsite_backup_status",
       "Status \"quoted\" with \\ and\nbreak",
       {{{{"type", "filesystem"}}, 1}, {{{"type", "my\"sq\\l\n"}}, 0}}},
  };
}

TEST(EncodeTest, TextFormats) {
  std::string text;
  Encode(Format::kText, sampleFamilies(), text);
  EXPECT_EQ(text, R"(# HELP malware_files_found Number of files
# TYPE malware_files_found gauge
malware_files_found 3
# HELP offsite_backup_status Status "quoted" with \\ and\nbreak
# TYPE offsite_backup_status gauge
offsite_backup_status{type="filesystem"} 1
offsite_backup_status{type="my\"sq\\l\n"} 0
)");
  // OpenMetrics also escapes the quote inside HELP, which text 0.0.4 leaves bare. It also adds
  // ".0" to integral values and ends with "# EOF".
  std::string om;
  Encode(Format::kOpenMetrics100, sampleFamilies(), om);
  EXPECT_EQ(om, R"(# HELP malware_files_found Number of files
# TYPE malware_files_found gauge
malware_files_found 3.0
# HELP offsite_backup_status Status \"quoted\" with \\ and\nbreak
# TYPE offsite_backup_status gauge
offsite_backup_status{type="filesystem"} 1.0
offsite_backup_status{type="my\"sq\\l\n"} 0.0
# EOF
)");
  // Even with no families, OpenMetrics output still carries its terminator.
  std::string empty;
  Encode(Format::kOpenMetrics001, {}, empty);
  EXPECT_EQ(empty, "# EOF\n");
}

TEST(EncodeTest, ProtoTextFormats) {
  std::vector<MetricFamily> fams = {{"x", "h", {{{{"type", "a"}}, 0.5}}}};
  std::string text;
  Encode(Format::kProtoText, fams, text);
  EXPECT_EQ(text, R"(name: "x"
help: "h"
type: GAUGE
metric {
  label {
    name: "type"
    value: "a"
  }
  gauge {
    value: 0.5
  }
}

)");
  std::string compact;
  Encode(Format::kProtoCompact, fams, compact);
  EXPECT_EQ(compact,
            "name: \"x\" help: \"h\" type: GAUGE metric { label { name: \"type\" value: \"a\" } "
            "gauge { value: 0.5 } }\n");
}

TEST(EncodeTest, ProtoDelimitedDecodesBack) {
  std::string body;
  Encode(Format::kProtoDelimited, sampleFamilies(), body);
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<io::prometheus::client::MetricFamily> got;
  uint32_t size;
  // Each message is preceded by its length as a varint. PushLimit confines parsing to that many
  // bytes, and the loop ends when no varint can be read at the end of the body.
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    io::prometheus::client::MetricFamily mf;
    ASSERT_TRUE(mf.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    got.push_back(mf);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name(), "malware_files_found");
  EXPECT_EQ(got[0].type(), io::prometheus::client::GAUGE);
  EXPECT_EQ(got[0].metric(0).gauge().value(), 3);
  EXPECT_EQ(got[1].help(), "Status \"quoted\" with \\ and\nbreak");
  ASSERT_EQ(got[1].metric_size(), 2);
  EXPECT_EQ(got[1].metric(1).label(0).value(), "my\"sq\\l\n");
  // Samples are encoded without a timestamp.
  EXPECT_FALSE(got[1].metric(1).has_timestamp_ms());
}

}  // namespace
}  // namespace platform::metrics
