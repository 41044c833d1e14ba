// Unloading while a maintenance check is still running, then every native after the unload.
// A binary of its own: the library stays unloaded for the rest of the process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jni/tests/JvmHost.h"
#include "testing/LocalPort.h"
#include "testing/LogCapture.h"
#include "testing/TestServer.h"

namespace TalvixId::jni {
namespace {

namespace tt = TalvixId::testing;
using tt::AttachedThread;
using tt::callNative;
using tt::JArg;
using tt::localPort;
using tt::LogCapture;
using tt::mainEnv;
using tt::RecordedRequest;
using tt::ScriptedResponse;
using tt::TestServer;
using tt::vm;

// Compared as a whole string, so field order and the numeric form of errorCode count as well as
// the values.
constexpr const char* kNotInitialized =
    R"({"statusCode":0,"success":false,"data":"","error":"ApiService not initialized","errorCode":10701})";

// Runs the unload hook by hand instead of having the JVM unload the library, so the code stays
// mapped and its natives can still be called afterwards.
void unloadLibrary() {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the hook found
  // below belongs to the copy the JVM uses, not to a fresh one.
  void* handle = dlopen(TALVIXID_SDK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "the JVM has not loaded " << TALVIXID_SDK_LIBRARY;
  using OnUnload = void (*)(JavaVM*, void*);
  auto onUnload = reinterpret_cast<OnUnload>(dlsym(handle, "JNI_OnUnload"));
  ASSERT_NE(onUnload, nullptr);
  onUnload(vm(), nullptr);
  dlclose(handle);  // drops only our own reference; the JVM's keeps the library mapped
}

TEST(UnloadTest, ARunningCheckOutlivesTheUnloadAndThenEveryNativeAnswers10701) {
  JNIEnv* env = mainEnv();
  ASSERT_NE(env, nullptr);
  LogCapture log;  // the library's transport logs through the same liblog
  TestServer server({true, "127.0.0.3", localPort(), TALVIXID_TEST_CERT_DIR});
  server.setHandler([](const RecordedRequest&) {
    ScriptedResponse r;
    r.body = R"([{"ip":"10.0.0.1","bao_tri":false,"thong_bao":"ok"}])";
    // Holds the answer back so that the check is still waiting for it when the unload begins.
    r.delay = std::chrono::milliseconds(500);
    return r;
  });
  const std::string url = server.url("/maintenance");

  std::string duringUnload;
  // A JNIEnv is valid only on its own thread, so this one attaches itself; duringUnload is read
  // only after the join.
  std::thread check([&] {
    AttachedThread thread;
    ASSERT_NE(thread.env(), nullptr);
    duringUnload = callNative(thread.env(), "checkMaintenance", {"10.0.0.1", url}).text;
  });
  // The request's arrival proves that the check is already inside the library; unloading earlier
  // could make it answer 10701 instead.
  ASSERT_TRUE(server.takeRequest(std::chrono::seconds(5)).has_value());
  unloadLibrary();
  check.join();
  EXPECT_EQ(
      duringUnload,
      R"({"statusCode":200,"success":true,"data":"{\"ip_found\":true,\"is_under_maintenance\":false,)"
      R"(\"maintenance_message\":\"ok\",\"client_ip\":\"10.0.0.1\"}","error":"","errorCode":0})");
  // The instance went away only once the check was done with it.
  std::vector<std::string> events;
  for (const std::string& line : log.messages()) {
    // A prefix match, since the message may go on after the URL. Events keep log order, so the
    // comparison below fails on a swapped, missing or repeated one.
    if (line.rfind("Request completed: " + url, 0) == 0) events.push_back("check completed");
    if (line == "HttpClient destructor called") events.push_back("client destroyed");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"check completed", "client destroyed"}));

  const size_t before = server.requestCount();
  // The number of string arguments each native takes; callNative adds the trailing boolean itself.
  const std::vector<std::pair<const char*, int>> natives = {
      {"login", 6},
      {"logout", 2},
      {"getUserInfo", 2},
      {"register", 11},
      {"forgotPassword", 2},
      {"changePassword", 4},
      {"requestOtp", 1},
      {"requestOtpRegister", 1},
      {"verifyOtp", 2},
      {"guestLogin", 3},
      {"checkMaintenance", 2},
  };
  for (const auto& [native, strings] : natives) {
    SCOPED_TRACE(native);
    std::vector<JArg> args(static_cast<size_t>(strings), JArg("x"));
    // With the live URL, a check that still ran would reach the server and raise its request
    // count.
    if (std::string(native) == "checkMaintenance") args[1] = url;
    EXPECT_EQ(callNative(env, native, args).text, kNotInitialized);
  }
  EXPECT_EQ(server.requestCount(), before);
}

}  // namespace
}  // namespace TalvixId::jni
