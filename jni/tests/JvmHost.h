// One JVM per test binary, started with -Xcheck:jni and the Java stand-ins on its class path,
// with the library under test loaded from Java (so its load hook sees the application class
// loader). Helpers call the natives and turn the host's test knobs; each fails the running test
// when Java is left with a pending exception.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TalvixId::testing {

// Servers that live for a whole test binary, made on first use. They stop once every test is
// done, before the process exits: their connection threads must not outlive OpenSSL's
// exit-time cleanup. The library's idle connections to them are never used again. A test file
// registers the environment once: AddGlobalTestEnvironment(new BinaryServers<Servers>).
template <typename Servers>
class BinaryServers : public ::testing::Environment {
 public:
  static Servers& get() {
    if (!holder()) holder() = std::make_unique<Servers>();
    return *holder();
  }
  void TearDown() override { holder().reset(); }

 private:
  static std::unique_ptr<Servers>& holder() {
    static std::unique_ptr<Servers> servers;
    return servers;
  }
};

JavaVM* vm();
JNIEnv* mainEnv();  // the thread that created the VM (gtest's main thread)

// Attaches the current native thread for its lifetime.
class AttachedThread {
 public:
  AttachedThread();
  ~AttachedThread();
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;
  JNIEnv* env() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
};

// A Java string argument: null, UTF-8 text, or raw UTF-16 units (for lone surrogates).
class JArg {
 public:
  JArg(std::nullptr_t) {}         // NOLINT: implicit on purpose, keeps tables short
  JArg(const char* utf8);         // NOLINT
  JArg(const std::string& utf8);  // NOLINT
  JArg(std::u16string units) : units_(std::move(units)) {}  // NOLINT
  const std::optional<std::u16string>& units() const { return units_; }

 private:
  std::optional<std::u16string> units_;
};

struct NativeAnswer {
  bool isNull = true;
  std::u16string units;  // as Java holds it
  std::string text;      // the same as UTF-8
};

// Calls the static native `name` of TalvixIdAuthentication with string arguments and, for all
// but checkMaintenance, a trailing boolean. Fails the test if an exception is left pending.
NativeAnswer callNative(JNIEnv* env, const std::string& name, const std::vector<JArg>& args,
                        bool flag = false);

// Test knobs of the host stand-ins.
void resetKnobs(JNIEnv* env);
void setBooleanKnob(JNIEnv* env, const char* cls, const char* field, bool value);
void setStringKnob(JNIEnv* env, const char* cls, const char* field, const char* utf8OrNull);
// TalvixIdConfig.environment = Environment.<value>, or null.
void setConfiguredEnvironment(JNIEnv* env, const char* valueOrNull);

std::u16string toUnits(const std::string& utf8);

}  // namespace TalvixId::testing
