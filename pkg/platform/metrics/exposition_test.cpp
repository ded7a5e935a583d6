#include "platform/metrics/exposition.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <google/protobuf/io/coded_stream.h>

#include "metrics.pb.h"

namespace {

using namespace platform::metrics;

TEST(NegotiateFormatTest, Table) {
  const std::string proto = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    std::string accept;
    Format want;
  } cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"text/plain", Format::kText},
      {"text/plain;version=0.0.4", Format::kText},
      {"text/plain;version=0.0.3, application/openmetrics-text", Format::kOpenMetrics001},
      {"application/openmetrics-text", Format::kOpenMetrics001},
      {"application/openmetrics-text; version=1.0.0", Format::kOpenMetrics100},
      {"Application/OpenMetrics-Text;Version=1.0.0", Format::kOpenMetrics100},
      {"application/openmetrics-text;version=\"1.0.0\"", Format::kOpenMetrics100},
      {"application/openmetrics-text;version=2.0.0", Format::kText},
      // Prometheus 2.42's two Accept headers.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics100},
      {proto + ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
               "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
               "*/*;q=0.1",
       Format::kProtoDelimited},
      {proto + ";encoding=text", Format::kProtoText},
      {proto + ";encoding=compact-text", Format::kProtoCompact},
      {proto + ";encoding=json, text/plain;q=0.2", Format::kText},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", Format::kText},
      // q-values order the ranges; the header's order breaks ties; q=0 refuses.
      {"text/plain;q=0.5, application/openmetrics-text;q=0.9", Format::kOpenMetrics001},
      {"application/openmetrics-text, text/plain", Format::kOpenMetrics001},
      {"text/plain, application/openmetrics-text", Format::kText},
      {"*/*;q=1, application/openmetrics-text;q=1", Format::kOpenMetrics001},
      {"application/openmetrics-text;q=0, text/plain;q=0.1", Format::kText},
      {proto + ";encoding=delimited;q=0, application/openmetrics-text;q=0.1", Format::kOpenMetrics001},
      {"application/openmetrics-text;q=bogus, " + proto + ";encoding=text;q=0.1", Format::kProtoText},
      {",,;;,garbage/\"quoted,comma\";x=\"a,b\"", Format::kText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
}

TEST(NegotiateCompressionTest, Table) {
  struct Case {
    std::string header;
    Compression want;
  } cases[] = {
      {"", Compression::kIdentity},
      {"gzip", Compression::kGzip},
      {"GZip", Compression::kGzip},
      {"gzip, deflate, br", Compression::kGzip},
      {"deflate", Compression::kIdentity},
      {"*", Compression::kIdentity},
      {"gzip;q=0", Compression::kIdentity},
      {"identity;q=0.5, gzip;q=0.8", Compression::kGzip},
      {"identity, gzip", Compression::kIdentity},
      {"gzip;q=0.5, *;q=0.1", Compression::kGzip},
      {"gzip;q=x", Compression::kIdentity},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiateCompression(c.header), c.want) << c.header;
}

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
  EXPECT_FALSE(got[1].metric(1).has_timestamp_ms());
}

std::string gunzip(const std::string& z) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

TEST(GzipTest, RoundTripAndReuse) {
  for (const std::string& data : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto z = Gzip(data);
    ASSERT_TRUE(z);
    EXPECT_EQ(gunzip(*z), data);
  }
}

class Sender : public Collector {
 public:
  Sender(DescPtr d, int copies) : d_(std::move(d)), copies_(copies) {}
  void Describe(DescSink& out) const override { out.push_back(d_); }
  void Collect(MetricSink& out) override {
    for (int i = 0; i < copies_; ++i) out.push_back(MustNewConstGauge(d_, 7));
  }

 private:
  DescPtr d_;
  int copies_;
};

TEST(ExposeTest, FormatsCompressionAndFailure) {
  Registry ok;
  ASSERT_TRUE(ok.Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 1)));
  Exposition plain = Expose(ok, "", "");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain.gzip);
  EXPECT_EQ(plain.body, "# HELP seven Seven.\n# TYPE seven gauge\nseven 7\n");

  Exposition om = Expose(ok, "application/openmetrics-text;version=1.0.0", "gzip");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.gzip);
  EXPECT_EQ(gunzip(om.body), "# HELP seven Seven.\n# TYPE seven gauge\nseven 7.0\n# EOF\n");

  Registry bad;
  ASSERT_TRUE(bad.Register(std::make_shared<Sender>(NewDesc("seven", "Seven.", {}), 2)));
  Exposition failed = Expose(bad, "", "gzip");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.gzip);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body,
            "An error has occurred while serving metrics:\n\n1 error(s) occurred:\n* collected "
            "metric seven{} was collected before with the same name and label values");
}

}  // namespace
