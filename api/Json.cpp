#include "api/Json.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace TalvixId::json {

Ref makeObject() {
  Ref object(json_object());
  if (!object) throw std::bad_alloc();
  return object;
}

// Measured first, then written into our own buffer. json_dumps is avoided on purpose: when its
// growing buffer fails to grow while writing an object key, it drops the key and still
// returns text, so an allocation failure would yield malformed JSON instead of an error.
std::string dump(const json_t* value) {
  const size_t size = json_dumpb(value, nullptr, 0, JSON_COMPACT);
  if (size == 0) throw std::bad_alloc();
  std::string text(size, '\0');
  if (json_dumpb(value, text.data(), size, JSON_COMPACT) != size) throw std::bad_alloc();
  return text;
}

Ref parse(const std::string& text, std::string* errorText) {
  // Zeroed first: a reader that fails during its own set-up leaves the error code unset, and the
  // check below reads it.
  json_error_t error{};
  Ref root(json_loads(text.c_str(), 0, &error));
  if (root) return root;
  // Running out of memory is no verdict on the text: let the operation's guard answer it. The
  // reader names every syntax error; it leaves the text empty when its own set-up failed.
  if (json_error_code(&error) == json_error_out_of_memory || error.text[0] == '\0') {
    throw std::bad_alloc();
  }
  if (errorText != nullptr) *errorText = error.text;
  return root;
}

std::optional<std::string> stringMember(const json_t* object, const char* key) {
  const json_t* member = json_object_get(object, key);  // NULL for a non-object
  if (!json_is_string(member)) return std::nullopt;
  return std::string(json_string_value(member), json_string_length(member));
}

bool isValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p++;
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < extra) return false;
    for (size_t i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace TalvixId::json
