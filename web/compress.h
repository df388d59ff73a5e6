#pragma once
// Long HTML answers go out gzip-compressed to a client that takes gzip: a list page of several
// hundred kilobytes becomes a tenth of that, which counts behind a team server's network. Short
// answers, files and downloads go as they are.

#include "web/request.h"

#include <string>
#include <string_view>

namespace varnik::web {

// The request header by which the server's first look tells dispatch that the client takes gzip
// (the library's own Accept-Encoding handling is kept out of the way).
inline constexpr const char *kTakesGzip = "X-Varnik-Takes-Gzip";

// takes_gzip(accept_encoding): the Accept-Encoding value offers gzip (and not with q=0).
bool takes_gzip(std::string_view accept_encoding);

// compress_long_html(http, res): the answer gzip-compressed when it is HTML of at least
// kCompressFrom bytes and the request carries kTakesGzip; otherwise left alone.
inline constexpr std::size_t kCompressFrom = 4096;
void compress_long_html(const httplib::Request &http, Response &res);

// gzip(data): data as a gzip stream.
std::string gzip(std::string_view data);

} // namespace varnik::web
