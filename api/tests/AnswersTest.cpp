// How each operation turns a response into its answer, for every kind of outcome, including
// those a loopback server cannot produce (a request the client refused, status -1).
#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/Envelope.h"
#include "api/Json.h"
#include "api/Operations.h"

namespace TalvixId {
namespace {

// The expected text is spelled out here instead of being taken from ops::kTimeoutText, so a change
// to that constant shows up as a failure in the rows that use this one.
const std::string kTimeout = "Quá thời gian chờ xử lý, vui lòng thử lại.";

// One row of a table: the response handed in and the complete envelope text it must give. The
// comparison is between strings, not parsed JSON, so member order, spacing and the type of a code
// (0 or "0") all count.
struct Case {
  const char* name;
  HttpResponse response;
  std::string want;
};

// Builds a response without a server. In these tables status 0 stands for a transfer that failed
// and -1 for a request the client refused, the latter with its reason in `error`.
HttpResponse response(int32_t status, std::string body, std::string error = "") {
  HttpResponse r;
  r.statusCode = status;
  r.body = std::move(body);
  r.error = std::move(error);
  return r;
}

// Takes a function or a lambda, as long as it maps a response to something that compares with a
// string. EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace
// names the row that failed.
template <typename Answer>
void expectAnswers(Answer answer, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.response), c.want);
  }
}

TEST(Answers, TimeoutTextIsPrecomposedUtf8) {
  EXPECT_EQ(std::string(ops::kTimeoutText), kTimeout);
  // A decomposed spelling looks the same on screen but is longer: "á" takes two bytes precomposed
  // and three as a letter with a combining accent. Here 42 characters, eight of them accented and
  // adding 13 bytes, make 55.
  EXPECT_EQ(kTimeout.size(), 55u);
}

// Success means 200 to 299, with 199 as the row just outside. The body stays in `data` on failure
// too, and `error` carries the transport's text alone. A body that is not UTF-8 drops the `data`
// member altogether, while an empty body keeps it as "". The NUL row passes its length explicitly,
// since a plain literal would already end at the NUL before reaching the code under test.
TEST(Answers, PassThroughCarriesTheResponseAsItCame) {
  expectAnswers(
      envelope::passThrough,
      {
          {"200", response(200, R"({"sub":"u1"})"),
           R"({"statusCode":200,"success":true,"data":"{\"sub\":\"u1\"}","error":""})"},
          {"204 empty", response(204, ""),
           R"({"statusCode":204,"success":true,"data":"","error":""})"},
          {"299", response(299, "x"), R"({"statusCode":299,"success":true,"data":"x","error":""})"},
          {"199", response(199, "x"),
           R"({"statusCode":199,"success":false,"data":"x","error":""})"},
          {"401 body kept", response(401, R"({"error":"invalid_token"})"),
           R"({"statusCode":401,"success":false,"data":"{\"error\":\"invalid_token\"}","error":""})"},
          {"failed transfer, part of a body", response(0, "par"),
           R"({"statusCode":0,"success":false,"data":"par","error":""})"},
          {"refused", response(-1, "", "URL cannot be empty"),
           R"({"statusCode":-1,"success":false,"data":"","error":"URL cannot be empty"})"},
          {"ends at NUL", response(200, std::string("ab\0cd", 5)),
           R"({"statusCode":200,"success":true,"data":"ab","error":""})"},
          {"not UTF-8", response(200, "\xFF\xFE"),
           R"({"statusCode":200,"success":true,"error":""})"},
      });
}

// The body is searched for `message` and `error_code` at status 400 alone; a 401 with the same
// members reports its raw body. Members that are not strings are ignored, so the raw body becomes
// the error. An empty `message` does replace the body, and the empty error then turns into the
// timeout text. Without a usable `error_code` the code is the status as a string, such as "400",
// "0" or "-1".
TEST(Answers, StringCodedForLoginAndRegistrationOtp) {
  expectAnswers(
      [](const HttpResponse& r) { return ops::stringCodedAnswer(r); },
      {
          {"200", response(200, R"({"token":"t"})"),
           R"({"statusCode":200,"success":true,"data":"{\"token\":\"t\"}","error":"","errorCode":""})"},
          {"204", response(204, ""),
           R"({"statusCode":204,"success":true,"data":"","error":"","errorCode":""})"},
          {"200 not UTF-8", response(200, "\xC0\xAF"),
           R"({"statusCode":200,"success":true,"error":"","errorCode":""})"},
          {"400 explained", response(400, R"({"error_code":"E1","message":"M"})"),
           R"({"statusCode":400,"success":false,"data":"","error":"M","errorCode":"E1"})"},
          {"400 server text beats transport text", response(400, R"({"message":"M"})", "X"),
           R"({"statusCode":400,"success":false,"data":"","error":"M","errorCode":"400"})"},
          {"400 not JSON", response(400, "Bad Request"),
           R"({"statusCode":400,"success":false,"data":"","error":"Bad Request","errorCode":"400"})"},
          {"400 number members", response(400, R"({"error_code":12,"message":34})"),
           R"({"statusCode":400,"success":false,"data":"","error":"{\"error_code\":12,\"message\":34}","errorCode":"400"})"},
          {"400 empty members", response(400, R"({"error_code":"","message":""})"),
           R"({"statusCode":400,"success":false,"data":"","error":")" + kTimeout +
               R"(","errorCode":"400"})"},
          {"400 array", response(400, R"(["message"])"),
           R"({"statusCode":400,"success":false,"data":"","error":"[\"message\"]","errorCode":"400"})"},
          {"400 empty", response(400, ""),
           R"({"statusCode":400,"success":false,"data":"","error":")" + kTimeout +
               R"(","errorCode":"400"})"},
          {"401 not parsed", response(401, R"({"error_code":"E1","message":"M"})"),
           R"({"statusCode":401,"success":false,"data":"","error":"{\"error_code\":\"E1\",\"message\":\"M\"}","errorCode":"401"})"},
          {"500 empty", response(500, ""),
           R"({"statusCode":500,"success":false,"data":"","error":")" + kTimeout +
               R"(","errorCode":"500"})"},
          {"failed transfer", response(0, ""),
           R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
               R"(","errorCode":"0"})"},
          {"failed transfer, part of a body", response(0, "par"),
           R"({"statusCode":0,"success":false,"data":"","error":"par","errorCode":"0"})"},
          {"refused", response(-1, "", "X"),
           R"({"statusCode":-1,"success":false,"data":"","error":"X","errorCode":"-1"})"},
      });
}

// Failures are mapped by status: 400, 401, 403, 404 and 500 have codes of their own, and the other
// failures here (302, 0 and -1) share 10799. The server's body is dropped in each failure row,
// even a readable explanation at 400; the transport's text is shown if there is one, otherwise the
// timeout text.
TEST(Answers, RequestOtpMapsFailuresToErrorEnvelopes) {
  // The envelope's statusCode is 0 for each failure, whatever the HTTP status was, so the code is
  // what tells them apart. It is written as a number, without quotes.
  auto failure = [](const std::string& error, int code) {
    return R"({"statusCode":0,"success":false,"data":"","error":")" + error + R"(","errorCode":)" +
           std::to_string(code) + "}";
  };
  expectAnswers(
      ops::requestOtpAnswer,
      {
          {"200", response(200, "sent"),
           R"({"statusCode":200,"success":true,"data":"sent","error":"","errorCode":0})"},
          {"204", response(204, ""),
           R"({"statusCode":204,"success":true,"data":"","error":"","errorCode":0})"},
          {"400 explanation dropped", response(400, R"({"message":"M"})"),
           failure(kTimeout, 10200)},
          {"401", response(401, "x"), failure(kTimeout, 10201)},
          {"403", response(403, "x"), failure(kTimeout, 10202)},
          {"404", response(404, "x"), failure(kTimeout, 10203)},
          {"500", response(500, "x"), failure(kTimeout, 10207)},
          {"302", response(302, "x"), failure(kTimeout, 10799)},
          {"failed transfer, part of a body", response(0, "par"), failure(kTimeout, 10799)},
          {"refused", response(-1, "", "X"), failure("X", 10799)},
      });
}

// The code is 0 for success, also for 204, and the HTTP status for a failure. A failed transfer
// has status 0 and so gives errorCode 0 as well: `success` has to be read to tell the two apart.
// The error is the raw body, unparsed, with the transport text or the timeout text where the body
// is empty.
TEST(Answers, VerifyOtpReportsTheStatusAsIntegerCode) {
  expectAnswers(
      ops::verifyOtpAnswer,
      {
          {"200", response(200, "ok"),
           R"({"statusCode":200,"success":true,"data":"ok","error":"","errorCode":0})"},
          {"204", response(204, ""),
           R"({"statusCode":204,"success":true,"data":"","error":"","errorCode":0})"},
          {"401 raw body", response(401, R"({"message":"M"})"),
           R"({"statusCode":401,"success":false,"data":"","error":"{\"message\":\"M\"}","errorCode":401})"},
          {"failed transfer", response(0, ""),
           R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
               R"(","errorCode":0})"},
          {"failed transfer, part of a body", response(0, "par"),
           R"({"statusCode":0,"success":false,"data":"","error":"par","errorCode":0})"},
          {"refused", response(-1, "", "X"),
           R"({"statusCode":-1,"success":false,"data":"","error":"X","errorCode":-1})"},
      });
}

// Unlike the string-coded answer, this one reads the body at each failure status here, not just
// 400, and does not show a body it cannot use: an HTML page gives the timeout text and an empty
// code. An empty `message` is kept as it is. The transport's text wins over the server's message,
// yet the code still comes from the body, as the last row shows.
TEST(Answers, GuestLoginReadsAnyFailureBody) {
  // The code is quoted here, while the success rows carry the integer 0: the type of errorCode
  // differs between the two outcomes.
  auto failure = [](int status, const std::string& error, const std::string& code) {
    return R"({"statusCode":)" + std::to_string(status) +
           R"(,"success":false,"data":"","error":")" + error + R"(","errorCode":")" + code +
           R"("})";
  };
  expectAnswers(
      [](const HttpResponse& r) { return ops::guestLoginAnswer(r); },
      {
          {"200", response(200, R"({"token":"t"})"),
           R"({"statusCode":200,"success":true,"data":"{\"token\":\"t\"}","error":"","errorCode":0})"},
          {"200 not UTF-8", response(200, "\x80"),
           R"({"statusCode":200,"success":true,"error":"","errorCode":0})"},
          {"401 explained", response(401, R"({"error_code":"E1","message":"M"})"),
           failure(401, "M", "E1")},
          {"500 HTML page", response(500, "<html>oops</html>"), failure(500, kTimeout, "")},
          {"400 empty message kept", response(400, R"({"message":""})"), failure(400, "", "")},
          {"403 number members", response(403, R"({"error_code":5,"message":6})"),
           failure(403, kTimeout, "")},
          {"400 array", response(400, R"(["message"])"), failure(400, kTimeout, "")},
          {"failed transfer", response(0, ""), failure(0, kTimeout, "")},
          {"transport text beats server text",
           response(-1, R"({"message":"M","error_code":"E"})", "X"), failure(-1, "X", "E")},
      });
}

// The success answer for a status object; its text is carried as a string.
std::string maintenanceSuccess(const std::string& statusObject) {
  // The status object travels as a JSON string inside the envelope, so its quotes are escaped once
  // more: {"ip_found" becomes {\"ip_found\". Quotes are the only character handled, so the object
  // given must hold no backslash or control character.
  std::string escaped;
  for (char ch : statusObject) {
    if (ch == '"') escaped += '\\';
    escaped += ch;
  }
  return R"({"statusCode":200,"success":true,"data":")" + escaped +
         R"(","error":"","errorCode":0})";
}

std::string status(bool found, bool maintenance, const std::string& message) {
  return std::string(R"({"ip_found":)") + (found ? "true" : "false") +
         R"(,"is_under_maintenance":)" + (maintenance ? "true" : "false") +
         R"(,"maintenance_message":")" + message + R"(","client_ip":"1.2.3.4"})";
}

// Written out without the two helpers above, so a mistake in how they build or escape the object
// cannot hide here. An empty list with an empty address still answers with success and `ip_found`
// false.
TEST(Answers, MaintenanceExactSuccessText) {
  EXPECT_EQ(
      ops::maintenanceAnswer(response(200, "[]"), ""),
      R"({"statusCode":200,"success":true,"data":"{\"ip_found\":false,\"is_under_maintenance\":false,\"maintenance_message\":\"\",\"client_ip\":\"\"}","error":"","errorCode":0})");
}

// Three stages can fail, each with its own text: the fetch (anything but 200, so 201 and 204 as
// well), the parse, and the root's type. An empty object parses but is no list, which gives the
// format error instead of a parse error.
TEST(Answers, MaintenanceRows) {
  // The status appears twice, as statusCode and as an integer errorCode. The transport's own
  // reason is not part of the answer, as the refused row checks.
  auto fetchFailure = [](int status) {
    return R"({"statusCode":)" + std::to_string(status) +
           R"(,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":)" +
           std::to_string(status) + "}";
  };
  // `reader` is jansson's message as it looks inside the envelope, so quotes in it must arrive
  // already escaped: the bare string row passes '\"x\"' with its backslashes.
  auto parseFailure = [](const std::string& reader) {
    return R"({"statusCode":500,"success":false,"data":"","error":"Failed to parse maintenance response: )" +
           reader + R"(","errorCode":500})";
  };
  const std::string kEntry = R"({"ip":"1.2.3.4","bao_tri":true,"thong_bao":"Bảo trì"})";
  // This is jansson's wording for a root that is neither an array nor an object. The rows built on
  // it depend on that library's text and would change with it.
  const std::string kNotObject = "'[' or '{' expected near ";
  expectAnswers(
      [](const HttpResponse& r) { return ops::maintenanceAnswer(r, "1.2.3.4"); },
      {
          {"204", response(204, "[]"), fetchFailure(204)},
          {"201", response(201, "[]"), fetchFailure(201)},
          {"404", response(404, "[]"), fetchFailure(404)},
          {"failed transfer", response(0, ""), fetchFailure(0)},
          {"refused, reason not passed on", response(-1, "", "URL cannot be empty"),
           fetchFailure(-1)},
          {"empty body", response(200, ""), parseFailure(kNotObject + "end of file")},
          {"bare string", response(200, R"("x")"), parseFailure(kNotObject + "'\\\"x\\\"'")},
          {"bare number", response(200, "1"), parseFailure(kNotObject + "'1'")},
          {"bare true", response(200, "true"), parseFailure(kNotObject + "'true'")},
          {"bare null", response(200, "null"), parseFailure(kNotObject + "'null'")},
          {"text after the array", response(200, "[] x"),
           parseFailure("end of file expected near 'x'")},
          {"object root", response(200, "{}"),
           R"({"statusCode":500,"success":false,"data":"","error":"Invalid maintenance response format","errorCode":500})"},
          {"not listed", response(200, "[]"), maintenanceSuccess(status(false, false, ""))},
          {"listed", response(200, "[" + kEntry + "]"),
           maintenanceSuccess(status(true, true, "Bảo trì"))},
          {"text ends at NUL", response(200, std::string("[]\0x", 4)),
           maintenanceSuccess(status(false, false, ""))},
          {"bao_tri false", response(200, R"([{"ip":"1.2.3.4","bao_tri":false,"thong_bao":"n"}])"),
           maintenanceSuccess(status(true, false, "n"))},
          {"bao_tri 1", response(200, R"([{"ip":"1.2.3.4","bao_tri":1}])"),
           maintenanceSuccess(status(true, false, ""))},
          {"bao_tri text", response(200, R"([{"ip":"1.2.3.4","bao_tri":"true","thong_bao":7}])"),
           maintenanceSuccess(status(true, false, ""))},
          {"first of duplicates",
           response(200, R"([{"ip":"1.2.3.4","thong_bao":"a"},)" + kEntry + "]"),
           maintenanceSuccess(status(true, false, "a"))},
          {"case and spaces differ",
           response(200, R"([{"ip":" 1.2.3.4"},{"ip":"1.2.3.4 "},{"ip":"1.2.3.40"}])"),
           maintenanceSuccess(status(false, false, ""))},
          {"odd elements skipped",
           response(200, R"([1,"1.2.3.4",null,[],{"ip":1234},{"bao_tri":true},)" + kEntry + "]"),
           maintenanceSuccess(status(true, true, "Bảo trì"))},
      });
}

// The last list's verdicts are reused only while the body is byte for byte the same: every step
// below must give what a fresh parse of its body gives, whatever came before it.
TEST(Answers, MaintenanceAnswersFollowEveryChangeOfTheList) {
  const std::string listed = R"([{"ip":"1.2.3.4","bao_tri":true,"thong_bao":"A"}])";
  // Same length, one byte apart: a size check alone would take it for the same list.
  const std::string changed = R"([{"ip":"1.2.3.4","bao_tri":true,"thong_bao":"B"}])";
  // Two entries for one address that disagree: the answer must come from the first, so neither the
  // later `true` nor its message "C" may show.
  const std::string firstWins =
      R"([{"ip":"1.2.3.4","bao_tri":false},{"ip":"1.2.3.4","bao_tri":true,"thong_bao":"C"}])";
  const std::string invalid =
      R"({"statusCode":500,"success":false,"data":"","error":"Invalid maintenance response format","errorCode":500})";
  const std::string malformed =
      R"({"statusCode":500,"success":false,"data":"","error":"Failed to parse maintenance response: end of file expected near 'x'","errorCode":500})";
  // `code` is the HTTP status of the step's response. `want` depends on the step's own body and
  // address and on nothing from the steps before it.
  struct Step {
    const char* name;
    int code;
    std::string body;
    std::string clientIp;
    std::string want;
  };
  // The order is the test: each step follows a body that could leave a stale verdict behind, such
  // as a good list after a malformed one or an earlier list coming back. Moving or removing a step
  // changes what the next one proves.
  const Step steps[] = {
      {"first list", 200, listed, "1.2.3.4", maintenanceSuccess(status(true, true, "A"))},
      {"same list again", 200, listed, "1.2.3.4", maintenanceSuccess(status(true, true, "A"))},
      {"same list, another address", 200, listed, "9.9.9.9",
       R"({"statusCode":200,"success":true,"data":"{\"ip_found\":false,\"is_under_maintenance\":false,\"maintenance_message\":\"\",\"client_ip\":\"9.9.9.9\"}","error":"","errorCode":0})"},
      {"one byte changed", 200, changed, "1.2.3.4", maintenanceSuccess(status(true, true, "B"))},
      {"malformed after a good list", 200, "[] x", "1.2.3.4", malformed},
      {"malformed again", 200, "[] x", "1.2.3.4", malformed},
      {"a good list after a malformed one", 200, listed, "1.2.3.4",
       maintenanceSuccess(status(true, true, "A"))},
      {"object root", 200, "{}", "1.2.3.4", invalid},
      {"the first entry of an address decides", 200, firstWins, "1.2.3.4",
       maintenanceSuccess(status(true, false, ""))},
      {"back to an earlier list", 200, changed, "1.2.3.4",
       maintenanceSuccess(status(true, true, "B"))},
      {"a failed fetch answers as such", 0, "", "1.2.3.4",
       R"({"statusCode":0,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":0})"},
      {"the list before the failed fetch", 200, changed, "1.2.3.4",
       maintenanceSuccess(status(true, true, "B"))},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ops::maintenanceAnswer(response(step.code, step.body), step.clientIp), step.want);
  }
  // More addresses of one list than are kept, in turn and then again: each its own entry.
  std::string many = "[";
  for (int i = 0; i < 40; ++i) {
    // Each address has its own message, n0 to n39, so an answer taken from another address's entry
    // can be told from the right one.
    many += (i == 0 ? "" : ",") + std::string(R"({"ip":"10.0.0.)") + std::to_string(i) +
            R"(","bao_tri":true,"thong_bao":"n)" + std::to_string(i) + "\"}";
  }
  many += "]";
  for (int round = 0; round < 2; ++round) {
    // The first round asks for all 40 addresses in order; the second steps by two and asks for the
    // 20 even ones, which by then have been followed by many others.
    for (int i = 0; i < 40; i += round + 1) {
      const std::string ip = "10.0.0." + std::to_string(i);
      SCOPED_TRACE(ip);
      const std::string got = ops::maintenanceAnswer(response(200, many), ip);
      // The needle includes the escaped quote that closes the message. Without it, n1 would also
      // be found in the answer for n10.
      EXPECT_NE(got.find(R"(\"maintenance_message\":\"n)" + std::to_string(i) + "\\\""),
                std::string::npos)
          << got;
    }
  }
}

// Checks run side by side on several threads, each with its own list: the list kept never
// answers one thread with another thread's list.
TEST(Answers, MaintenanceChecksOnSeveralThreadsKeepTheirLists) {
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the check is made once after the join. The counter is
  // shared by reference, so it has to be atomic and to outlive the threads.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; by reference,
    // two threads could end up with the same note and so the same list.
    threads.emplace_back([t, &wrong] {
      const std::string note = "n" + std::to_string(t);
      // The lists differ in one digit and have the same length, so mixing them up could not be
      // noticed by size alone.
      const std::string list = R"([{"ip":"1.2.3.4","bao_tri":true,"thong_bao":")" + note + "\"}]";
      const std::string want = maintenanceSuccess(status(true, true, note));
      for (int i = 0; i < 200; ++i) {
        if (ops::maintenanceAnswer(response(200, list), "1.2.3.4") != want) ++wrong;
      }
    });
  }
  // Joining comes before `wrong` is read and before the vector goes away: destroying a thread that
  // is still joinable ends the process.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A read budget counts what jansson really holds while it reads, each block as the allocator
// sized it (which may differ by a few bytes from one run to the next, as blocks are reused): a
// text parses within a budget a little above its peak and is refused within one a little below,
// and a refused parse fails cleanly (no tree, no exception) and gives back every block it took.
// fuzz/ReadBudgetFuzz.cpp holds the count to jansson's blocks one by one.
TEST(Answers, AReadBudgetRefusesWhatCostsMoreThanIt) {
  // Writes the first item outside the loop, so the text holds at least one item: list("1", 3)
  // gives [1,1,1].
  const auto list = [](const std::string& item, size_t count) {
    std::string text = "[" + item;
    for (size_t i = 1; i < count; ++i) text += "," + item;
    return text + "]";
  };
  // Not every text parses: the long word is no JSON value, and a number or a string at the top
  // level is not accepted as a root. Those still cost memory until they fail, so they are measured
  // like the others.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"[{},{},...]", list("{}", 3000)},
      {"[[],[],...]", list("[]", 3000)},
      {"[1,1,...]", list("1", 3000)},
      {"words inside an array", list("true", 3000)},
      {"one long string", "[\"" + std::string(100000, 's') + "\"]"},
      {"a long message", "{\"message\":\"" + std::string(50000, 'm') + "\",\"error_code\":\"E\"}"},
      {"deep nesting", std::string(2000, '[') + std::string(2000, ']')},
      {"structures and one long word",
       "[" + list("{}", 500) + ",[" + std::string(10000, 't') + "]]"},
      {"a top-level number", std::string(10000, '1')},
      {"a top-level string", "\"" + std::string(10000, 's') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These outlive the measuring block, whose budget has to end before the next one begins; the
    // later readings are compared with them.
    size_t peak = 0;
    std::string error;
    bool parses = false;
    {
      // A limit of SIZE_MAX refuses nothing, so this first reading serves to measure the peak and
      // to record the outcome and the error text.
      json::ReadBudget budget(SIZE_MAX);
      parses = json::parse(c.text, &error) != nullptr;
      EXPECT_FALSE(budget.refused());
      // The tree was a temporary, freed at the end of the statement above, so nothing may still be
      // counted here, whether the text parsed or not.
      EXPECT_EQ(budget.live(), 0u);
      peak = budget.peak();
    }
    // With a peak of zero both budgets below would be zero as well and could not tell enough from
    // too little.
    ASSERT_GT(peak, 0u);
    {
      // A sixteenth either way absorbs the small differences in block sizes between runs: a peak
      // of 160000 is tried with 170000 here and with 150000 in the next block.
      json::ReadBudget budget(peak + peak / 16);
      std::string again;
      EXPECT_EQ(json::parse(c.text, &again) != nullptr, parses);
      // A budget that suffices must not alter the outcome: a text that is malformed fails with the
      // same message as before, not as a refusal.
      EXPECT_EQ(again, error);
      EXPECT_FALSE(budget.refused());
    }
    {
      json::ReadBudget budget(peak - peak / 16);
      std::string refused;
      EXPECT_EQ(json::parse(c.text, &refused), nullptr);
      EXPECT_TRUE(budget.refused());
      // A refusal leaves the error text empty, so a caller has to ask the budget itself to tell it
      // from malformed input.
      EXPECT_EQ(refused, "");
      EXPECT_EQ(budget.live(), 0u);
      EXPECT_GT(budget.refusedAt(), budget.limit());
      // It stops reading soon after: never dearer than the whole reading.
      EXPECT_LE(budget.peak(), peak + peak / 16);
    }
  }
}

// A budget counts only its own thread's reading, innermost first; a tree may outlive its budget
// or be freed under another, and jansson allocates as ever where no budget lives.
TEST(Answers, AReadBudgetCountsOnlyItsOwnThread) {
  const std::string text = R"([{"ip":"1.2.3.4","bao_tri":true,"thong_bao":"Bảo trì"}])";
  // Declared outside both budgets, so that the tree can outlive the one it was read under.
  json::Ref kept;
  {
    json::ReadBudget outer(SIZE_MAX);
    {
      json::ReadBudget inner(SIZE_MAX);
      kept = json::parse(text);
      ASSERT_TRUE(kept);
      // The tree is still held by `kept`, so its blocks remain counted while the inner budget
      // lives.
      EXPECT_GT(inner.live(), 0u);
    }
    // The reading was charged to the inner budget alone; nothing is passed on to the outer one,
    // neither at the time nor when the inner one ends.
    EXPECT_EQ(outer.peak(), 0u);
    // Another thread reads a larger text meanwhile, with no budget, and then within a tiny one.
    std::thread other([] {
      // The outer budget is alive during this reading but belongs to the main thread, so it must
      // not count it. The expectations after the join check that.
      json::Ref big = json::parse(R"([{"a":"b"},[],[],[]])");
      EXPECT_TRUE(big);
      // One byte is less than any tree needs, so the reading is refused on this thread without
      // marking the main thread's budget as refused.
      json::ReadBudget tiny(1);
      EXPECT_EQ(json::parse("[[]]"), nullptr);
      EXPECT_TRUE(tiny.refused());
    });
    other.join();
    EXPECT_FALSE(outer.refused());
    EXPECT_EQ(outer.peak(), 0u);
    kept.reset();  // counted by none of them: nothing goes below zero
    EXPECT_EQ(outer.live(), 0u);
  }
  // No budget is alive here, and the parse must work as usual after several have come and gone.
  kept = json::parse(text);
  ASSERT_TRUE(kept);
}

// The size the bound is measured by is the size of the text the envelope writer makes.
TEST(Answers, QuotedSizeIsTheSizeAppendQuotedWrites) {
  for (const std::string& text :
       {std::string(), std::string("plain"), std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f"),
        std::string("Qu\xC3\xA1 th\xE1\xBB\x9Di gian \xF0\x9F\x98\x80 \"x\" \\ ") +
            std::string(40, '\x02'),
        std::string(1000, '"') + std::string(1000, 'a') + std::string(1000, '\n')}) {
    std::string out;
    ASSERT_TRUE(json::appendQuoted(text.data(), text.size(), out));
    EXPECT_EQ(json::quotedSize(text.data(), text.size()), out.size());
  }
}

// Envelopes are written member by member; jansson's compact dump of the same object is the
// reference, escapes, refused texts and both kinds of code included.
TEST(Answers, EnvelopesAreTheBytesOfJanssonsObjectDump) {
  struct Case {
    long long status;
    bool success;
    std::string data;
    std::string error;
    // A number, a text or, with monostate, no errorCode member at all.
    envelope::ErrorCode code;
  };
  // The rows cover both ends of the 64-bit range, texts cut at a NUL, and broken UTF-8 in the data
  // and in the code, which leaves that member out. The smallest value is written as a subtraction
  // because 9223372036854775808 does not fit a long long, even with a minus before it.
  std::vector<Case> cases = {
      {200, true, R"({"access_token":"a/b","n":1})", "", std::string()},
      {-1, false, "", "tab\tquote\"back\\slash\x01\x1f end", 10701LL},
      {0, false, "", "Vi\xe1\xbb\x87t \xf0\x9f\x98\x80", std::monostate{}},
      {500, false, "bad \xff utf-8", "kept", std::string("E\xc3\x28")},
      {400, false, std::string("cut\0after", 9), "", std::string("code\0tail", 9)},
      {-9223372036854775807LL - 1, false, "", "", 9223372036854775807LL},
  };
  // Texts are read sixteen and eight bytes at a time: each kind of byte at every place of both
  // steps, several in one word, a sequence cut or broken across the end of one, and the
  // neighbours of the bytes that need care (space, '#', '[', ']', U+0080).
  for (const char* odd :
       {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
        "\xed\xa0\x80", "\x1f\"\\", "\xc3\xa9\x01", " #[]!", "\xc2\x80"}) {
    // Offsets 0 to 32 put the odd bytes at each place of two 16-byte blocks and at the start of a
    // third. The tail runs from 0 to 8 bytes, so at offsets 0, 9, 18 and 27 the text ends right
    // after them and a cut sequence has nothing following it.
    for (size_t at = 0; at < 33; ++at) {
      cases.push_back({200, true, std::string(at, 'a') + odd + std::string(at % 9, 'b'), "", {}});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // jansson dumps members in the order they were added, so this order must be the envelope
    // writer's. Each json_object_set_new takes over the value's reference, which leaves just the
    // object to release.
    json_t* object = json_object();
    json_object_set_new(object, "statusCode", json_integer(c.status));
    json_object_set_new(object, "success", json_boolean(c.success));
    // c_str() ends the text at its first NUL, and json_string returns null for text that is not
    // UTF-8, so such a member is left out. Both are what the envelope writer is held to.
    auto addToNul = [&](const char* key, const std::string& text) {
      if (json_t* v = json_string(text.c_str())) json_object_set_new(object, key, v);
    };
    addToNul("data", c.data);
    addToNul("error", c.error);
    if (const long long* n = std::get_if<long long>(&c.code)) {
      json_object_set_new(object, "errorCode", json_integer(*n));
    } else if (const std::string* t = std::get_if<std::string>(&c.code)) {
      addToNul("errorCode", *t);
    }
    // The dump is a separate block from malloc: it remains valid after the object is released, and
    // has to be freed by hand. EXPECT does not leave the loop on a mismatch, so the free below is
    // reached.
    char* want = json_dumps(object, JSON_COMPACT);
    json_decref(object);
    EXPECT_EQ(envelope::build(c.status, c.success, c.data, c.error, c.code), want);
    free(want);
  }
  // Request bodies keep their NULs; every ASCII byte, each control character among them.
  std::string ascii;
  // The NUL comes first, so a writer that stopped at it would produce an empty user name and fail
  // at once.
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (const std::string& text : {ascii, std::string("\xe2\x80\xa8/\xc3\xa9\x7f")}) {
    json_t* body = json_object();
    json_object_set_new(body, "username", json_stringn(text.data(), text.size()));
    json_object_set_new(body, "password", json_string("p"));
    json_object_set_new(body, "ip", json_string(""));
    char* expected = json_dumps(body, JSON_COMPACT);
    json_decref(body);
    EXPECT_EQ(envelope::loginBody(text, "p", ""), expected);
    free(expected);
  }
  // The members are added in the order the status writer puts them, and the message mixes a quote,
  // which must be escaped, with accented letters, which must stay as they are.
  json_t* status = json_object();
  json_object_set_new(status, "ip_found", json_true());
  json_object_set_new(status, "is_under_maintenance", json_false());
  json_object_set_new(status, "maintenance_message", json_string("B\xe1\xba\xa3o \"tr\xc3\xac\""));
  json_object_set_new(status, "client_ip", json_string("::1"));
  char* want = json_dumps(status, JSON_COMPACT);
  json_decref(status);
  EXPECT_EQ(envelope::maintenanceStatus(true, false, "B\xe1\xba\xa3o \"tr\xc3\xac\"", "::1"), want);
  free(want);
}

}  // namespace
}  // namespace TalvixId
