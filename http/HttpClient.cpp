// Synchronous transfers on pooled easy handles, their configuration and response parsing, the
// settings, and the asynchronous verbs that run the same code on the client's workers.
#include "http/HttpClient.h"

#include <android/log.h>

#include <exception>
#include <utility>

#include "http/PlatformRoots.h"

// A macro rather than a function, so that the compiler checks every format against its arguments.
#define TALVIX_LOG(priority, ...) __android_log_print(priority, "Talvix-HttpClient", __VA_ARGS__)

namespace TalvixId {

std::once_flag HttpClient::curlInitFlag;

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepIdleSeconds = 60;
constexpr long kKeepIntervalSeconds = 30;

// The borrowed handle and the request's header list, given back on every way out of a transfer
// (exceptions included): the list first, then the handle, which the pool resets.
template <typename Pool>
class Lease {
 public:
  Lease(Pool& pool, CURL* handle) : handle(handle), pool(pool) {}
  ~Lease() {
    curl_slist_free_all(headerList);
    pool.release(handle);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* const handle;
  curl_slist* headerList = nullptr;

 private:
  Pool& pool;
};

uint32_t workerCount(uint32_t requested) {
  uint32_t count = requested != 0 ? requested : std::thread::hardware_concurrency();
  // A platform that reports no processor count still needs a worker, or futures never complete.
  return count != 0 ? count : 1;
}

bool sendsBody(const HttpRequest& request) {
  const std::string& m = request.method;
  return !request.body.empty() && (m == "POST" || m == "PUT" || m == "PATCH");
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool hasContentType(const HeaderMap& headers) {
  for (const auto& entry : headers) {
    if (equalsIgnoringAsciiCase(entry.first, "content-type")) return true;
  }
  return false;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Appends one "Name: value" line per entry, in map order. *list always holds what was built so
// far, so its owner frees it even when an append fails.
bool appendHeaderLines(const HeaderMap& headers, curl_slist** list) {
  for (const auto& entry : headers) {
    std::string line = entry.first + ": " + entry.second;
    curl_slist* grown = curl_slist_append(*list, line.c_str());
    if (grown == nullptr) return false;  // the old list is intact and still ours
    *list = grown;
  }
  return true;
}

void logCertificateHelp() {
  TALVIX_LOG(ANDROID_LOG_ERROR, "SSL Certificate Error Details:");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Ensure server certificate is valid and not expired");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Check if CA certificates are properly installed");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Verify system time is correct");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Consider using setSSLVerification(false) for testing only");
}

HttpResponse refused(const char* reason) {
  HttpResponse response;
  response.statusCode = -1;
  response.error = reason;
  return response;
}

}  // namespace

HttpClient::HttpClient(uint32_t maxConnections, uint32_t threadCount)
    : connectionPool(maxConnections), threadPool(workerCount(threadCount)) {
  std::call_once(curlInitFlag, [] { curl_global_init(CURL_GLOBAL_ALL); });
  platformRoots = platformRootCertificates();
  initialized = true;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "HttpClient initialized with %zu max connections and %zu threads",
             connectionPool.capacity(), threadPool.size());
}

HttpClient::~HttpClient() {
  TALVIX_LOG(ANDROID_LOG_DEBUG, "HttpClient destructor called");
  // Queued tasks still use the handle pool and the settings: drain them while both are intact.
  threadPool.shutdown();
}

HttpResponse HttpClient::request(const HttpRequest& request) {
  if (!initialized) return refused("HttpClient not initialized");
  if (request.url.empty()) return refused("Empty URL provided");

  TALVIX_LOG(ANDROID_LOG_DEBUG, "Starting request: %s %s", request.method.c_str(),
             request.url.c_str());
  CURL* handle = connectionPool.acquire();
  if (handle == nullptr) return refused("Failed to acquire CURL handle from connection pool");

  HttpResponse response;
  // Declared after the response: the handle points into it until the pool has reset it.
  Lease<ConnectionPool> lease(connectionPool, handle);
  CURLcode result =
      configureCurl(handle, request, &response.body, &response.headers, &lease.headerList);
  if (result != CURLE_OK) {
    response.statusCode = -1;
    response.error = std::string("Failed to configure CURL: ") + curl_easy_strerror(result);
    return response;
  }

  result = curl_easy_perform(handle);  // once: a failed transfer is never retried
  if (result != CURLE_OK) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "Request failed: %s", curl_easy_strerror(result));
    if (result == CURLE_PEER_FAILED_VERIFICATION) logCertificateHelp();
    return response;
  }

  long status = 0;
  double seconds = 0.0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &seconds) != CURLE_OK) seconds = 0.0;
  response.statusCode = static_cast<int32_t>(status);
  TALVIX_LOG(ANDROID_LOG_DEBUG, "Request completed: %s -> %ld (%.2fs)", request.url.c_str(), status,
             seconds);
  if (status >= 400) {
    TALVIX_LOG(ANDROID_LOG_WARN, "HTTP Error: %s returned status %ld", request.url.c_str(), status);
  }
  return response;
}

CURLcode HttpClient::configureCurl(CURL* handle, const HttpRequest& request, std::string* bodyOut,
                                   HeaderMap* headersOut, curl_slist** headerList) {
  if (handle == nullptr) return CURLE_FAILED_INIT;
  // Built first: a header that cannot be added fails the request instead of silently missing.
  if (!appendHeaderLines(request.headers, headerList)) return CURLE_OUT_OF_MEMORY;

  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, bodyOut);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HttpClient::headerCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, headersOut);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, sslVerification ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, sslVerification ? 2L : 0L);
  if (sslVerification) {
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "HIGH:!aNULL:!MD5");
  }
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (*headerList != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, *headerList);
  if (sendsBody(request)) {
    // Not copied by libcurl: the request outlives the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  // Time-outs must not use signals: several threads run transfers at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  if (sslVerification) setRootCertificates(handle);
  return CURLE_OK;
}

void HttpClient::setRootCertificates(CURL* handle) const {
  const std::string& pem = !caBundlePem.empty() ? caBundlePem : platformRoots;
  // Neither: libcurl's built-in default store, which on Linux is the system's.
  if (caBundleFile.empty() && pem.empty()) return;
  // The given roots replace the defaults; libcurl would otherwise still trust its default
  // certificate directory beside them.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  if (!caBundleFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caBundleFile.c_str());
    return;
  }
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t count, void* out) {
  const size_t n = size * count;
  if (data == nullptr || out == nullptr) return n;
  try {
    static_cast<std::string*>(out)->append(data, n);
    return n;
  } catch (const std::exception& e) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "Memory allocation error in writeCallback: %s", e.what());
    return 0;  // makes libcurl abort the transfer
  }
}

size_t HttpClient::headerCallback(char* data, size_t size, size_t count, void* headers) {
  const size_t n = size * count;
  if (data == nullptr || headers == nullptr) return n;
  try {
    const std::string line(data, n);
    const size_t colon = line.find(':');
    // Covers the status line and the blank line that ends a header block.
    if (colon == std::string::npos || colon == 0) return n;
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));  // later colons belong to the value
    if (name.empty() || value.empty()) return n;
    for (char& c : name) c = asciiLower(c);
    // Not cleared between redirects: later responses of a chain overwrite earlier ones.
    (*static_cast<HeaderMap*>(headers))[std::move(name)] = std::move(value);
  } catch (const std::exception& e) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "Error parsing header: %s", e.what());
  }
  return n;  // header trouble never aborts a transfer
}

HttpResponse HttpClient::send(const char* method, const std::string& url, const HeaderMap& headers,
                              const std::string& body, bool defaultContentType) {
  if (url.empty()) return refused("URL cannot be empty");
  HttpRequest request;
  request.url = url;
  request.method = method;
  request.headers = headers;
  if (defaultContentType && !hasContentType(headers)) {
    request.headers.emplace("Content-Type", "application/json");
  }
  request.body = body;
  request.timeout = defaultTimeout;
  request.followRedirects = true;
  request.maxRedirects = maxRedirects;
  return this->request(request);
}

HttpResponse HttpClient::get(const std::string& url, const HeaderMap& headers) {
  return send("GET", url, headers, {}, false);
}

HttpResponse HttpClient::post(const std::string& url, const std::string& body,
                              const HeaderMap& headers) {
  return send("POST", url, headers, body, true);
}

HttpResponse HttpClient::put(const std::string& url, const std::string& body,
                             const HeaderMap& headers) {
  return send("PUT", url, headers, body, true);
}

HttpResponse HttpClient::del(const std::string& url, const HeaderMap& headers) {
  return send("DELETE", url, headers, {}, false);
}

// The task owns copies of everything the call needs; the caller's objects are free at once.
template <typename Call>
std::future<HttpResponse> HttpClient::submit(Call call) {
  auto task = std::make_shared<std::packaged_task<HttpResponse()>>(std::move(call));
  std::future<HttpResponse> future = task->get_future();
  threadPool.enqueue([task] { (*task)(); });
  return future;
}

std::future<HttpResponse> HttpClient::getAsync(const std::string& url, const HeaderMap& headers) {
  return submit([this, url, headers] { return get(url, headers); });
}

std::future<HttpResponse> HttpClient::postAsync(const std::string& url, const std::string& body,
                                                const HeaderMap& headers) {
  return submit([this, url, body, headers] { return post(url, body, headers); });
}

std::future<HttpResponse> HttpClient::putAsync(const std::string& url, const std::string& body,
                                               const HeaderMap& headers) {
  return submit([this, url, body, headers] { return put(url, body, headers); });
}

std::future<HttpResponse> HttpClient::delAsync(const std::string& url, const HeaderMap& headers) {
  return submit([this, url, headers] { return del(url, headers); });
}

std::future<HttpResponse> HttpClient::requestAsync(const HttpRequest& request) {
  return submit([this, request] { return this->request(request); });
}

void HttpClient::setDefaultTimeout(int32_t milliseconds) {
  if (milliseconds <= 0) {
    TALVIX_LOG(ANDROID_LOG_WARN, "Invalid timeout value: %ld, keeping current value",
               static_cast<long>(milliseconds));
    return;
  }
  defaultTimeout = milliseconds;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "Default timeout set to %ld ms", static_cast<long>(milliseconds));
}

void HttpClient::setMaxRedirects(int32_t count) {
  if (count < 0) {
    TALVIX_LOG(ANDROID_LOG_WARN, "Invalid max redirects value: %d, keeping current value",
               static_cast<int>(count));
    return;
  }
  maxRedirects = count;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "Max redirects set to %d", static_cast<int>(count));
}

void HttpClient::enableSslVerification(bool enable) {
  sslVerification = enable;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "SSL verification %s", enable ? "enabled" : "disabled");
  if (!enable) {
    TALVIX_LOG(ANDROID_LOG_WARN,
               "SSL verification disabled - this is not recommended for production");
  }
}

void HttpClient::setUserAgent(const std::string& userAgent) {
  if (userAgent.empty()) {
    TALVIX_LOG(ANDROID_LOG_WARN, "Empty user agent provided, keeping current value");
    return;
  }
  this->userAgent = userAgent;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "User agent set to: %s", userAgent.c_str());
}

void HttpClient::setCaBundleFile(const std::string& path) {
  caBundleFile = path;
  caBundlePem.clear();
  TALVIX_LOG(ANDROID_LOG_DEBUG, "CA bundle file set to: %s", path.c_str());
}

void HttpClient::setCaBundlePem(const std::string& pem) {
  caBundlePem = pem;
  caBundleFile.clear();
  // The size only: the text itself is of no use in a log.
  TALVIX_LOG(ANDROID_LOG_DEBUG, "CA bundle PEM set (%zu bytes)", pem.size());
}

size_t HttpClient::createdHandleCount() const { return connectionPool.created(); }

size_t HttpClient::busyHandleCount() const {
  // Read without one common lock, so a count taken while requests run may be momentarily off.
  const size_t idle = connectionPool.idle();
  const size_t created = connectionPool.created();
  return created > idle ? created - idle : 0;
}

}  // namespace TalvixId
