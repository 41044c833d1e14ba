// The few jansson shapes the local server reads and writes. Every json_t lives in a JsonRef;
// ownership passes to jansson only through the *_new calls, with release() in the argument.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace TalvixId::local {

struct JsonDeleter {
  void operator()(json_t* value) const noexcept { json_decref(value); }
};
using JsonRef = std::unique_ptr<json_t, JsonDeleter>;

// An object built member by member, in the order the members are added. Members whose text
// is not valid UTF-8 are left out rather than failing the whole answer.
class JsonObject {
 public:
  JsonObject();
  JsonObject& add(const char* key, std::string_view text);
  JsonObject& add(const char* key, const char* text) { return add(key, std::string_view(text)); }
  JsonObject& add(const char* key, int64_t number);
  JsonObject& add(const char* key, int number) { return add(key, static_cast<int64_t>(number)); }
  JsonObject& add(const char* key, bool flag);
  std::string dump() const;  // compact, members in insertion order

 private:
  JsonRef object;
};

// Parses a request body; nothing unless it is a JSON object.
JsonRef parseObject(std::string_view body);

// A member of an object that must be a JSON string; nothing when it is absent or not a string.
std::optional<std::string> stringMember(const json_t* object, const char* key);

// The text of any JSON value, compact.
std::string dumpJson(const json_t* value);

}  // namespace TalvixId::local
