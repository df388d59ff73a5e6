/*
 * Decides whether a client accepts gzip and swaps a long HTML body for its gzip stream. The two
 * halves meet in a request header: takes_gzip judges an Accept-Encoding value, while
 * compress_long_html looks only for kTakesGzip, which has to be on the request by then. The plain
 * and the compressed body are both in memory until the swap.
 */
#include "web/compress.h"

#include "common/text.h"

#include <cctype>
#include <memory>
#include <stdexcept>
#include <zlib.h>

namespace varnik::web {
namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

struct DeflateEnd {
  void operator()(z_stream *z) const { deflateEnd(z); }
};

// One coding of an Accept-Encoding list: "gzip;q=0.5" gives "gzip" and whether q is above 0.
bool offers(std::string_view item, std::string_view coding) {
  std::string s = text::trim(item);
  std::size_t semi = s.find(';');
  std::string name = text::trim(s.substr(0, semi));
  // Equal length on top of the prefix makes this a whole-name match in any letter case: "GZIP"
  // passes, "gzipped" does not.
  if (!starts_with_ci(name, coding) || name.size() != coding.size()) return false;
  if (semi == std::string::npos) return true;
  std::string params = s.substr(semi + 1);
  std::size_t q = params.find("q=");
  if (q == std::string::npos) return true;
  std::string value = text::trim(params.substr(q + 2));
  // A weight is above zero when it holds a digit from 1 to 9: "0.001" passes, "0" and "0.000" do
  // not.
  return value.find_first_of("123456789") != std::string::npos;
}

} // namespace

bool takes_gzip(std::string_view accept_encoding) {
  std::size_t start = 0;
  while (start <= accept_encoding.size()) {
    std::size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    if (offers(accept_encoding.substr(start, comma - start), "gzip")) return true;
    start = comma + 1;
  }
  return false;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: the largest window, written with a gzip header.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start");
  // Taken only once deflateInit2 has succeeded, so deflateEnd runs on each later way out, the
  // throw below included.
  std::unique_ptr<z_stream, DeflateEnd> owner(&z);
  // deflateBound gives room for the worst case, so one Z_FINISH call can end the stream; total_out
  // then cuts off the unused tail.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib could not finish");
  out.resize(z.total_out);
  return out;
}

void compress_long_html(const httplib::Request &http, Response &res) {
  if (!http.has_header(kTakesGzip) || res.body.size() < kCompressFrom) return;
  if (res.has_header("Content-Encoding")) return;
  if (!starts_with_ci(res.get_header_value("Content-Type"), "text/html")) return;
  res.body = gzip(res.body);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

} // namespace varnik::web
