// Response header lines as libcurl hands them over, one per callback, into the header map: each
// line is stored as a plain reading of it says, and the map holds only lowered, trimmed,
// non-empty names and values. The input is the lines of one response, each ended by its LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/ResponseParsing.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  TalvixId::HeaderMap headers;
  std::string buffer;
  for (size_t at = 0; at < size;) {
    const char* lf = static_cast<const char*>(std::memchr(text + at, '\n', size - at));
    const size_t length = lf != nullptr ? static_cast<size_t>(lf - (text + at)) + 1 : size - at;
    const std::string line(text + at, length);
    at += length;
    TalvixId::http::storeHeaderLine(line.data(), line.size(), buffer, headers);

    // The same line, read the plain way: the entry it must have left.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = trimmed(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name.empty() || value.empty()) continue;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto entry = headers.find(name);
    require(entry != headers.end() && entry->second == value);
  }
  for (const auto& [name, value] : headers) {
    require(!name.empty() && !value.empty());
    require(!isBlank(name.front()) && !isBlank(name.back()));
    require(!isBlank(value.front()) && !isBlank(value.back()));
    for (char c : name) require(!(c >= 'A' && c <= 'Z'));
  }
  return 0;
}
