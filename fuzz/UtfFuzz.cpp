// The JNI text conversions: whatever bytes or UTF-16 units arrive, the output is well formed,
// and well-formed input survives the round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/Json.h"
#include "jni/JniStrings.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool hasLoneSurrogate(const std::vector<jchar>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const jchar u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using TalvixId::jni::utf16ToUtf8;
  using TalvixId::jni::utf8ToUtf16;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Bytes as UTF-8, the way server bodies reach Java.
  const std::vector<jchar> units = utf8ToUtf16(bytes);
  require(!hasLoneSurrogate(units));
  const std::string back = utf16ToUtf8(units.data(), units.size());
  require(TalvixId::json::isValidUtf8(back));
  if (TalvixId::json::isValidUtf8(bytes)) require(back == bytes);

  // The same bytes as UTF-16 units, the way Java strings reach us.
  std::vector<jchar> javaUnits(size / 2);
  for (size_t i = 0; i < javaUnits.size(); ++i) {
    javaUnits[i] = static_cast<jchar>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string utf8 = utf16ToUtf8(javaUnits.data(), javaUnits.size());
  require(TalvixId::json::isValidUtf8(utf8));
  if (!hasLoneSurrogate(javaUnits)) require(utf8ToUtf16(utf8) == javaUnits);
  return 0;
}
