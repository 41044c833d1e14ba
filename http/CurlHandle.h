// The one owner of a libcurl easy handle.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace TalvixId {

struct EasyHandleCleanup {
  void operator()(CURL* handle) const noexcept {
    // Without it, cleanup swaps the process's SIGPIPE handler in and out, which races with
    // every other thread of the app (and -Xcheck:jni reports the handler as changed).
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(handle);
  }
};

// Move-only; empty when libcurl could not make a handle, which callers turn into a failure.
using EasyHandle = std::unique_ptr<CURL, EasyHandleCleanup>;

struct HeaderListCleanup {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// A request header list as libcurl takes it.
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// libcurl's global initialisation, once per process (HttpClient::curlInitFlag), run before the
// first handle is made rather than when a client is: it sets OpenSSL up, about a millisecond
// that loading the library need not wait for.
void initCurlOnce();

inline EasyHandle makeEasyHandle() {
  initCurlOnce();
  return EasyHandle(curl_easy_init());
}

}  // namespace TalvixId
