#include "platform/metrics/gzip.h"

#include <zlib.h>

namespace platform::metrics {

Result<std::string> Gzip(std::string_view data) {
  // One deflate state per thread, reset for every body: setting one up costs far more than
  // compressing a scrape. The fastest level: on a body of a few kilobytes of repetitive text it
  // compresses nearly as well as the default and takes half the time.
  struct Deflater {
    Deflater() {
      ok = deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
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
  if (rc != Z_STREAM_END)
    return Fail("gzip: " + std::string(d.zs.msg ? d.zs.msg : "deflate failed"));
  out.resize(out.size() - d.zs.avail_out);
  return out;
}

}  // namespace platform::metrics
