// What the transport itself reads of a server's answer: its header lines, the origin of a URL a
// redirect names, and what libcurl says of a failed transfer. Declared here so that the fuzz
// targets and tests reach them. The header lines are read in ResponseParsing.cpp, which every
// answer runs through, at -O2.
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

// What libcurl's error buffer says of a failed transfer beyond the description of its code, as
// the log may show it; "" when it says nothing more. A URL in it (a proxy's, which may come from
// the environment with a password) keeps only its scheme, host and port, any other word loses
// what comes before an '@', and control characters (a server's certificate names can hold them)
// become '?'.
std::string failureDetail(const char* errorText, CURLcode code);

}  // namespace TalvixId::http
