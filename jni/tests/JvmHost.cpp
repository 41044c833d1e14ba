/*
 * Starts one JVM for the whole test binary, loads the library under test into it through a Java
 * harness class, and gives the tests a way to call its static natives. A call converts each
 * argument to a Java string, finds the method by a signature built from the argument count, and
 * copies the answer out before the local references are released. Static fields on the Java side
 * act as knobs that choose what the library sees there. The VM and the main thread's environment
 * are file-level state, set during setup and null before and after.
 */
#include "jni/tests/JvmHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jni/ClassNames.h"
#include "jni/JniRefs.h"
#include "jni/JniStrings.h"
#include "testing/DevCerts.h"
#include "testing/TestServer.h"

using TalvixId::jni::LocalFrame;
using TalvixId::jni::LocalRef;

namespace TalvixId::testing {
namespace {

constexpr const char* kHarnessClass = "vn/talvix/sdk/testing/BridgeHarness";

JavaVM* gTestVm = nullptr;
JNIEnv* gMainEnv = nullptr;

// Describes and clears a pending exception, failing the current test; true if there was one.
bool failOnException(JNIEnv* env, const std::string& during) {
  // Most JNI functions must not be called while an exception is pending. Lookups and Java calls
  // here are therefore followed by this check, which also leaves the environment usable for the
  // next test.
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();  // prints and clears
  env->ExceptionClear();
  ADD_FAILURE() << "Java exception pending after " << during;
  return true;
}

// The result is a local reference in the caller's frame, so it must not be kept beyond that frame.
jclass findClass(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  if (failOnException(env, std::string("FindClass ") + name)) return nullptr;
  return cls;
}

// The length counts UTF-16 units, so a character outside the BMP counts as two. GetStringRegion
// copies into our buffer, which leaves nothing to release. `text` must not be null.
std::u16string readJavaString(JNIEnv* env, jstring text) {
  const jsize length = env->GetStringLength(text);
  std::vector<jchar> units(static_cast<size_t>(length));
  env->GetStringRegion(text, 0, length, units.data());
  return std::u16string(units.begin(), units.end());
}

class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The library trusts the CA in this directory; make sure it exists before it loads.
    ensureDevCertificates(TALVIXID_TEST_CERT_DIR);
    // The fixture server ignores SIGPIPE once per process; doing that before the VM installs
    // its own handlers keeps -Xcheck:jni's signal check from reporting a changed handler.
    { TestServer sigpipeIgnored; }

    std::string classPath = std::string("-Djava.class.path=") + TALVIXID_TEST_CLASSPATH;
    // The options point into `classPath`, so that string has to live until JNI_CreateJavaVM
    // returns. The casts are needed because optionString is a plain char*.
    JavaVMOption options[] = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>(classPath.c_str()), nullptr},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    // With JNI_FALSE the VM refuses to start on an option it does not know, instead of quietly
    // running without it.
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    ASSERT_EQ(JNI_CreateJavaVM(&gTestVm, &env, &args), JNI_OK);
    gMainEnv = static_cast<JNIEnv*>(env);

    // The main thread never returns to Java, so its local references would pile up. The frame
    // releases them at the end of the scope.
    LocalFrame frame(gMainEnv, 8);
    jclass harness = findClass(gMainEnv, kHarnessClass);
    ASSERT_NE(harness, nullptr);
    jmethodID load = gMainEnv->GetStaticMethodID(harness, "load", "(Ljava/lang/String;)V");
    ASSERT_FALSE(failOnException(gMainEnv, "GetStaticMethodID load"));
    jstring path = gMainEnv->NewStringUTF(TALVIXID_SDK_LIBRARY);
    gMainEnv->CallStaticVoidMethod(harness, load, path);
    ASSERT_FALSE(failOnException(gMainEnv, std::string("loading ") + TALVIXID_SDK_LIBRARY));
  }

  // HotSpot cannot be started twice in one process, so this ends the binary's JVM for good. An
  // orderly shutdown stops -Xcheck:jni's signal checker, which would otherwise race with the
  // process's exit and report handlers as modified.
  void TearDown() override {
    // The pointer is still null if setup failed before the VM was created. DestroyJavaVM waits for
    // other non-daemon threads, so attached threads must have been detached by then.
    if (gTestVm != nullptr) gTestVm->DestroyJavaVM();
    gTestVm = nullptr;
    gMainEnv = nullptr;
  }
};

[[maybe_unused]] const ::testing::Environment* const kJvm =
    ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

}  // namespace

JavaVM* vm() { return gTestVm; }
JNIEnv* mainEnv() { return gMainEnv; }

// Use this only on a thread that is not attached yet. Attaching an attached thread does nothing,
// but the destructor would still detach it and so end the outer attachment. If attaching fails,
// env_ is not assigned, and callers must check env() for null.
AttachedThread::AttachedThread() {
  void* env = nullptr;
  if (gTestVm->AttachCurrentThread(&env, nullptr) == JNI_OK) env_ = static_cast<JNIEnv*>(env);
}

AttachedThread::~AttachedThread() {
  if (env_ != nullptr) gTestVm->DetachCurrentThread();
}

JArg::JArg(const char* utf8) : units_(toUnits(utf8)) {}
JArg::JArg(const std::string& utf8) : units_(toUnits(utf8)) {}

// Arguments go through the library's own utf8ToUtf16, so ill-formed input turns into U+FFFD here.
// A test that needs a lone surrogate has to pass UTF-16 directly.
std::u16string toUnits(const std::string& utf8) {
  const std::vector<jchar> units = jni::utf8ToUtf16(utf8);
  return std::u16string(units.begin(), units.end());
}

// The number of arguments selects the Java method, so a wrong count fails the test as a missing
// method. Two strings for getUserInfo give
// (Ljava/lang/String;Ljava/lang/String;Z)Ljava/lang/String;. After any failure the answer is
// returned as it was initialised.
NativeAnswer callNative(JNIEnv* env, const std::string& name, const std::vector<JArg>& args,
                        bool flag) {
  NativeAnswer answer;
  // There is room for one reference per argument plus the class and the result.
  LocalFrame frame(env, static_cast<jint>(args.size()) + 8);
  jclass cls = findClass(env, jni::kAuthenticationClass);
  if (cls == nullptr) return answer;

  const bool hasFlag = name != "checkMaintenance";
  std::string signature = "(";
  for (size_t i = 0; i < args.size(); ++i) signature += "Ljava/lang/String;";
  signature += hasFlag ? "Z)Ljava/lang/String;" : ")Ljava/lang/String;";
  jmethodID method = env->GetStaticMethodID(cls, name.c_str(), signature.c_str());
  if (failOnException(env, "GetStaticMethodID " + name + signature)) return answer;

  std::vector<jvalue> values;
  for (const JArg& arg : args) {
    jvalue v{};
    // Without units the zeroed jvalue is passed on, which Java sees as null. This keeps null
    // distinct from empty text.
    if (arg.units()) {
      const std::u16string& u = *arg.units();
      const std::vector<jchar> units(u.begin(), u.end());
      // data() of an empty vector may be null, so an empty string gets a pointer to a real unit
      // with length 0.
      static const jchar kNoUnits = 0;
      v.l = env->NewString(units.empty() ? &kNoUnits : units.data(),
                           static_cast<jsize>(units.size()));
    }
    values.push_back(v);
  }
  if (hasFlag) {
    jvalue v{};
    v.z = flag ? JNI_TRUE : JNI_FALSE;
    values.push_back(v);
  }
  auto result = static_cast<jstring>(env->CallStaticObjectMethodA(cls, method, values.data()));
  if (failOnException(env, "native " + name)) return answer;
  if (result != nullptr) {
    answer.isNull = false;
    answer.units = readJavaString(env, result);
    const std::vector<jchar> units(answer.units.begin(), answer.units.end());
    // Both forms are kept: `units` shows exactly what Java received, while `text` is easier to
    // compare but turns a lone surrogate into U+FFFD.
    answer.text = jni::utf16ToUtf8(units.data(), units.size());
  }
  return answer;
}

void resetKnobs(JNIEnv* env) {
  LocalFrame frame(env, 4);
  jclass harness = findClass(env, kHarnessClass);
  if (harness == nullptr) return;
  jmethodID reset = env->GetStaticMethodID(harness, "resetKnobs", "()V");
  if (failOnException(env, "GetStaticMethodID resetKnobs")) return;
  env->CallStaticVoidMethod(harness, reset);
  failOnException(env, "resetKnobs");
}

// `field` must name a static boolean of the class. A misspelt name fails the current test and
// changes nothing.
void setBooleanKnob(JNIEnv* env, const char* cls, const char* field, bool value) {
  LocalFrame frame(env, 4);
  jclass c = findClass(env, cls);
  if (c == nullptr) return;
  jfieldID id = env->GetStaticFieldID(c, field, "Z");
  if (failOnException(env, std::string("GetStaticFieldID ") + field)) return;
  env->SetStaticBooleanField(c, id, value ? JNI_TRUE : JNI_FALSE);
}

void setStringKnob(JNIEnv* env, const char* cls, const char* field, const char* utf8OrNull) {
  LocalFrame frame(env, 4);
  jclass c = findClass(env, cls);
  if (c == nullptr) return;
  jfieldID id = env->GetStaticFieldID(c, field, "Ljava/lang/String;");
  if (failOnException(env, std::string("GetStaticFieldID ") + field)) return;
  // A null pointer stores Java null, while "" stores an empty string; the tests treat these as
  // separate cases. NewStringUTF expects modified UTF-8, so characters outside the BMP do not
  // belong here.
  env->SetStaticObjectField(c, id, utf8OrNull ? env->NewStringUTF(utf8OrNull) : nullptr);
}

// `valueOrNull` is the name of a static constant in the environment class, such as "STAGING", and
// is looked up as a field of the class's own type. Null skips the lookup and stores Java null as
// the configured environment.
void setConfiguredEnvironment(JNIEnv* env, const char* valueOrNull) {
  LocalFrame frame(env, 6);
  jclass config = findClass(env, jni::kConfigClass);
  jclass environment = findClass(env, jni::kEnvironmentClass);
  if (config == nullptr || environment == nullptr) return;
  // The descriptor is joined from literals at compile time, so the macro must be a string literal
  // with slashes between the package parts.
  const char* type = "L" TALVIXID_ENVIRONMENT_CLASS ";";
  jobject value = nullptr;
  if (valueOrNull != nullptr) {
    jfieldID constant = env->GetStaticFieldID(environment, valueOrNull, type);
    if (failOnException(env, std::string("Environment.") + valueOrNull)) return;
    value = env->GetStaticObjectField(environment, constant);
  }
  jfieldID field = env->GetStaticFieldID(config, "environment", type);
  if (failOnException(env, "GetStaticFieldID environment")) return;
  env->SetStaticObjectField(config, field, value);
}

}  // namespace TalvixId::testing
