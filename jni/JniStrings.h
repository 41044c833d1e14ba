// Text across the JNI boundary, as standard UTF-8 on our side and UTF-16 on Java's.
//
// The VM's own UTF-8 functions (GetStringUTFChars, NewStringUTF) speak modified UTF-8, which
// writes a character outside the Basic Multilingual Plane as two 3-byte surrogates: JSON would
// refuse it on the way in and a server's 4-byte sequence would be mangled on the way out. So we
// move UTF-16 units (GetStringRegion / NewString) and convert here, except for a text that
// reads the same in both forms, which the VM takes as it is.
#pragma once

#include <jni.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "jni/JniRefs.h"

namespace TalvixId::jni {

// UTF-16 to standard UTF-8. A surrogate pair becomes one 4-byte sequence; a surrogate without
// its partner becomes U+FFFD.
std::string utf16ToUtf8(const jchar* units, size_t count);

// Standard UTF-8 to UTF-16. Every ill-formed sequence (stray continuation byte, overlong form,
// encoded surrogate, value past U+10FFFF, truncated sequence) becomes one U+FFFD per maximal
// ill-formed part, as Unicode recommends.
std::vector<jchar> utf8ToUtf16(std::string_view text);

// The Java string as UTF-8; "" for null, and "" when the VM cannot hand the characters out
// (the exception, if any, is cleared).
std::string toUtf8(JNIEnv* env, jstring text) noexcept;

// A new Java string holding `text`; empty when the VM cannot create it, in which case the VM's
// OutOfMemoryError stays pending, as it would for NewStringUTF.
LocalRef<jstring> toJava(JNIEnv* env, const std::string& text) noexcept;

}  // namespace TalvixId::jni
