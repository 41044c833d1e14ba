// The library's face towards the Java VM: load and unload hooks, the registration table, and
// the frame every native follows around its one service call.
//
// The service is one process-wide ApiService. Ten natives hold gServiceMutex across their whole
// exchange, so those operations run one at a time in lock order. "checkMaintenance" uses only
// the service's thread-safe HttpClient and must never wait behind a slow login, so it takes no
// part in that lock: it copies the shared pointer under gServiceRefMutex, a short lock that no
// exchange holds, and a running check keeps the instance alive even across an unload.
//
// Nothing leaves a native but a Java string (or null when the VM cannot make one): C++
// exceptions stop at each native's edge and Java exceptions raised by host calls are cleared
// where they arise.
#include "jni/Bridge.h"

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/ApiService.h"
#include "api/ErrorHelper.h"
#include "jni/ClassNames.h"
#include "jni/FairMutex.h"
#include "jni/JniRefs.h"
#include "jni/JniStrings.h"

using TalvixId::ApiService;
using TalvixId::ErrorHelper;
using TalvixId::jni::adoptLocal;
using TalvixId::jni::clearPendingException;
using TalvixId::jni::LocalRef;

namespace jni = TalvixId::jni;

JavaVM* gVm = nullptr;
JniIds gIds;

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_6;
// Which release this is, for whoever holds only the .so: `strings libtalvixid-sdk.so` shows it.
constexpr char kLibraryIdent[] = "libtalvixid-sdk " TALVIXID_VERSION;
// Nothing reads that text at run time, so the compiler and the linker's section collection would
// drop it; an empty asm statement that takes its address keeps it.
void keepInLibrary(const char* text) { asm volatile("" : : "r"(text)); }
// Fixed texts of this build: the game the accounts are for and the client platform.
constexpr const char* kGameCode = "kzrn4";
constexpr const char* kPlatform = "android";

// Process-lifetime state, allocated once and never destroyed: exit() runs the static destructors
// while a Java thread may still be inside a native, and bionic aborts on a destroyed mutex. The
// unload hook still releases the service itself.
std::shared_ptr<ApiService>& gService = *new std::shared_ptr<ApiService>;
// Guards the pointer in gService only, never held across a call.
std::mutex& gServiceRefMutex = *new std::mutex;
// Serialises the ten locked natives, load and unload, granted in arrival order.
TalvixId::jni::FairMutex& gServiceMutex = *new TalvixId::jni::FairMutex;

std::shared_ptr<ApiService> currentService() {
  std::lock_guard<std::mutex> lock(gServiceRefMutex);
  return gService;
}

// Swaps the held instance. The previous one is released after the short lock is dropped: its
// destructor joins the HTTP client's workers.
void replaceService(std::shared_ptr<ApiService> next) {
  std::shared_ptr<ApiService> previous;
  {
    std::lock_guard<std::mutex> lock(gServiceRefMutex);
    previous = std::exchange(gService, std::move(next));
  }
}

jstring answer(JNIEnv* env, const std::string& envelope) {
  return TalvixId::jni::toJava(env, envelope).release();
}

jstring notInitialized(JNIEnv* env) {
  return answer(env, ErrorHelper::createErrorJson(10701, "ApiService not initialized"));
}

jstring lastResort(JNIEnv* env, const char* what) noexcept {
  try {
    return answer(env, ErrorHelper::createErrorJson(10701, what));
  } catch (...) {
    return nullptr;
  }
}

// The edge of every native: the operations answer their own failures with envelopes, so this
// only catches what the bridge itself might throw (allocation, a mutex that cannot lock).
template <typename Body>
jstring guarded(JNIEnv* env, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return lastResort(env, e.what());
  } catch (...) {
    return lastResort(env, "unknown failure");
  }
}

// Every argument converted, in argument order, unused ones included.
template <typename... Strings>
std::array<std::string, sizeof...(Strings)> convert(JNIEnv* env, Strings... strings) {
  return {jstringToUtf8(env, strings)...};
}

// Holds gServiceMutex from the instance check until the result string exists.
template <typename Call>
jstring underServiceLock(JNIEnv* env, Call&& call) {
  std::lock_guard<TalvixId::jni::FairMutex> lock(gServiceMutex);
  std::shared_ptr<ApiService> service = currentService();
  if (!service) return notInitialized(env);
  return answer(env, call(*service));
}

// Clears whatever exception a failed lookup left, so the caller can go on with JNI.
bool found(JNIEnv* env, const void* result) {
  return !clearPendingException(env) && result != nullptr;
}

// Stores a looked-up ID or global reference, or says the lookup failed.
template <typename Id>
bool store(JNIEnv* env, Id id, Id& slot) {
  if (!found(env, id)) return false;
  slot = id;
  return true;
}

// The class as a global reference; the local one is deleted on the way out.
bool resolveClass(JNIEnv* env, const char* name, jclass& slot) {
  LocalRef<jclass> local = adoptLocal(env, env->FindClass(name));
  return local && store(env, static_cast<jclass>(env->NewGlobalRef(local.get())), slot);
}

constexpr jclass JniIds::*kClassSlots[] = {
    &JniIds::contextClass,      &JniIds::telephonyManagerClass, &JniIds::buildClass,
    &JniIds::buildVersionClass, &JniIds::settingsSecureClass,   &JniIds::controllerClass,
};

}  // namespace

std::string jstringToUtf8(JNIEnv* env, jstring text) { return TalvixId::jni::toUtf8(env, text); }

// The natives. Each is registered at load and also exported under its standard JNI name; the
// receiver (class or instance) is ignored, and so is the trailing boolean of the first ten.
extern "C" {

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_login(
    JNIEnv* env, jobject, jstring s1, jstring s2, jstring s3, jstring s4, jstring s5, jstring s6,
    jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2, s3, s4, s5, s6);
    return underServiceLock(
        env, [&](ApiService& service) { return service.login(a[2], a[3], a[5], env, kGameCode); });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_logout(JNIEnv* env,
                                                                                jobject, jstring s1,
                                                                                jstring s2,
                                                                                jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2);
    return underServiceLock(env,
                            [&](ApiService& service) { return service.logout(a[0], a[1], env); });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_getUserInfo(
    JNIEnv* env, jobject, jstring s1, jstring s2, jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2);
    return underServiceLock(env, [&](ApiService& service) { return service.getUserInfo(a[1]); });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_register(
    JNIEnv* env, jobject, jstring s1, jstring s2, jstring s3, jstring s4, jstring s5, jstring s6,
    jstring s7, jstring s8, jstring s9, jstring s10, jstring s11, jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11);
    return underServiceLock(env, [&](ApiService& service) {
      return service.registerUser(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                                  kPlatform, kGameCode);
    });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_forgotPassword(
    JNIEnv* env, jobject, jstring s1, jstring s2, jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2);
    return underServiceLock(env, [&](ApiService& service) { return service.forgotPassword(a[1]); });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_changePassword(
    JNIEnv* env, jobject, jstring s1, jstring s2, jstring s3, jstring s4, jboolean) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2, s3, s4);
    return underServiceLock(
        env, [&](ApiService& service) { return service.changePassword(a[1], a[2], a[3]); });
  });
}

// The next four lock first and convert only once they know the instance exists.

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_requestOtp(JNIEnv* env,
                                                                                    jobject,
                                                                                    jstring s1,
                                                                                    jboolean) {
  return guarded(env, [&] {
    return underServiceLock(env, [&](ApiService& service) {
      const auto a = convert(env, s1);
      return service.requestOtp(a[0], env);
    });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_requestOtpRegister(
    JNIEnv* env, jobject, jstring s1, jboolean) {
  return guarded(env, [&] {
    return underServiceLock(env, [&](ApiService& service) {
      const auto a = convert(env, s1);
      return service.requestOtpRegister(a[0], env);
    });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_verifyOtp(
    JNIEnv* env, jobject, jstring s1, jstring s2, jboolean) {
  return guarded(env, [&] {
    return underServiceLock(env, [&](ApiService& service) {
      const auto a = convert(env, s1, s2);
      return service.verifyOtp(a[0], a[1], env);
    });
  });
}

JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_guestLogin(
    JNIEnv* env, jobject, jstring s1, jstring s2, jstring s3, jboolean) {
  return guarded(env, [&] {
    return underServiceLock(env, [&](ApiService& service) {
      const auto a = convert(env, s1, s2, s3);
      return service.guestLogin(a[0], a[1], a[2], env);
    });
  });
}

// Unlocked: runs beside any other native on its own copy of the instance pointer.
JNIEXPORT jstring JNICALL Java_vn_talvix_sdk_auth_TalvixIdAuthentication_checkMaintenance(
    JNIEnv* env, jobject, jstring s1, jstring s2) {
  return guarded(env, [&] {
    const auto a = convert(env, s1, s2);
    std::shared_ptr<ApiService> service = currentService();
    if (!service) return notInitialized(env);
    return answer(env, service->checkMaintenance(a[0], a[1]));
  });
}

}  // extern "C"

namespace {

#define TALVIXID_NATIVE(name, signature)                                                \
  JNINativeMethod {                                                                     \
    const_cast<char*>(#name), const_cast<char*>(signature),                             \
        reinterpret_cast<void*>(&Java_vn_talvix_sdk_auth_TalvixIdAuthentication_##name) \
  }

// Order and signatures are what the SDK class declares; the JNINativeMethod fields are
// non-const char* in some jni.h versions, hence the casts.
const JNINativeMethod kNatives[] = {
    TALVIXID_NATIVE(login,
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                    "Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(logout, "(Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(getUserInfo, "(Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(register,
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                    "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                    "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(forgotPassword, "(Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(changePassword,
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Z)"
                    "Ljava/lang/String;"),
    TALVIXID_NATIVE(requestOtp, "(Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(requestOtpRegister, "(Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(verifyOtp, "(Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(guestLogin,
                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;"),
    TALVIXID_NATIVE(checkMaintenance, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
};

#undef TALVIXID_NATIVE

}  // namespace

bool registerNatives(JNIEnv* env) {
  LocalRef<jclass> cls = adoptLocal(env, env->FindClass(jni::kAuthenticationClass));
  if (!cls) return false;
  const jint result = env->RegisterNatives(cls.get(), kNatives,
                                           static_cast<jint>(sizeof kNatives / sizeof kNatives[0]));
  return !clearPendingException(env) && result == 0;
}

bool cacheIds(JNIEnv* env) {
  static const char* const kClassNames[] = {
      jni::kContextClass,      jni::kTelephonyManagerClass, jni::kBuildClass,
      jni::kBuildVersionClass, jni::kSettingsSecureClass,   jni::kControllerClass,
  };
  static_assert(sizeof kClassNames / sizeof kClassNames[0] ==
                sizeof kClassSlots / sizeof kClassSlots[0]);
  for (size_t i = 0; i < sizeof kClassSlots / sizeof kClassSlots[0]; ++i) {
    if (!resolveClass(env, kClassNames[i], gIds.*kClassSlots[i])) return false;
  }
  if (!store(env,
             env->GetMethodID(gIds.contextClass, "getSystemService",
                              "(Ljava/lang/String;)Ljava/lang/Object;"),
             gIds.getSystemServiceMethod) ||
      !store(env,
             env->GetMethodID(gIds.telephonyManagerClass, "getDeviceId", "()Ljava/lang/String;"),
             gIds.getDeviceIdMethod) ||
      !store(env,
             env->GetStaticMethodID(gIds.controllerClass, "shared",
                                    "()L" TALVIXID_CONTROLLER_CLASS ";"),
             gIds.sharedMethod) ||
      !store(env,
             env->GetMethodID(gIds.controllerClass, "getConfig", "()L" TALVIXID_CONFIG_CLASS ";"),
             gIds.getConfigMethod)) {
    return false;
  }
  {
    // The config class is needed for this one lookup only.
    LocalRef<jclass> config = adoptLocal(env, env->FindClass(jni::kConfigClass));
    if (!config ||
        !store(env, env->GetMethodID(config.get(), "getAppSecret", "()Ljava/lang/String;"),
               gIds.getAppSecretMethod)) {
      return false;
    }
  }
  return store(env,
               env->GetStaticFieldID(gIds.contextClass, "TELEPHONY_SERVICE", "Ljava/lang/String;"),
               gIds.telephonyServiceField) &&
         store(env, env->GetStaticFieldID(gIds.buildClass, "FINGERPRINT", "Ljava/lang/String;"),
               gIds.fingerprintField);
}

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  keepInLibrary(kLibraryIdent);
  gVm = vm;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) return JNI_ERR;
  // Both clear what they leave pending: the VM then reports a plain failed load.
  if (!registerNatives(env)) return JNI_ERR;
  if (!cacheIds(env)) return JNI_ERR;
  try {
    std::lock_guard<TalvixId::jni::FairMutex> lock(gServiceMutex);
    replaceService(std::make_shared<ApiService>(TalvixId::PRO));
  } catch (...) {
    return JNI_ERR;
  }
  return kJniVersion;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) return;
  try {
    std::lock_guard<TalvixId::jni::FairMutex> lock(gServiceMutex);
    replaceService(nullptr);  // a running checkMaintenance holds its own copy until it ends
  } catch (...) {
    // Nothing to undo: the holder is only ever swapped whole.
  }
  for (jclass JniIds::*slot : kClassSlots) {
    if (gIds.*slot != nullptr) env->DeleteGlobalRef(gIds.*slot);
    gIds.*slot = nullptr;  // a later lookup then sees "not loaded" instead of a dead reference
  }
}
