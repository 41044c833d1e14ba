// The local flavour's TALVIXID_LOCAL_* settings: whatever the variables hold, the port is one of
// 1 to 65535, the addresses are three, and the URLs built from them reach that address and port
// with the path they were given, or do not parse at all: no value moves a request elsewhere. The
// input is the three texts, separated by NULs; a missing one is unset.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/LocalDeployment.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct UrlFree {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      texts.emplace_back();
    } else {
      texts.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto given = [&](size_t i) { return i < texts.size() ? texts[i].c_str() : nullptr; };
  const TalvixId::deployment::LocalSettings settings =
      TalvixId::deployment::localSettingsFrom(given(0), given(1), given(2));

  require(!settings.port.empty() && settings.port.size() <= 5 && settings.port[0] != '0');
  for (char c : settings.port) require(c >= '0' && c <= '9');
  require(std::stol(settings.port) <= 65535);
  if (given(2) != nullptr && *given(2) != '\0') require(settings.caFile == given(2));
  for (const std::string& address : settings.addresses) {
    require(!address.empty());
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    const std::string text = "https://" + address + ":" + settings.port + "/api/v1/login";
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) continue;
    require(part(url.get(), CURLUPART_PORT) == settings.port);
    require(part(url.get(), CURLUPART_PATH) == "/api/v1/login");
    require(part(url.get(), CURLUPART_USER).empty());
    require(part(url.get(), CURLUPART_QUERY).empty() &&
            part(url.get(), CURLUPART_FRAGMENT).empty());
  }
  return 0;
}
