// Every answer built from whatever a server sends is one JSON object with the envelope's
// members in order: the first bytes pick the status, the rest is the body.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/Envelope.h"
#include "api/Operations.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void requireEnvelope(const std::string& text, bool withCode) {
  json_error_t error;
  json_t* root = json_loads(text.c_str(), 0, &error);
  require(json_is_object(root));
  const char* const members[] = {"statusCode", "success", "data", "error", "errorCode"};
  const char* key;
  json_t* value;
  size_t i = 0;
  // "data" and "error" may be left out (text that is not UTF-8); the rest keep their order.
  json_object_foreach(root, key, value) {
    while (i < 5 && std::string(members[i]) != key) {
      require(i == 2 || i == 3);
      ++i;
    }
    require(i < 5);
    ++i;
  }
  require(json_is_integer(json_object_get(root, "statusCode")));
  require(json_is_boolean(json_object_get(root, "success")));
  require(withCode == (json_object_get(root, "errorCode") != nullptr));
  json_decref(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ops = TalvixId::ops;
  if (size < 2) return 0;
  TalvixId::HttpResponse response;
  static const int32_t kStatuses[] = {-1, 0, 200, 204, 299, 302, 400, 401, 404, 500, 503};
  response.statusCode = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  if (response.statusCode == -1) response.error = "Empty URL provided";
  response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string ip(1, static_cast<char>(data[1]));

  requireEnvelope(ops::stringCodedAnswer(response), true);
  requireEnvelope(ops::requestOtpAnswer(response), true);
  requireEnvelope(ops::verifyOtpAnswer(response), true);
  requireEnvelope(ops::guestLoginAnswer(response), true);
  requireEnvelope(ops::maintenanceAnswer(response, ip), true);
  requireEnvelope(TalvixId::envelope::passThrough(response), false);
  // The transport's check reads every answer before anything else does: with a small limit,
  // its scan of the quoted size walks the whole body.
  (void)TalvixId::envelope::answerOverLimit(response.body, response.error, 260 + data[1]);
  // The operations that read the body, within a read limit it may exceed: a refused reading
  // is answered as no answer at all, with the envelope's shape.
  const size_t readLimit = 64 + 64 * static_cast<size_t>(data[1]);
  requireEnvelope(ops::stringCodedAnswer(response, readLimit), true);
  requireEnvelope(ops::guestLoginAnswer(response, readLimit), true);
  requireEnvelope(ops::maintenanceAnswer(response, ip, readLimit), true);
  return 0;
}
