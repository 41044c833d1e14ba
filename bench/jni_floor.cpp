// The floor for the natives: the same raw libcurl exchange as bench_client's floor, called
// through one JNI function each, with the arguments converted and the body handed back as a
// Java string. Also times the dynamic loader alone, so that the benchmark can tell JNI_OnLoad
// apart from it.
#include <curl/curl.h>
#include <dlfcn.h>
#include <jni.h>

#include <chrono>
#include <string>

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
size_t ignoreHeader(char*, size_t size, size_t count, void*) { return size * count; }

struct Floor {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::string payload;
  std::string url;
};

Floor gFloor;  // one handle, reused, as the library's pool would for one thread

std::string utf8(JNIEnv* env, jstring text) {
  if (text == nullptr) return {};
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(text, chars);
  return out;
}

jstring exchange(JNIEnv* env, jstring url, jstring payload, jstring caFile, bool post,
                 const char* const* headerLines) {
  Floor& f = gFloor;
  if (f.handle == nullptr) {
    curl_global_init(CURL_GLOBAL_ALL);
    f.handle = curl_easy_init();
    for (const char* const* line = headerLines; *line != nullptr; ++line) {
      f.headers = curl_slist_append(f.headers, *line);
    }
    const std::string ca = utf8(env, caFile);
    CURL* h = f.handle;
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, post ? "POST" : "GET");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ignoreHeader);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "HIGH:!aNULL:!MD5");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "AndroidHttpClient/1.0");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, f.headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  }
  // The arguments arrive as Java strings on every call, as they do for the natives.
  f.url = utf8(env, url);
  curl_easy_setopt(f.handle, CURLOPT_URL, f.url.c_str());
  if (post) {
    f.payload = utf8(env, payload);
    curl_easy_setopt(f.handle, CURLOPT_POSTFIELDS, f.payload.c_str());
    curl_easy_setopt(f.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(f.payload.size()));
  }
  f.body.clear();
  if (curl_easy_perform(f.handle) != CURLE_OK) return nullptr;
  return env->NewStringUTF(f.body.c_str());
}

const char* const kLoginHeaders[] = {"Content-Type: application/json", "Game-Code: kzrn4",
                                     "accept: */*", nullptr};
const char* const kMaintenanceHeaders[] = {"Accept: application/json",
                                           "Content-Type: application/json", nullptr};
const char* const kUserInfoHeaders[] = {"Authorization: Bearer bench-access-token", nullptr};

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_vn_talvix_bench_JniFloor_login(JNIEnv* env, jclass, jstring url,
                                                              jstring body, jstring caFile) {
  return exchange(env, url, body, caFile, true, kLoginHeaders);
}

JNIEXPORT jstring JNICALL Java_vn_talvix_bench_JniFloor_get(JNIEnv* env, jclass, jstring url,
                                                            jstring caFile, jboolean userInfo) {
  return exchange(env, url, nullptr, caFile, false,
                  userInfo ? kUserInfoHeaders : kMaintenanceHeaders);
}

// dlopen of the library alone, in nanoseconds (negative on failure); the later System.load
// then finds it mapped and costs the VM's bookkeeping and JNI_OnLoad.
JNIEXPORT jlong JNICALL Java_vn_talvix_bench_JniFloor_preload(JNIEnv* env, jclass, jstring path) {
  const std::string file = utf8(env, path);
  const auto start = std::chrono::steady_clock::now();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto end = std::chrono::steady_clock::now();
  if (handle == nullptr) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

}  // extern "C"
