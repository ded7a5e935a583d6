// Test helpers shared by the metrics tests.
#pragma once

#include <zlib.h>

#include <string>
#include <utility>

#include "platform/metrics/metrics.h"

namespace platform::metrics {

// The data of a gzip member (up to 1 MiB), or "<inflate failed>".
inline std::string Gunzip(const std::string& z) {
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

// Sends `copies` samples of value 7 of its descriptor: more than one make Gather fail.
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

}  // namespace platform::metrics
