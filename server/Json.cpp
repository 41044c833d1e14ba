/*
 * Builds, parses and prints JSON through jansson: parseObject turns a body into an owned tree,
 * stringMember copies text out of it, and JsonObject gathers members that dumpJson prints.
 */
#include "server/Json.h"

#include <cstdlib>
#include <new>

namespace TalvixId::local {
namespace {

// json_dumps hands back a malloc'd buffer, so it must go to free, not delete.
struct FreeDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};

void setMember(json_t* object, const char* key, JsonRef value) {
  // A null value (invalid UTF-8 text) is simply not added.
  if (value) json_object_set_new(object, key, value.release());
}

}  // namespace

JsonObject::JsonObject() : object(json_object()) {
  if (!object) throw std::bad_alloc();
}

JsonObject& JsonObject::add(const char* key, std::string_view text) {
  setMember(object.get(), key, JsonRef(json_stringn(text.data(), text.size())));
  return *this;
}

JsonObject& JsonObject::add(const char* key, int64_t number) {
  setMember(object.get(), key, JsonRef(json_integer(number)));
  return *this;
}

JsonObject& JsonObject::add(const char* key, bool flag) {
  setMember(object.get(), key, JsonRef(json_boolean(flag)));
  return *this;
}

std::string JsonObject::dump() const { return dumpJson(object.get()); }

JsonRef parseObject(std::string_view body) {
  json_error_t error;
  // The size bounds the read, so the body needs no terminator; {"a":1,"a":2} fails instead of the
  // last value winning.
  JsonRef root(json_loadb(body.data(), body.size(), JSON_REJECT_DUPLICATES, &error));
  if (!root || !json_is_object(root.get())) return nullptr;
  return root;
}

std::optional<std::string> stringMember(const json_t* object, const char* key) {
  const json_t* member = json_object_get(object, key);
  // An absent member comes back null, which fails this test too.
  if (!json_is_string(member)) return std::nullopt;
  return std::string(json_string_value(member), json_string_length(member));
}

std::string dumpJson(const json_t* value) {
  std::unique_ptr<char, FreeDeleter> text(json_dumps(value, JSON_COMPACT));
  if (!text) throw std::bad_alloc();
  // The string copies the text before the buffer is freed.
  return text.get();
}

}  // namespace TalvixId::local
