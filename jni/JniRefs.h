// Owners for JNI local references and local frames, and the one place that answers "did that
// call into Java throw?".
//
// Natives called from Java get their local references freed when they return, but the host
// lookups run several calls per operation and threads attached from native code never return
// to Java at all, so every local reference we create is owned by one of these and deleted as
// soon as it is no longer needed (-Xcheck:jni counts them).
#pragma once

#include <jni.h>

#include <utility>

namespace TalvixId::jni {

// Clears a pending Java exception, if any, and says whether there was one. Called after every
// call that may throw: no further JNI call may be made with an exception pending, and none of
// ours reaches the caller.
inline bool clearPendingException(JNIEnv* env) noexcept {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Move-only owner of one local reference; deletes it on destruction. A null reference is held
// as "empty".
template <typename T>
class LocalRef {
 public:
  LocalRef() noexcept = default;
  LocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
  ~LocalRef() { reset(); }

  LocalRef(LocalRef&& other) noexcept
      : env_(other.env_), ref_(std::exchange(other.ref_, nullptr)) {}
  LocalRef& operator=(LocalRef&& other) noexcept {
    if (this != &other) {
      reset();
      env_ = other.env_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;

  T get() const noexcept { return ref_; }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

  // Hands the reference to the caller, typically to return it to Java.
  T release() noexcept { return std::exchange(ref_, nullptr); }

  void reset() noexcept {
    if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    ref_ = nullptr;
  }

 private:
  JNIEnv* env_ = nullptr;
  T ref_ = nullptr;
};

// Makes a LocalRef of the result of a call into Java, clearing any exception the call left:
// a throwing call yields an empty reference, the same as a null result.
template <typename T>
LocalRef<T> adoptLocal(JNIEnv* env, T ref) noexcept {
  LocalRef<T> owned(env, ref);
  if (clearPendingException(env)) owned.reset();
  return owned;
}

// Push/PopLocalFrame around work that creates local references in a loop or on a thread that
// never returns to Java. If the frame cannot be pushed (out of memory), nothing is popped.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) noexcept
      : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {
    if (!pushed_) clearPendingException(env);
  }
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

  bool pushed() const noexcept { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

}  // namespace TalvixId::jni
