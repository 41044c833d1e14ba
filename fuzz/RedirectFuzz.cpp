// A redirect's Location resolved against the URL that answered, as libcurl resolves it for the
// next hop, and the origin check that decides whether a body or the caller's headers may follow
// it. The input is the URL, a NUL, and the Location value.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/ResponseParsing.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

// `location` resolved against `base` (which must parse), or "".
std::string resolved(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// An origin is "scheme://host:port" in lower case.
void requireOrigin(const std::string& url) {
  using TalvixId::http::originOf;
  const std::string origin = originOf(url);
  if (origin.empty()) return;
  for (char c : origin) require(!(c >= 'A' && c <= 'Z'));
  const size_t scheme = origin.find("://");
  const size_t port = origin.rfind(':');
  require(scheme != std::string::npos && scheme > 0 && port > scheme + 3);
  require(port + 1 < origin.size());
  for (size_t i = port + 1; i < origin.size(); ++i) require(origin[i] >= '0' && origin[i] <= '9');
  // Read again, it names itself. Not when the URL holds percent escapes: libcurl decodes a host's
  // after it has read it as an address, so "2%37" stays "27" while "27" reads as "0.0.0.27",
  // and a decoded host may hold another escape.
  if (url.find('%') == std::string::npos) require(originOf(origin) == origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using TalvixId::http::originOf;
  using TalvixId::http::sameOrigin;
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));
  if (nul == nullptr) return 0;
  const std::string base(text, nul);
  const std::string location(nul + 1, text + size);
  if (location.find('\0') != std::string::npos) return 0;  // libcurl's texts end at a NUL
  const std::string next = resolved(base, location);

  requireOrigin(base);
  requireOrigin(next);
  require(sameOrigin(base, base) == !originOf(base).empty());
  require(sameOrigin(base, next) == sameOrigin(next, base));
  require(sameOrigin(base, next) == (!originOf(base).empty() && originOf(base) == originOf(next)));
  return 0;
}
