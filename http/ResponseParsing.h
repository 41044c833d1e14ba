// What the transport itself reads of a server's answer: its header lines, and the origin of a URL
// a redirect names. Declared here so that the fuzz targets reach them. The header lines are read
// in ResponseParsing.cpp, which every answer runs through, at -O2.
#pragma once

#include <cstddef>
#include <string>

#include "http/HttpClient.h"

namespace TalvixId::http {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Stores one received header line (its line end included) in `headers`: the name before the
// first colon, lowered (ASCII letters only), and the value after it, both without the spaces,
// tabs, CRs and LFs at either end; a line with an empty name or value, or no colon, is not
// stored. A later line of the same name replaces the value. `name` is a buffer it reuses.
// Throws what allocation throws.
void storeHeaderLine(const char* data, size_t size, std::string& name, HeaderMap& headers);

// Scheme, host and port of `url` in one text ("https://example.org:443"), the port filled in
// when the URL leaves it out; empty when the URL does not parse.
std::string originOf(const std::string& url);
// Whether both parse, to the same origin.
bool sameOrigin(const std::string& a, const std::string& b);

}  // namespace TalvixId::http
