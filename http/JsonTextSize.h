// The size of a text written as a JSON string, as jansson's compact dump writes it: the
// transport bounds answers by it, and the envelope writer reserves exactly that much.
#pragma once

#include <cstddef>
#include <string_view>

namespace TalvixId {

// Quotes included: a control character takes six bytes ("\u0001"), or two for the five with a
// short escape, as do '"' and '\\'; every other byte (UTF-8 included) stays as it is.
inline size_t jsonQuotedSize(std::string_view text) {
  size_t size = text.size() + 2;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

}  // namespace TalvixId
