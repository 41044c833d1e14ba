#include "http/ResponseParsing.h"

#include <cstring>
#include <tuple>
#include <utility>

namespace TalvixId::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void storeHeaderLine(const char* data, size_t n, std::string& name, HeaderMap& headers) {
  // Read in place: the name and the value are the only texts made.
  const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
  // Covers the status line and the blank line that ends a header block.
  if (colon == nullptr || colon == data) return;
  const char* nameBegin = data;
  const char* nameEnd = colon;
  const char* valueBegin = colon + 1;  // later colons belong to the value
  const char* valueEnd = data + n;
  while (nameBegin < nameEnd && isBlank(*nameBegin)) ++nameBegin;
  while (nameEnd > nameBegin && isBlank(nameEnd[-1])) --nameEnd;
  while (valueBegin < valueEnd && isBlank(*valueBegin)) ++valueBegin;
  while (valueEnd > valueBegin && isBlank(valueEnd[-1])) --valueEnd;
  if (nameBegin == nameEnd || valueBegin == valueEnd) return;
  // Lowered into the handle's own buffer, so that a name already stored (and every name of a
  // handle's later answers) costs no allocation; only a new entry makes one. Through a local
  // pointer: a store through the string's own would make the compiler reload it every byte.
  const size_t nameSize = static_cast<size_t>(nameEnd - nameBegin);
  name.resize(nameSize);
  char* lowered = &name[0];
  for (size_t i = 0; i < nameSize; ++i) lowered[i] = asciiLower(nameBegin[i]);
  // Not cleared between redirects: later responses of a chain overwrite earlier ones.
  const auto at = headers.lower_bound(name);
  if (at != headers.end() && at->first == name) {
    at->second.assign(valueBegin, valueEnd);
  } else {
    headers.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(name),
                         std::forward_as_tuple(valueBegin, valueEnd));
  }
}

}  // namespace TalvixId::http
