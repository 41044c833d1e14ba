// Reads the host SDK's configuration through the classes and IDs cached at load.
//
// Every call into Java is followed by an exception check: a host method that throws, or a
// class or member that cannot be found, counts as a null result and its exception is cleared,
// so the native that asked can go on calling JNI and returns to Java with nothing pending.
#include "api/HostLookups.h"

#include <atomic>

#include "jni/Bridge.h"
#include "jni/ClassNames.h"
#include "jni/JniRefs.h"
#include "jni/JniStrings.h"

namespace TalvixId {
namespace {

using jni::adoptLocal;
using jni::LocalRef;

// Resolved on first use and kept for the life of the process. The environment lookup runs
// under the service lock, but an atomic keeps a stray direct caller from racing it.
std::atomic<jmethodID> gGetEnvironmentMethod{nullptr};
std::atomic<jmethodID> gEnvironmentToStringMethod{nullptr};

// The host's current TalvixIdConfig: TalvixIdController.shared().getConfig(), or empty when
// either is null, throws, or the IDs were never cached.
LocalRef<jobject> hostConfig(JNIEnv* env) {
  if (gIds.controllerClass == nullptr || gIds.sharedMethod == nullptr ||
      gIds.getConfigMethod == nullptr) {
    return {};
  }
  LocalRef<jobject> controller =
      adoptLocal(env, env->CallStaticObjectMethod(gIds.controllerClass, gIds.sharedMethod));
  if (!controller) return {};
  return adoptLocal(env, env->CallObjectMethod(controller.get(), gIds.getConfigMethod));
}

jmethodID cachedMethod(JNIEnv* env, std::atomic<jmethodID>& slot, const char* className,
                       const char* name, const char* signature) {
  if (jmethodID id = slot.load()) return id;
  LocalRef<jclass> cls = adoptLocal(env, env->FindClass(className));
  if (!cls) return nullptr;
  jmethodID id = env->GetMethodID(cls.get(), name, signature);
  if (jni::clearPendingException(env) || id == nullptr) return nullptr;
  slot.store(id);
  return id;
}

// The environment's text read in place: only the three short ASCII names select anything, so
// no other text needs converting (or allocating) to tell that it means PRO.
Environment environmentNamed(JNIEnv* env, jstring text) {
  const jsize length = env->GetStringLength(text);
  if (length != 3 && length != 7) return PRO;
  jchar units[7];
  env->GetStringRegion(text, 0, length, units);
  if (jni::clearPendingException(env)) return PRO;
  char name[7];
  for (jsize i = 0; i < length; ++i) {
    if (units[i] > 0x7F) return PRO;
    name[i] = static_cast<char>(units[i]);
  }
  return APIConstants::stringToEnvironment(std::string(name, static_cast<size_t>(length)));
}

LocalRef<jstring> callStringMethod(JNIEnv* env, jobject target, jmethodID method) {
  return adoptLocal(env, static_cast<jstring>(env->CallObjectMethod(target, method)));
}

}  // namespace

std::string ControllerHelper::getClientSecret(JNIEnv* env) {
  if (env == nullptr || gIds.getAppSecretMethod == nullptr) return {};
  try {
    LocalRef<jobject> config = hostConfig(env);
    if (!config) return {};
    LocalRef<jstring> secret = callStringMethod(env, config.get(), gIds.getAppSecretMethod);
    return jni::toUtf8(env, secret.get());
  } catch (...) {
    return {};
  }
}

Environment JNIEnvironmentHelper::getEnvironmentFromJava(JNIEnv* env) {
  if (env == nullptr) return PRO;
  try {
    LocalRef<jobject> config = hostConfig(env);
    if (!config) return PRO;
    jmethodID getEnvironment = cachedMethod(env, gGetEnvironmentMethod, jni::kConfigClass,
                                            "getEnvironment", "()L" TALVIXID_ENVIRONMENT_CLASS ";");
    if (getEnvironment == nullptr) return PRO;
    LocalRef<jobject> value = adoptLocal(env, env->CallObjectMethod(config.get(), getEnvironment));
    if (!value) return PRO;
    jmethodID toString = cachedMethod(env, gEnvironmentToStringMethod, jni::kEnvironmentClass,
                                      "toString", "()Ljava/lang/String;");
    if (toString == nullptr) return PRO;
    LocalRef<jstring> text = callStringMethod(env, value.get(), toString);
    if (!text) return PRO;
    return environmentNamed(env, text.get());
  } catch (...) {
    return PRO;
  }
}

std::string JNIEnvironmentHelper::getEnvironmentStringFromJava(JNIEnv* env) {
  try {
    return APIConstants::environmentToString(getEnvironmentFromJava(env));
  } catch (...) {
    return "pro";  // short enough to need no allocation
  }
}

}  // namespace TalvixId
