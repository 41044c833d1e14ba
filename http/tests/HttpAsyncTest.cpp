// The asynchronous verbs: the same transfers as the synchronous ones, run on the client's
// workers in queue order, drained before the client goes away.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "http/tests/HttpTestSupport.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;
using tt::kDebug;
using tt::kError;
using tt::kWarn;

using Clock = std::chrono::steady_clock;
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

TEST_F(HttpAsyncTest, TwoWorkersRunFiveRequestsTwoAtATimeInQueueOrder) {
  constexpr auto kHold = milliseconds(300);
  std::mutex mutex;
  std::vector<std::pair<int, Clock::time_point>> arrivals;
  server.setHandler([&](const tt::RecordedRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.emplace_back(std::stoi(r.target.substr(1)), Clock::now());
    }
    tt::ScriptedResponse response;
    response.delay = kHold;  // the request stays in flight at least this long
    return response;
  });
  resetClient(8, 2);
  std::vector<std::future<HttpResponse>> futures;
  for (int i = 0; i < 5; ++i)
    futures.push_back(client->getAsync(server.url("/" + std::to_string(i))));
  for (auto& f : futures) EXPECT_EQ(f.get().statusCode, 200);

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(arrivals.size(), 5u);
  for (size_t rank = 0; rank < arrivals.size(); ++rank) {
    // Started in pairs: requests 0 and 1, then 2 and 3, then 4.
    EXPECT_EQ(arrivals[rank].first / 2, int(rank / 2)) << "request " << arrivals[rank].first;
    // A third request can only start once one of the two before it has been answered.
    if (rank >= 2) {
      EXPECT_GE(arrivals[rank].second - arrivals[rank - 2].second, kHold);
    }
  }
}

TEST_F(HttpAsyncTest, DestructionWaitsForQueuedRequests) {
  resetClient(2, 1);
  tt::ScriptedResponse slow;
  slow.delay = milliseconds(100);
  for (int i = 0; i < 3; ++i) server.enqueue(slow);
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
  EXPECT_GE(
      std::count_if(destructor, lines.end(),
                    [](const std::string& l) { return l.rfind("Request completed:", 0) == 0; }),
      1);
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
  tt::ScriptedResponse slow;
  slow.delay = milliseconds(200);
  server.enqueue(slow);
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
  ASSERT_FALSE(isReady(posted));  // still queued when its inputs changed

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
