#include "jni/JniStrings.h"

#include <climits>
#include <exception>

#include "api/TextScan.h"

namespace TalvixId::jni {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Writes `cp` at `out` (room for four bytes) and returns the end: the caller sizes the text once,
// so no byte is appended one call at a time.
char* putUtf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void appendUtf16(std::vector<jchar>& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<jchar>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<jchar>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<jchar>(0xDC00 | (cp & 0x3FF)));
  }
}

// Range allowed for the byte after a lead byte; the narrower ranges exclude overlong forms,
// encoded surrogates (ED A0..BF) and values past U+10FFFF (F4 90..).
struct LeadInfo {
  int length;  // 0: never valid as a lead byte
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadInfo leadInfo(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf16ToUtf8(const jchar* units, size_t count) {
  // Most arguments are ASCII: made at their size, a short one needs no allocation at all.
  size_t ascii = 0;
  while (ascii < count && units[ascii] < 0x80) ++ascii;
  if (ascii == count) {
    std::string out(count, '\0');
    char* const at = &out[0];
    for (size_t i = 0; i < count; ++i) at[i] = static_cast<char>(units[i]);
    return out;
  }
  // A unit takes at most three bytes (a pair, two units, takes four).
  std::string out(count * 3, '\0');
  char* const begin = &out[0];
  char* at = begin;
  for (size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u < 0x80) {
      *at++ = static_cast<char>(u);
    } else if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(units[i + 1])) {
      char32_t low = units[++i];
      at = putUtf8(at, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      at = putUtf8(at, kReplacement);
    } else {
      at = putUtf8(at, u);
    }
  }
  out.resize(static_cast<size_t>(at - begin));
  if (count > 1024) out.shrink_to_fit();  // a long text would keep up to three times its room
  return out;
}

std::vector<jchar> utf8ToUtf16(std::string_view text) {
  std::vector<jchar> out;
  out.reserve(text.size());
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byteAt(i);
    const LeadInfo info = leadInfo(lead);
    if (info.length == 1) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (info.length == 0) {
      appendUtf16(out, kReplacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; stop at the first that does not, which is then
    // read again as the start of the next character.
    char32_t cp = lead & (0xFF >> (info.length + 1));
    size_t taken = 1;
    while (taken < static_cast<size_t>(info.length) && i + taken < text.size()) {
      const unsigned char b = byteAt(i + taken);
      const bool fits =
          taken == 1 ? (b >= info.secondLow && b <= info.secondHigh) : isContinuation(b);
      if (!fits) break;
      cp = (cp << 6) | (b & 0x3F);
      ++taken;
    }
    appendUtf16(out, taken == static_cast<size_t>(info.length) ? cp : kReplacement);
    i += taken;
  }
  return out;
}

std::string toUtf8(JNIEnv* env, jstring text) noexcept {
  if (env == nullptr || text == nullptr) return {};
  try {
    const jsize length = env->GetStringLength(text);
    if (clearPendingException(env) || length <= 0) return {};
    // The arguments of a native are short: their units go on the stack, a long text to the heap.
    constexpr size_t kOnStack = 256;
    jchar local[kOnStack];
    std::vector<jchar> heap;
    jchar* units = local;
    if (static_cast<size_t>(length) > kOnStack) {
      heap.resize(static_cast<size_t>(length));
      units = heap.data();
    }
    env->GetStringRegion(text, 0, length, units);
    if (clearPendingException(env)) return {};
    return utf16ToUtf8(units, static_cast<size_t>(length));
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// Whether `text` reads the same as modified UTF-8, the VM's own form: well-formed, with no NUL
// (which the VM would take for the end) and nothing outside the Basic Multilingual Plane (which
// it writes as two surrogates). An envelope is JSON text, so nearly always; mostly ASCII, sixteen
// bytes of which are checked at once.
bool readsAsModifiedUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    p += text::asciiNoNulRun(p, end);
    if (p == end) break;
    const LeadInfo info = leadInfo(*p);
    if (*p == 0 || info.length == 0 || info.length == 4) return false;
    if (info.length > 1) {
      if (end - p < info.length || p[1] < info.secondLow || p[1] > info.secondHigh) return false;
      if (info.length == 3 && !isContinuation(p[2])) return false;
    }
    p += info.length;
  }
  return true;
}

}  // namespace

LocalRef<jstring> toJava(JNIEnv* env, const std::string& text) noexcept {
  // The VM reads its own form straight into a string (Latin-1 inside when all is ASCII): no
  // UTF-16 copy on our side first.
  if (readsAsModifiedUtf8(text)) return LocalRef<jstring>(env, env->NewStringUTF(text.c_str()));
  try {
    const std::vector<jchar> units = utf8ToUtf16(text);
    if (units.size() > static_cast<size_t>(INT_MAX)) return {};
    static const jchar kNoUnits = 0;  // NewString wants a valid pointer even for length 0
    return LocalRef<jstring>(env, env->NewString(units.empty() ? &kNoUnits : units.data(),
                                                 static_cast<jsize>(units.size())));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace TalvixId::jni
