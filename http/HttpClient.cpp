// Synchronous transfers on pooled easy handles, their configuration and response parsing, the
// settings, and the asynchronous verbs that run the same code on the client's workers.
#include "http/HttpClient.h"

#include <android/log.h>
#include <openssl/crypto.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "http/ResponseParsing.h"

// A macro rather than a function, so that the compiler checks every format against its arguments.
#define TALVIX_LOG(priority, ...) __android_log_print(priority, "Talvix-HttpClient", __VA_ARGS__)

namespace TalvixId {

using http::asciiLower;

std::once_flag HttpClient::curlInitFlag;

void initCurlOnce() {
  std::call_once(HttpClient::curlInitFlag, [] {
    // Before libcurl initialises OpenSSL: otherwise OpenSSL frees its state in an exit handler,
    // under any thread of the app still inside a transfer. Nor does it read an openssl.cnf (the
    // host's, or one that OPENSSL_CONF names), so that no policy of the device changes what the
    // library's handshakes offer; where another part of the process has loaded one already, the
    // settings of each connection still override it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
  });
}

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepIdleSeconds = 60;
constexpr long kKeepIntervalSeconds = 30;
// Header lines of one response, status line and blank line included: far above any real
// answer, far below what would hurt a phone.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// The borrowed handle, given back on every way out of a transfer (exceptions included); the
// pool clears its pointers into the request.
template <typename Pool, typename Handle>
class Lease {
 public:
  Lease(Pool& pool, Handle* handle) : handle(handle), pool(pool) {}
  ~Lease() { pool.release(handle); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Handle* const handle;

 private:
  Pool& pool;
};

// One worker per processor the process may run on (its affinity mask), not per processor the
// machine has: more workers than that only take turns, each wake-up on another processor.
uint32_t workerCount(uint32_t requested) {
  if (requested != 0) return requested;
  uint32_t count = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    count = static_cast<uint32_t>(CPU_COUNT(&allowed));
  }
  if (count == 0) count = std::thread::hardware_concurrency();
  // A platform that reports no processor count still needs a worker, or futures never complete.
  return count != 0 ? count : 1;
}

// What libcurl answers for a header line longer than CURL_MAX_HTTP_HEADER: "Out of memory" up to
// 8.5, its own code for an oversized value after that.
bool exceedsHeaderLine(CURLcode result) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (result == CURLE_TOO_LARGE) return true;
#endif
  return result == CURLE_OUT_OF_MEMORY;
}

// Nothing of an answer is kept, and its memory goes back at once.
void dropAnswer(HttpResponse& response) {
  std::string().swap(response.body);
  HeaderMap().swap(response.headers);
}

// Only these statuses send the client elsewhere; any other answer with a Location (300, 304,
// 305, 306, ...) is an answer like any other.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <typename Request>
bool sendsBody(const Request& request) {
  const std::string_view m = request.methodWord;
  return !request.body.empty() && (m == "POST" || m == "PUT" || m == "PATCH");
}

// `b` is a lower-case name, as its size tells.
template <size_t N>
bool equalsIgnoringAsciiCase(const std::string& a, const char (&b)[N]) {
  if (a.size() != N - 1) return false;
  for (size_t i = 0; i < N - 1; ++i) {
    if (asciiLower(a[i]) != b[i]) return false;
  }
  return true;
}

bool hasContentType(const HeaderMap& headers) {
  for (const auto& entry : headers) {
    if (equalsIgnoringAsciiCase(entry.first, "content-type")) return true;
  }
  return false;
}

constexpr const char* kJsonContentTypeName = "Content-Type";
constexpr char kJsonContentTypeLine[] = "Content-Type: application/json";
constexpr const char* kProtocols = "http,https";

// The header lines of a request, "Name: value" per entry in map order with the default content
// type in the place the map would give it. Each is kept as libcurl would copy it (up to a NUL)
// and ended by a NUL.
void headerLines(const HeaderMap& headers, bool addsJsonContentType, std::string* lines) {
  lines->clear();
  bool pending = addsJsonContentType;
  for (const auto& entry : headers) {
    if (pending && entry.first.compare(kJsonContentTypeName) > 0) {
      lines->append(kJsonContentTypeLine, sizeof kJsonContentTypeLine);  // with its NUL
      pending = false;
    }
    const size_t start = lines->size();
    lines->append(entry.first).append(": ").append(entry.second);
    const size_t nul = lines->find('\0', start);
    if (nul != std::string::npos) lines->resize(nul);
    lines->push_back('\0');
  }
  if (pending) lines->append(kJsonContentTypeLine, sizeof kJsonContentTypeLine);
}

// libcurl's list of `lines`; empty for no lines, false when a line cannot be added.
bool listOf(const std::string& lines, HeaderList* list) {
  HeaderList built;
  for (size_t at = 0; at < lines.size(); at += std::strlen(lines.c_str() + at) + 1) {
    curl_slist* head = curl_slist_append(built.get(), lines.c_str() + at);
    if (head == nullptr) return false;  // what was built so far is freed with `built`
    if (!built) built.reset(head);
  }
  *list = std::move(built);
  return true;
}

// Requests that never leave their origin: those with a body, and those carrying any header the
// caller set other than Authorization (which is never sent to another origin anyway).
template <typename Request>
bool keepsToItsOrigin(const Request& request) {
  if (sendsBody(request) || request.addsJsonContentType) return true;
  for (const auto& entry : request.headers) {
    if (!equalsIgnoringAsciiCase(entry.first, "authorization")) return true;
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};

// The capacity for a body of `needed` bytes: the smallest of limit, limit/2, limit/4, ... that
// holds it. Each step at least doubles, so the string library takes it as asked, the last
// buffer is the limit itself, and no growth copies more than half the limit.
size_t bodyCapacity(size_t needed, size_t limit) {
  size_t capacity = limit;
  while (capacity / 2 >= needed) capacity /= 2;
  return capacity;
}

void logCertificateHelp() {
  TALVIX_LOG(ANDROID_LOG_ERROR, "SSL Certificate Error Details:");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Ensure server certificate is valid and not expired");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Check if CA certificates are properly installed");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Verify system time is correct");
  TALVIX_LOG(ANDROID_LOG_ERROR, "- Consider using setSSLVerification(false) for testing only");
}

void refuse(HttpResponse& response, const char* reason) {
  response.statusCode = -1;
  response.error = reason;
}

HttpResponse refused(const char* reason) {
  HttpResponse response;
  refuse(response, reason);
  return response;
}

}  // namespace

namespace http {

std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), part, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    std::unique_ptr<char, CurlTextDeleter> text(raw);
    for (const char* c = text.get(); *c != '\0'; ++c) origin += asciiLower(*c);
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
  }
  return origin;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const std::string origin = originOf(a);
  return !origin.empty() && origin == originOf(b);
}

std::string failureDetail(const char* errorText, CURLcode code) {
  const std::string_view text(errorText, strnlen(errorText, CURL_ERROR_SIZE));
  if (text.empty() || text == curl_easy_strerror(code)) return {};
  std::string detail;
  // Word by word, a word ending at a space or a quote (libcurl quotes what it names).
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of(" '\"", at);
    if (end == at) {
      detail += text[at++];
      continue;
    }
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end;
    const size_t scheme = word.find("://");
    if (scheme != std::string_view::npos) {
      detail += word.substr(0, scheme + 3);
      word = word.substr(scheme + 3);
      word = word.substr(0, word.find_first_of("/?#"));  // the authority alone
    }
    const size_t user = word.rfind('@');
    detail += user == std::string_view::npos ? word : word.substr(user + 1);
  }
  for (char& c : detail) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return detail;
}

}  // namespace http

using http::failureDetail;
using http::sameOrigin;
using http::storeHeaderLine;

HttpClient::HttpClient(uint32_t maxConnections, uint32_t threadCount)
    : connectionPool(maxConnections), threadPool(workerCount(threadCount)) {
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
  return transfer({request.url, request.method.c_str(),
                   std::string_view(request.method.data(), request.method.size()), request.headers,
                   false, request.body, request.timeout, request.followRedirects,
                   request.maxRedirects});
}

HttpResponse HttpClient::transfer(const Outgoing& request) {
  // Every path returns this one object, so that it is built in the caller's place, not moved.
  HttpResponse response;
  if (!initialized) {
    refuse(response, "HttpClient not initialized");
    return response;
  }
  if (request.url.empty()) {
    refuse(response, "Empty URL provided");
    return response;
  }

  TALVIX_LOG(ANDROID_LOG_DEBUG, "Starting request: %s %s", request.method, request.url.c_str());
  PooledHandle* handle = connectionPool.acquire();
  if (handle == nullptr) {
    refuse(response, "Failed to acquire CURL handle from connection pool");
    return response;
  }

  ResponseSink& sink = handle->sink;
  sink = ResponseSink{&handle->body, &response.headers, &handle->headerName, maxResponseBytes,
                      kMaxHeaderBytes};
  // Declared after the response: the handle points into it until the pool has taken it back.
  Lease<ConnectionPool, PooledHandle> lease(connectionPool, handle);
  CURLcode result = configureCurl(handle, request);
  if (result != CURLE_OK) {
    response.statusCode = -1;
    response.error = std::string("Failed to configure CURL: ") + curl_easy_strerror(result);
    return response;
  }

  double seconds = 0.0;
  long status = 0;
  result =
      exchange(handle, request, sink, &seconds, &status);  // a failed transfer is never retried
  if (result != CURLE_OK) {
    // A failed transfer hands over nothing of what arrived (a partial body is no answer), and
    // the memory of an oversized one goes back at once.
    dropAnswer(response);
    if (sink.exceeded == ResponseSink::Exceeded::nothing && sink.inHeaders &&
        exceedsHeaderLine(result)) {
      sink.exceeded = ResponseSink::Exceeded::headerLine;
    }
    if (sink.exceeded != ResponseSink::Exceeded::nothing) {
      TALVIX_LOG(ANDROID_LOG_ERROR, "Request failed: %s", limitExceeded(sink).c_str());
    } else {
      TALVIX_LOG(ANDROID_LOG_ERROR, "Request failed: %s", curl_easy_strerror(result));
      if (result == CURLE_PEER_FAILED_VERIFICATION) logCertificateHelp();
      // The cause, where libcurl names it (the certificate's problem, the host it does not
      // match, the address that refused): a warning, so that the error lines stay as they are.
      const std::string detail = failureDetail(handle->errorText, result);
      if (!detail.empty()) TALVIX_LOG(ANDROID_LOG_WARN, "Failure detail: %s", detail.c_str());
    }
    return response;
  }

  if (answerCheck != nullptr) {
    const std::string over = answerCheck(handle->body, response.error, maxResponseBytes);
    if (!over.empty()) {
      dropAnswer(response);
      TALVIX_LOG(ANDROID_LOG_ERROR, "Request failed: %s", over.c_str());
      return response;
    }
  }
  // A copy of the size it needs, the handle keeping its buffer for the next answer; one above
  // the cap is handed over as it is, since the handle would release it anyway.
  if (handle->body.capacity() > kKeptBodyBytes) {
    response.body.swap(handle->body);
  } else {
    response.body.assign(handle->body);
  }

  response.statusCode = static_cast<int32_t>(status);
  TALVIX_LOG(ANDROID_LOG_DEBUG, "Request completed: %s -> %ld (%.2fs)", request.url.c_str(), status,
             seconds);
  if (status >= 400) {
    TALVIX_LOG(ANDROID_LOG_WARN, "HTTP Error: %s returned status %ld", request.url.c_str(), status);
  }
  return response;
}

std::string HttpClient::limitExceeded(const ResponseSink& sink) {
  switch (sink.exceeded) {
    case ResponseSink::Exceeded::body:
      return "Response body exceeds the limit of " + std::to_string(sink.maxBodyBytes) + " bytes";
    case ResponseSink::Exceeded::headers:
      return "Response headers exceed the limit of " + std::to_string(sink.maxHeaderBytes) +
             " bytes";
    case ResponseSink::Exceeded::headerLine:
      return "Response header line exceeds the limit of " + std::to_string(CURL_MAX_HTTP_HEADER) +
             " bytes";
    case ResponseSink::Exceeded::nothing:
      break;
  }
  return "";
}

// libcurl itself never follows a redirect here: each hop is checked before it is taken.
// Transfers run one after another on the same handle (so its connections are reused), within
// the request's one time limit; the headers of the whole chain go into one map, and only the
// last response's body is kept.
CURLcode HttpClient::exchange(PooledHandle* pooled, const Outgoing& request, ResponseSink& sink,
                              double* seconds, long* status) {
  CURL* const handle = pooled->curl.get();
  const auto start = std::chrono::steady_clock::now();
  const bool keepsOrigin = keepsToItsOrigin(request);
  const std::string* current = &request.url;
  std::string followed;  // the URL of the last redirect taken, once there is one
  bool headersDropped = false;
  for (int64_t hops = 0;; ++hops) {
    const CURLcode result = curl_easy_perform(handle);
    double hopSeconds = 0.0;
    if (curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &hopSeconds) == CURLE_OK) {
      *seconds += hopSeconds;
    }
    *status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
    char* location = nullptr;  // set for a 3xx answer with a usable Location
    if (result != CURLE_OK || !request.followRedirects || !isRedirect(*status) ||
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return result;
    }
    const long code = *status;
    std::string next = location;
    // A body or the caller's headers never go to a second origin: the 3xx is the answer.
    if (keepsOrigin && !sameOrigin(*current, next)) {
      TALVIX_LOG(ANDROID_LOG_WARN, "Redirect to another origin not followed: %s answered %ld",
                 request.url.c_str(), code);
      return CURLE_OK;
    }
    // The body of a redirect is never delivered, also when the chain ends here.
    sink.body->clear();
    pooled->errorText[0] = '\0';  // the hop succeeded: what fails from here is not libcurl's
    if (request.maxRedirects >= 0 && hops >= request.maxRedirects) {
      return CURLE_TOO_MANY_REDIRECTS;
    }
    if (request.timeout > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      if (spent >= request.timeout) return CURLE_OPERATION_TIMEDOUT;
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout - spent));
    }
    // As libcurl's own following does: after 301, 302 and 303 the body is not sent again (the
    // method word stays); 307 and 308 send it again.
    if (code == 301 || code == 302 || code == 303) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    // Only a request without headers of its own, bar Authorization, gets here with another
    // origin; Authorization stays with the first one.
    if (!headersDropped && !sameOrigin(request.url, next)) {
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
      headersDropped = true;
    }
    // A redirect may only lead to https; anything else fails the transfer before it is opened.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    pooled->protocolsNarrowed = true;
    curl_easy_setopt(handle, CURLOPT_URL, next.c_str());
    pooled->forgetRequest();  // the URL and the time limit are the hop's now
    sink.headerBytes = 0;
    sink.inHeaders = true;
    followed = std::move(next);
    current = &followed;
  }
}

// What every request sets: the options that differ from the handle's last request, its header
// list and its body. The rest stays from that request, unless a setting changed since: then the
// handle is reset and everything is set anew.
CURLcode HttpClient::configureCurl(PooledHandle* pooled, const Outgoing& request) {
  if (pooled == nullptr || !pooled->curl) return CURLE_FAILED_INIT;
  // Built first: a header that cannot be added fails the request instead of silently missing.
  // The handle keeps the last request's list, so the same headers again cost no list.
  if (!pooled->listed || pooled->listedJsonContentType != request.addsJsonContentType ||
      pooled->listedHeaders != request.headers) {
    pooled->listed = false;
    pooled->headerListSet = false;
    pooled->headerList.reset();
    headerLines(request.headers, request.addsJsonContentType, &pooled->headerLines);
    if (!listOf(pooled->headerLines, &pooled->headerList)) return CURLE_OUT_OF_MEMORY;
    pooled->listedHeaders = request.headers;
    pooled->listedJsonContentType = request.addsJsonContentType;
    pooled->listed = true;
  }
  // A handle configured under an older trust holds connections, and its share TLS sessions,
  // made under roots since replaced: a new handle, made now, stands in for it (which closes
  // them), and takes the current trust. The old one is let go only after its handle, which may
  // still use its share while it closes.
  if (!tls.isCurrent(pooled->trust)) {
    std::shared_ptr<const SharedTls::Trust> latest = tls.current();
    if (pooled->trust != nullptr) {
      EasyHandle fresh = makeEasyHandle();
      if (!fresh) return CURLE_FAILED_INIT;
      pooled->curl = std::move(fresh);
    }
    pooled->trust = std::move(latest);
    pooled->configuredFor = 0;
  }
  CURL* const handle = pooled->curl.get();
  if (pooled->configuredFor != settingsVersion) {
    curl_easy_reset(handle);
    setLastingOptions(pooled);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &pooled->sink);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &pooled->sink);
    pooled->configuredFor = settingsVersion;
    pooled->protocolsNarrowed = false;
    pooled->sentBody = false;
    pooled->forgetRequest();
  } else if (pooled->protocolsNarrowed) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols);
    pooled->protocolsNarrowed = false;
  }

  // The texts are kept before they are set: a failed copy leaves both as they were, a failed
  // option leaves nothing that the next request would take for set.
  if (pooled->url != request.url) {
    pooled->url = request.url;
    if (const CURLcode failed = curl_easy_setopt(handle, CURLOPT_URL, pooled->url.c_str())) {
      pooled->url.clear();
      return failed;
    }
  }
  if (pooled->method != request.method) {
    pooled->method = request.method;
    if (const CURLcode failed =
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, pooled->method.c_str())) {
      pooled->method.clear();
      return failed;
    }
  }
  if (pooled->timeout != request.timeout) {
    pooled->timeout = request.timeout;
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout));
  }
  if (pooled->maxRedirects != request.maxRedirects) {
    pooled->maxRedirects = request.maxRedirects;
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
  }
  if (!pooled->headerListSet) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, pooled->headerList.get());
    pooled->headerListSet = true;
  }
  if (sendsBody(request)) {
    // Not copied by libcurl: the request outlives the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    pooled->sentBody = true;
  } else if (pooled->sentBody) {
    // The last request's body, long gone, is not sent again. In this order: setting the body
    // makes the method POST, and HTTPGET makes it GET again with nothing to send, as a reset
    // handle has it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, -1L);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    pooled->sentBody = false;
  }
  return CURLE_OK;
}

void HttpClient::setLastingOptions(PooledHandle* pooled) {
  CURL* const handle = pooled->curl.get();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HttpClient::headerCallback);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, sslVerification ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, sslVerification ? 2L : 0L);
  if (sslVerification) {
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "HIGH:!aNULL:!MD5");
  }
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str());
  // Off whatever the request says: exchange() follows redirects itself, checking each hop.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Time-outs must not use signals: several threads run transfers at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  pooled->errorText[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, pooled->errorText);
  // Only the web is spoken: a file:, ftp:, dict:, ... URL fails before anything is opened. A
  // redirect may lead only to https (exchange() narrows the protocols for each hop; this one
  // holds should libcurl ever follow by itself).
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  SharedTls::apply(handle, sslVerification, *pooled->trust);
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t count, void* sink) {
  const size_t n = size * count;
  if (data == nullptr || sink == nullptr) return n;
  auto& out = *static_cast<ResponseSink*>(sink);
  std::string& body = *out.body;
  if (n > out.maxBodyBytes - body.size()) {  // the body never holds more than the limit
    out.exceeded = ResponseSink::Exceeded::body;
    return 0;  // makes libcurl abort the transfer
  }
  try {
    if (body.capacity() - body.size() < n) {
      body.reserve(bodyCapacity(body.size() + n, out.maxBodyBytes));
    }
    body.append(data, n);
    return n;
  } catch (const std::exception& e) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "Memory allocation error in writeCallback: %s", e.what());
    return 0;  // makes libcurl abort the transfer
  }
}

size_t HttpClient::headerCallback(char* data, size_t size, size_t count, void* sink) {
  const size_t n = size * count;
  if (data == nullptr || sink == nullptr) return n;
  auto& out = *static_cast<ResponseSink*>(sink);
  if (n > out.maxHeaderBytes - out.headerBytes) {
    out.exceeded = ResponseSink::Exceeded::headers;
    return 0;  // the one header trouble that aborts the transfer
  }
  out.headerBytes += n;
  if (n <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    out.inHeaders = false;  // the blank line; a 1xx answer's block is followed by another
  } else if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    out.inHeaders = true;
  }
  try {
    storeHeaderLine(data, n, *out.headerName, *out.headers);
  } catch (const std::exception& e) {
    TALVIX_LOG(ANDROID_LOG_ERROR, "Error parsing header: %s", e.what());
  }
  return n;  // a line that cannot be stored never aborts a transfer
}

HttpResponse HttpClient::send(const char* method, const std::string& url, const HeaderMap& headers,
                              const std::string& body, bool defaultContentType) {
  if (url.empty()) return refused("URL cannot be empty");
  return transfer({url, method, method, headers, defaultContentType && !hasContentType(headers),
                   body, defaultTimeout, true, maxRedirects});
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

void HttpClient::trustChanged() {
  ++settingsVersion;
  tls.renewShare();
}

void HttpClient::enableSslVerification(bool enable) {
  sslVerification = enable;
  trustChanged();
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
  ++settingsVersion;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "User agent set to: %s", userAgent.c_str());
}

void HttpClient::limitAnswers(AnswerCheck check) { answerCheck = check; }

void HttpClient::setMaxResponseBytes(size_t bytes) {
  if (bytes == 0) {
    TALVIX_LOG(ANDROID_LOG_WARN, "Invalid max response bytes value: %zu, keeping current value",
               bytes);
    return;
  }
  maxResponseBytes = bytes;
  TALVIX_LOG(ANDROID_LOG_DEBUG, "Max response bytes set to %zu", bytes);
}

// A new trust, taken by each handle at its next request: a running transfer keeps its own.
void HttpClient::setCaBundleFile(const std::string& path) {
  tls.useFile(path);
  TALVIX_LOG(ANDROID_LOG_DEBUG, "CA bundle file set to: %s", path.c_str());
}

void HttpClient::setCaBundlePem(const std::string& pem) {
  tls.usePem(pem);
  // The size only: the text itself is of no use in a log.
  TALVIX_LOG(ANDROID_LOG_DEBUG, "CA bundle PEM set (%zu bytes)", pem.size());
}

size_t HttpClient::createdHandleCount() const { return connectionPool.created(); }

size_t HttpClient::startedWorkerCount() { return threadPool.started(); }

size_t HttpClient::busyHandleCount() const {
  // Read without one common lock, so a count taken while requests run may be momentarily off.
  const size_t idle = connectionPool.idle();
  const size_t created = connectionPool.created();
  return created > idle ? created - idle : 0;
}

}  // namespace TalvixId
