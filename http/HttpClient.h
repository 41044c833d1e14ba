// HTTP transport: the library's only way to the network.
//
// Every verb returns an HttpResponse, never throws for network, TLS or HTTP trouble:
// statusCode is the HTTP status, 0 for a failed transfer, -1 for a request refused before any
// transfer (then, and only then, `error` says why). Transfers run on pooled libcurl easy handles
// so that open connections are reused; the asynchronous verbs run the same synchronous code on a
// fixed set of worker threads owned by the client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/CurlHandle.h"
#include "http/SharedTls.h"

namespace TalvixId {

// Ordered byte by byte, so request headers leave sorted by name and names are case-sensitive keys.
using HeaderMap = std::map<std::string, std::string>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HeaderMap headers;
  std::string body;
  int32_t timeout = 30000;  // milliseconds, whole transfer
  bool followRedirects = true;
  int32_t maxRedirects = 5;
};

struct HttpResponse {
  int32_t statusCode = 0;
  std::string body;
  HeaderMap headers;  // names in lower case
  std::string error;  // non-empty exactly when statusCode is -1
};

class HttpClient {
 public:
  HttpClient(uint32_t maxConnections, uint32_t threadCount);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const HttpRequest& request);
  HttpResponse get(const std::string& url, const HeaderMap& headers = {});
  HttpResponse post(const std::string& url, const std::string& body, const HeaderMap& headers = {});
  HttpResponse put(const std::string& url, const std::string& body, const HeaderMap& headers = {});
  HttpResponse del(const std::string& url, const HeaderMap& headers = {});

  std::future<HttpResponse> getAsync(const std::string& url, const HeaderMap& headers = {});
  std::future<HttpResponse> postAsync(const std::string& url, const std::string& body,
                                      const HeaderMap& headers = {});
  std::future<HttpResponse> putAsync(const std::string& url, const std::string& body,
                                     const HeaderMap& headers = {});
  std::future<HttpResponse> delAsync(const std::string& url, const HeaderMap& headers = {});
  std::future<HttpResponse> requestAsync(const HttpRequest& request);

  // Settings: change them only while no request is running (in practice right after construction).
  void setDefaultTimeout(int32_t milliseconds);
  void setMaxRedirects(int32_t count);
  void enableSslVerification(bool enable);
  void setUserAgent(const std::string& userAgent);
  // Largest response body accepted, counted on the decoded bytes (so a compressed answer cannot
  // inflate past it); a larger answer fails the transfer. Default 8 MiB; 0 is rejected.
  void setMaxResponseBytes(size_t bytes);
  size_t getMaxResponseBytes() const { return maxResponseBytes; }
  // For a caller with bounds of its own on what an answer may cost it (the text it becomes):
  // given the body, the error and the limit above, the check names the bound that the answer
  // goes over, or gives "" when it fits. An answer over it fails like one
  // over the limit (status 0, nothing kept, the named bound in the log). None by default.
  using AnswerCheck = std::string (*)(const std::string& body, const std::string& error,
                                      size_t maxResponseBytes);
  void limitAnswers(AnswerCheck check);

  // Root certificates for an app that ships its own; either replaces the platform's roots (the
  // last call wins, and an empty argument goes back to the platform's roots). Unlike the other
  // settings, safe while requests run: each transfer keeps the roots it started with, and the
  // ones configured afterwards use the new roots, on no connection or TLS session of the old.
  void setCaBundleFile(const std::string& path);
  void setCaBundlePem(const std::string& pem);

  // Handles created so far and handles currently lent out (tests check nothing leaks).
  size_t createdHandleCount() const;
  size_t busyHandleCount() const;
  // Worker threads running: none until the first asynchronous request.
  size_t startedWorkerCount();

 private:
  // The answer buffer a handle keeps for its next request: reused, an answer arrives in memory
  // already touched, with no growth on the way; a larger one is released after its request,
  // so that a pool of idle handles holds at most this much each.
  static constexpr size_t kKeptBodyBytes = 1024 * 1024;

  // Where the two callbacks of one transfer write, and the bounds they keep.
  struct ResponseSink {
    enum class Exceeded { nothing, body, headers, headerLine };
    std::string* body = nullptr;   // the handle's buffer, handed to the response once done
    HeaderMap* headers = nullptr;  // the response's; none while the handle is parked
    std::string* headerName = nullptr;
    size_t maxBodyBytes = 0;
    size_t maxHeaderBytes = 0;
    size_t headerBytes = 0;  // header-line bytes of the response being received
    bool inHeaders = true;   // the blank line that ends a header block has not come yet
    Exceeded exceeded = Exceeded::nothing;
  };

  // An easy handle with what it keeps from one request to the next: the options that only the
  // client's settings decide (set again only when a setting changed), those of its last
  // request, and its buffers.
  struct PooledHandle {
    explicit PooledHandle(EasyHandle curl) noexcept : curl(std::move(curl)) {}
    // What the last request set, so that the next one sets only what differs; a reset or a
    // redirect makes the handle forget it.
    void forgetRequest() {
      url.clear();
      method.clear();
      timeout = kUnset;
      maxRedirects = kUnset;
      headerListSet = false;
    }
    // No request's value: theirs are 32-bit.
    static constexpr int64_t kUnset = INT64_MIN;

    // Before the handle, so that they outlive it: it points to them.
    HeaderList headerList;  // the last request's header lines, kept while its headers match
    ResponseSink sink;      // the callbacks' target, set once per reset
    // The share it joined and the roots its connections verify against, held while it is
    // configured with them (its TLS callback points into them).
    std::shared_ptr<const SharedTls::Trust> trust;
    char errorText[CURL_ERROR_SIZE] = {};  // libcurl's own words on a failed transfer
    EasyHandle curl;
    uint64_t configuredFor = 0;      // the settings version its lasting options were set for
    bool protocolsNarrowed = false;  // a redirect left its protocols at https alone
    bool sentBody = false;           // it points into the last request's body
    std::string body;                // the answer as it arrives; kept up to kKeptBodyBytes
    std::string headerName;          // one response header's name, lowered
    std::string headerLines;         // what headerList was built from, each line ended by a NUL
    // The request headers and default content type the list was built from: the same again
    // are the same lines, so the list is kept.
    HeaderMap listedHeaders;
    bool listedJsonContentType = false;
    bool listed = false;
    bool headerListSet = false;  // libcurl's header option is headerList as it stands
    std::string url;
    std::string method;
    int64_t timeout = kUnset;
    int64_t maxRedirects = kUnset;
  };

  // Parked easy handles, handed out first in, first out; created lazily up to a fixed capacity.
  class ConnectionPool {
   public:
    explicit ConnectionPool(size_t maxConnections);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    PooledHandle* acquire();
    void release(PooledHandle* handle);
    size_t created() const;
    size_t idle() const;
    size_t capacity() const;

   private:
    std::deque<std::unique_ptr<PooledHandle>> idleHandles;
    mutable std::mutex mutex;
    std::condition_variable handleAvailable;
    std::atomic<size_t> createdCount{0};
    size_t maxConnections;
  };

  class ThreadPool {
   public:
    explicit ThreadPool(uint32_t count);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void enqueue(std::function<void()> task);
    void shutdown();                       // drains the queue and joins every worker; idempotent
    size_t size() const { return count; }  // the workers it runs once in use
    size_t started();                      // workers running so far: none before the first task

   private:
    void workerLoop();

    const uint32_t count;
    std::vector<std::thread> workers;  // started by the first enqueue
    std::deque<std::function<void()>> tasks;
    size_t waiting = 0;  // workers asleep on taskAvailable; guarded by queueMutex
    std::mutex queueMutex;
    std::condition_variable taskAvailable;
    std::atomic<bool> stop{false};
  };

  // The limit an answer went over, named for the log: libcurl's own text would only say that
  // writing failed, or that memory ran out.
  static std::string limitExceeded(const ResponseSink& sink);

  template <typename Call>
  std::future<HttpResponse> submit(Call call);

  // One request as it is sent, read in place from the caller's objects: a synchronous verb
  // copies nothing. The verbs' default content type is added while the header list is built.
  struct Outgoing {
    const std::string& url;
    const char* method;           // for libcurl and the log
    std::string_view methodWord;  // the whole word, for the body rule
    const HeaderMap& headers;
    bool addsJsonContentType;  // also sends "Content-Type: application/json", in its sorted place
    const std::string& body;
    int32_t timeout;
    bool followRedirects;
    int32_t maxRedirects;
  };

  // Sends get/post/put/del with the client's defaults.
  HttpResponse send(const char* method, const std::string& url, const HeaderMap& headers,
                    const std::string& body, bool defaultContentType);
  HttpResponse transfer(const Outgoing& request);

  CURLcode configureCurl(PooledHandle* handle, const Outgoing& request);
  // The options that only the settings decide, on a reset handle.
  void setLastingOptions(PooledHandle* pooled);
  // Settings that change what the client trusts: then no connection or TLS session made before
  // serves a request.
  void trustChanged();
  // The configured transfer and the redirects it may follow, hop by hop on the same handle;
  // the time of all hops and the status of the last.
  CURLcode exchange(PooledHandle* handle, const Outgoing& request, ResponseSink& sink,
                    double* seconds, long* status);
  static size_t writeCallback(char* data, size_t size, size_t count, void* sink);
  static size_t headerCallback(char* data, size_t size, size_t count, void* sink);

  SharedTls tls;  // each handle holds the trust it was configured with
  ConnectionPool connectionPool;
  ThreadPool threadPool;
  std::atomic<bool> initialized{false};
  // Raised by every setter that changes a handle's lasting options (like the settings, only
  // while no request runs): a handle configured for an older version is reset and set again.
  uint64_t settingsVersion = 1;
  int32_t defaultTimeout = 30000;
  int32_t maxRedirects = 5;
  bool sslVerification = true;
  std::string userAgent = "AndroidHttpClient/1.0";
  size_t maxResponseBytes = 8 * 1024 * 1024;  // an identity answer is a few KB
  AnswerCheck answerCheck = nullptr;

  static std::once_flag curlInitFlag;
  friend void initCurlOnce();
};

}  // namespace TalvixId
