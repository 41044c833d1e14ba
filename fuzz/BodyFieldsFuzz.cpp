// The local server's reading of request bodies from outside: a JSON body read as an object and
// its string members taken out, and a form body (logout's) read into fields. The first byte
// picks which. Every member the reader hands back must be a string that writes back to JSON.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/Json.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    TalvixId::local::JsonRef object = TalvixId::local::parseObject(body);
    if (!object) return 0;
    require(json_is_object(object.get()));
    const char* key;
    json_t* value;
    json_object_foreach(object.get(), key, value) {
      const std::optional<std::string> text = TalvixId::local::stringMember(object.get(), key);
      require(text.has_value() == json_is_string(value));
      if (text) {
        // Written back as the server writes its answers: the text is kept whole.
        const std::string dumped =
            TalvixId::local::JsonObject().add("v", std::string_view(*text)).dump();
        TalvixId::local::JsonRef again = TalvixId::local::parseObject(dumped);
        require(again != nullptr);
        require(TalvixId::local::stringMember(again.get(), "v").value_or("") == *text);
      }
    }
  } else {
    httplib::Params form;
    httplib::detail::parse_query_text(body, form);
    for (const auto& field : form) require(field.first.size() + field.second.size() <= body.size());
  }
  return 0;
}
