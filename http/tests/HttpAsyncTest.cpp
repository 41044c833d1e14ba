// The asynchronous verbs: the same transfers as the synchronous ones, run on the client's
// workers in queue order, drained before the client goes away.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "http/tests/HttpTestSupport.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;
using tt::kDebug;
using tt::kError;
using tt::kWarn;

using std::chrono::milliseconds;

bool isReady(const std::future<HttpResponse>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

using HttpAsyncTest = HttpTest;

TEST_F(HttpAsyncTest, EachVerbRunsItsSynchronousCounterpart) {
  struct Case {
    const char* name;
    std::function<std::future<HttpResponse>(HttpClient&, const std::string&)> call;
    const char* method;
    const char* body;
  };
  const Case cases[] = {
      {"get", [](HttpClient& c, const std::string& u) { return c.getAsync(u); }, "GET", ""},
      {"post", [](HttpClient& c, const std::string& u) { return c.postAsync(u, "p"); }, "POST",
       "p"},
      {"put", [](HttpClient& c, const std::string& u) { return c.putAsync(u, "q"); }, "PUT", "q"},
      {"del", [](HttpClient& c, const std::string& u) { return c.delAsync(u); }, "DELETE", ""},
      {"request",
       [](HttpClient& c, const std::string& u) {
         HttpRequest r;
         r.url = u;
         r.method = "PATCH";
         r.body = "r";
         return c.requestAsync(r);
       },
       "PATCH", "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*client, server.url("/v")).get().statusCode, 404);
    std::optional<tt::RecordedRequest> got = server.takeRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->body, c.body);
  }
}

// The service's operations never go asynchronous, so a client that only serves them starts no
// thread; the first asynchronous request starts them all, and the construction's log line
// still tells how many that will be.
TEST_F(HttpAsyncTest, WorkersStartWithTheFirstAsynchronousRequest) {
  auto lazy = std::make_unique<HttpClient>(4, 3);
  EXPECT_EQ(
      messages(kDebug),
      (std::vector<std::string>{"HttpClient initialized with 4 max connections and 3 threads"}));
  EXPECT_EQ(lazy->startedWorkerCount(), 0u);
  EXPECT_EQ(lazy->get(server.url("/sync")).statusCode, 404);
  EXPECT_EQ(lazy->startedWorkerCount(), 0u);
  EXPECT_EQ(lazy->getAsync(server.url("/async")).get().statusCode, 404);
  EXPECT_EQ(lazy->startedWorkerCount(), 3u);
  EXPECT_EQ(lazy->getAsync(server.url("/again")).get().statusCode, 404);
  EXPECT_EQ(lazy->startedWorkerCount(), 3u);
  // A client that never went asynchronous goes away without a thread to join.
  lazy = std::make_unique<HttpClient>(2, 2);
  EXPECT_EQ(lazy->get(server.url("/sync")).statusCode, 404);
  lazy.reset();
}

TEST_F(HttpAsyncTest, RefusalsAndFailuresArriveInTheFuture) {
  HttpRequest empty;
  HttpResponse noUrl = client->getAsync("").get();
  HttpResponse noRequestUrl = client->requestAsync(empty).get();
  EXPECT_EQ(noUrl.statusCode, -1);
  EXPECT_EQ(noUrl.error, "URL cannot be empty");
  EXPECT_EQ(noRequestUrl.statusCode, -1);
  EXPECT_EQ(noRequestUrl.error, "Empty URL provided");
  EXPECT_TRUE(log.lines().empty());

  const tt::ReservedPort refusing;
  HttpResponse unreachable = client->postAsync(refusing.url(), "{}").get();
  EXPECT_EQ(unreachable.statusCode, 0);
  EXPECT_EQ(unreachable.error, "");
}

// Each answer is held until the test lets it go, so that what is in flight is known: two
// requests at a time, and the next one in queue order as soon as one of them is answered.
TEST_F(HttpAsyncTest, TwoWorkersRunFiveRequestsTwoAtATimeInQueueOrder) {
  // Shared with the handler, which may still run after a failed assertion ends the test.
  auto held = std::make_shared<tt::HeldAnswers>();
  server.setHandler([held](const tt::RecordedRequest& r) {
    held->hold(r.target);
    return tt::ScriptedResponse{};
  });
  resetClient(8, 2);
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < 5; ++i)
    futures.push_back(client->getAsync(server.url("/" + std::to_string(i))));

  std::vector<std::string> first = held->arrivals(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"/0", "/1"}));
  EXPECT_FALSE(held->moreThan(2, milliseconds(200))) << "a third request while two are held";
  // One answer frees one worker, which takes the next request in the queue.
  const char* const next[][2] = {{"/0", "/2"}, {"/1", "/3"}, {"/2", "/4"}};
  for (size_t i = 0; i < 3; ++i) {
    held->release(next[i][0]);
    const std::vector<std::string> arrived = held->arrivals(i + 3);
    ASSERT_EQ(arrived.size(), i + 3);
    EXPECT_EQ(arrived.back(), next[i][1]);
    EXPECT_FALSE(held->moreThan(i + 3, milliseconds(100))) << "more than two in flight";
  }
  held->release("/3");
  held->release("/4");
  for (auto& f : futures) EXPECT_EQ(f.get().statusCode, 200);
}

// The destructor finds requests still queued and runs them all before it returns: the first
// answer is held until the destructor has begun, so none of the three can have finished before.
TEST_F(HttpAsyncTest, DestructionWaitsForQueuedRequests) {
  resetClient(2, 1);
  auto destructorBegun = [this] {
    const std::vector<std::string> lines = messages(kDebug);
    return std::find(lines.begin(), lines.end(), "HttpClient destructor called") != lines.end();
  };
  std::atomic<bool> first{true};
  server.setHandler([&](const tt::RecordedRequest&) {
    // Polls the log for the destructor's line; 20 s is a guard against a hang.
    if (first.exchange(false)) {
      for (int i = 0; i < 20000 && !destructorBegun(); ++i) {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    return tt::ScriptedResponse{};
  });
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(client->postAsync(server.url("/q"), "{}"));
  client.reset();

  EXPECT_EQ(server.requestCount(), 3u);
  for (auto& f : futures) {
    ASSERT_TRUE(isReady(f));
    EXPECT_EQ(f.get().statusCode, 200);
  }
  std::vector<std::string> lines = messages(kDebug);
  auto destructor = std::find(lines.begin(), lines.end(), "HttpClient destructor called");
  ASSERT_NE(destructor, lines.end());
  // Logged first, then the queued requests still completed.
  EXPECT_EQ(
      std::count_if(destructor, lines.end(),
                    [](const std::string& l) { return l.rfind("Request completed:", 0) == 0; }),
      3);
}

TEST_F(HttpAsyncTest, ADroppedFutureStillSends) {
  client->postAsync(server.url("/dropped"), "kept");
  std::optional<tt::RecordedRequest> got = server.takeRequest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "kept");
  client.reset();  // waits for the transfer, whose result nobody reads
}

TEST_F(HttpAsyncTest, QueuedRequestsKeepTheirOwnCopies) {
  resetClient(2, 1);
  auto held = std::make_shared<tt::HeldAnswers>();
  server.setHandler([held](const tt::RecordedRequest& r) {
    if (r.target == "/block") held->hold(r.target);
    tt::ScriptedResponse answer;
    answer.status = 404;
    return answer;
  });
  auto blocker = client->getAsync(server.url("/block"));  // holds the only worker

  std::string url = server.url("/copy");
  std::string body = "first";
  HeaderMap headers = {{"X-Tag", "one"}};
  HttpRequest request;
  request.url = url;
  request.method = "PUT";
  request.body = "second";
  request.headers = headers;
  auto posted = client->postAsync(url, body, headers);
  auto requested = client->requestAsync(request);
  url = server.url("/changed");
  body = "changed";
  headers["X-Tag"] = "changed";
  request = HttpRequest{};
  EXPECT_FALSE(isReady(posted));  // still queued when its inputs changed

  held->release("/block");
  blocker.get();
  EXPECT_EQ(posted.get().statusCode, 404);
  EXPECT_EQ(requested.get().statusCode, 404);
  std::optional<tt::RecordedRequest> block = server.takeRequest();
  std::optional<tt::RecordedRequest> a = server.takeRequest();
  std::optional<tt::RecordedRequest> b = server.takeRequest();
  ASSERT_TRUE(block && a && b);
  EXPECT_EQ(a->target, "/copy");
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(a->header("X-Tag"), "one");
  EXPECT_EQ(b->method, "PUT");
  EXPECT_EQ(b->target, "/copy");
  EXPECT_EQ(b->body, "second");
  EXPECT_EQ(b->header("X-Tag"), "one");
}

}  // namespace
}  // namespace TalvixId
