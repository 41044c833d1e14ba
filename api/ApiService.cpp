// Service core (construction, environments, form encoding) and password login.
#include "api/ApiService.h"

#include <climits>
#include <utility>

#include "api/Deployment.h"
#include "api/Envelope.h"
#include "api/HostLookups.h"
#include "api/Json.h"
#include "api/Operations.h"
#include "http/CurlHandle.h"

namespace TalvixId {

namespace {

struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::unique_ptr<HttpClient> makeClient() {
  auto client = std::make_unique<HttpClient>(50, 0);
  deployment::trustRoots(*client);
  // Every answer goes to the app inside an envelope, which must fit the answer limit too. What
  // reading one may cost is counted where an operation reads it (ops::kReadLimitFactor).
  client->limitAnswers(&envelope::answerOverLimit);
  json::ReadBudget::install();  // before any thread of the service parses
  return client;
}

}  // namespace

constexpr char kLoginPath[] = "Auth/login";

ApiService::ApiService(Environment env)
    : httpClient(makeClient()),
      baseUrlAuth(APIConstants::getBaseUrlAuth(env)),
      baseUrlAPI(APIConstants::getBaseUrlAPI(env)),
      loginUrl(baseUrlAPI + kLoginPath),
      environment(env) {}

ApiService::ApiService(std::string baseUrlAuth, std::string baseUrlAPI)
    : httpClient(makeClient()),
      baseUrlAuth(std::move(baseUrlAuth)),
      baseUrlAPI(std::move(baseUrlAPI)),
      loginUrl(this->baseUrlAPI + kLoginPath),
      environment(PRO) {}

ApiService::~ApiService() = default;

void ApiService::setEnvironment(Environment env) {
  environment = env;
  baseUrlAuth = APIConstants::getBaseUrlAuth(env);
  baseUrlAPI = APIConstants::getBaseUrlAPI(env);
  loginUrl = baseUrlAPI + kLoginPath;
}

Environment ApiService::getEnvironment() const { return environment; }

// Whatever cannot be encoded (no handle, or a value beyond libcurl's input limit) comes back
// unchanged.
std::string ApiService::urlEncode(const std::string& value) {
  // A length of 0 would make libcurl measure the text itself, so "" never reaches it.
  if (!value.empty() && value.size() <= static_cast<size_t>(INT_MAX)) {
    EasyHandle handle = makeEasyHandle();
    if (handle) {
      CurlText encoded(
          curl_easy_escape(handle.get(), value.data(), static_cast<int>(value.size())));
      if (encoded) return std::string(encoded.get());
    }
  }
  return value;
}

std::string ApiService::encodeFormData(const std::map<std::string, std::string>& form) {
  std::string body;
  for (const auto& [key, value] : form) {
    if (!body.empty()) body += '&';
    body += urlEncode(key);
    body += '=';
    body += urlEncode(value);
  }
  return body;
}

std::string ApiService::login(const std::string& username, const std::string& password,
                              const std::string& ip, JNIEnv* env, const std::string& gameCode) {
  return ops::answerWithCode("Login failed: ", [&] {
    // The host's configured environment is consulted here only; the switch persists.
    if (env != nullptr) {
      const Environment configured = JNIEnvironmentHelper::getEnvironmentFromJava(env);
      if (configured != environment) setEnvironment(configured);
    }
    const std::string body = envelope::loginBody(username, password, ip);
    return ops::stringCodedAnswer(httpClient->post(loginUrl, body, loginHeadersFor(gameCode)),
                                  ops::readLimit(*httpClient));
  });
}

const HeaderMap& ApiService::loginHeadersFor(const std::string& gameCode) {
  constexpr char kGameCode[] = "Game-Code";
  const auto game = loginHeaders.find(kGameCode);
  if (game == loginHeaders.end() || game->second != gameCode) {
    // Made whole first: a map left half made by a failed allocation would pass for this game.
    HeaderMap made = {{"accept", "*/*"}, {kGameCode, gameCode}, {ops::kContentType, ops::kJson}};
    loginHeaders.swap(made);
  }
  return loginHeaders;
}

}  // namespace TalvixId
