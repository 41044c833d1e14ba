// The maintenance list and its address match: the answer for an address is the first element of
// the list whose string "ip" is that address, whether the list is parsed anew or answered from
// the last list kept. The input is the address, a NUL, and the list's body.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/Envelope.h"
#include "api/Json.h"
#include "api/Operations.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// What a plain walk of the list says for `ip`; false when the body is no JSON array.
bool expectedAnswer(const std::string& body, const std::string& ip, std::string* answer) {
  namespace json = TalvixId::json;
  json::Ref root = json::parse(body);
  if (!root || !json_is_array(root.get())) return false;
  bool found = false, under = false;
  std::string message;
  for (size_t i = 0; i < json_array_size(root.get()) && !found; ++i) {
    const json_t* element = json_array_get(root.get(), i);
    const json_t* given = json_object_get(element, "ip");
    if (!json_is_string(given)) continue;
    if (std::string(json_string_value(given), json_string_length(given)) != ip) continue;
    found = true;
    under = json_is_true(json_object_get(element, "bao_tri"));
    const json_t* notice = json_object_get(element, "thong_bao");
    if (json_is_string(notice))
      message.assign(json_string_value(notice), json_string_length(notice));
  }
  *answer = TalvixId::envelope::build(
      200, true, TalvixId::envelope::maintenanceStatus(found, under, message, ip), "", 0LL);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ops = TalvixId::ops;
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));
  if (nul == nullptr) return 0;
  TalvixId::HttpResponse response;
  response.statusCode = 200;
  const std::string ip(text, nul);
  response.body.assign(nul + 1, text + size);

  // Parsed anew, then from the last list kept, then another address of it (parsed again).
  const std::string first = ops::maintenanceAnswer(response, ip);
  require(ops::maintenanceAnswer(response, ip) == first);
  std::string expected;
  if (expectedAnswer(response.body, ip, &expected)) require(first == expected);
  const std::string other = ip + "0";
  const std::string second = ops::maintenanceAnswer(response, other);
  if (expectedAnswer(response.body, other, &expected)) require(second == expected);
  return 0;
}
