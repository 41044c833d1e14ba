#include "http/ResponseParsing.h"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace TalvixId::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ASCII letters lowered, eight bytes a step: 0x20 added to each byte from 'A' to 'Z', found
// from the seven low bits alone, so that no carry crosses into the next byte.
void lowerInto(char* out, const char* in, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLows = kOnes * 0x7F;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, sizeof w);
    const uint64_t low = w & kLows;
    // The high bit of a byte set where its seven bits are 'A' or above, and where they are
    // above 'Z'; where only the first holds (and the byte is ASCII) it is an upper-case letter.
    const uint64_t fromA = low + kOnes * (0x80 - 'A');
    const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = (fromA & ~pastZ & ~w) & (kOnes * 0x80);
    w |= upper >> 2;
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < size; ++i) out[i] = asciiLower(in[i]);
}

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
  lowerInto(&name[0], nameBegin, nameSize);
  // Not cleared between redirects: later responses of a chain overwrite earlier ones. Placed
  // in one search: a name seen before (rare) costs a node made and dropped, a new one no second
  // look at its neighbours.
  const auto placed = headers.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                                      std::forward_as_tuple(valueBegin, valueEnd));
  if (!placed.second) placed.first->second.assign(valueBegin, valueEnd);
}

}  // namespace TalvixId::http
