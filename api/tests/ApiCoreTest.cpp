// Environments and base URLs, the error envelope, form encoding and the request-body builders.
#include <gtest/gtest.h>
#include <jansson.h>

#include <map>
#include <new>
#include <string>
#include <type_traits>

#include "api/APIConstants.h"
#include "api/ApiService.h"
#include "api/Deployment.h"
#include "api/Envelope.h"
#include "api/ErrorHelper.h"
#include "api/Json.h"
#include "api/tests/FailingAlloc.h"
#include "api/tests/FailingNew.h"

namespace TalvixId {
namespace {

// The one value outside 0..2 that the enumeration can hold without undefined behaviour.
const Environment kOutOfRange[] = {static_cast<Environment>(3)};

// Matching is on the whole string, and whatever does not match exactly becomes PRO, the empty
// string included. The near misses cover letter case, a prefix ("stagin"), a longer word
// ("development"), a leading space and "dev" plus a NUL at length 4, which a comparison through
// c_str() would take for DEV.
TEST(Environments, StringToEnvironmentIsExactAndCaseSensitive) {
  const std::pair<std::string, Environment> cases[] = {
      {"staging", STAGING}, {"dev", DEV},  {"pro", PRO},         {"", PRO},
      {"Staging", PRO},     {"DEV", PRO},  {"PRO", PRO},         {"prod", PRO},
      {"stagin", PRO},      {" dev", PRO}, {"development", PRO}, {std::string("dev\0", 4), PRO}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(APIConstants::stringToEnvironment(text), want);
  }
}

TEST(Environments, ToStringFallsBackToPro) {
  EXPECT_EQ(APIConstants::environmentToString(PRO), "pro");
  EXPECT_EQ(APIConstants::environmentToString(STAGING), "staging");
  EXPECT_EQ(APIConstants::environmentToString(DEV), "dev");
  // The value 3 has no name of its own, so it must take the same fallback as unknown text does in
  // the other direction.
  for (Environment e : kOutOfRange) EXPECT_EQ(APIConstants::environmentToString(e), "pro");
}

// Checked in two steps: each constant against text assembled from hostsFor, then each getter
// against its constant. The hosts may therefore change with the deployment while the scheme and
// paths stay fixed. Both paths end in "/", because endpoint names are appended directly.
TEST(Environments, BaseUrlsPerEnvironment) {
  const std::string sso = "/realms/talvixgame/protocol/openid-connect/";
  const std::string gateway = "/user.api/";
  struct Case {
    Environment env;
    const std::string& constantAuth;
    const std::string& constantApi;
  };
  const Case cases[] = {
      {PRO, APIConstants::PRO_BASE_URL_AUTH, APIConstants::PRO_BASE_URL_API},
      {STAGING, APIConstants::STAGING_BASE_URL_AUTH, APIConstants::STAGING_BASE_URL_API},
      {DEV, APIConstants::DEV_BASE_URL_AUTH, APIConstants::DEV_BASE_URL_API},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(APIConstants::environmentToString(c.env));
    const deployment::Hosts hosts = deployment::hostsFor(c.env);
    EXPECT_EQ(c.constantAuth, "https://" + hosts.auth + sso);
    EXPECT_EQ(c.constantApi, "https://" + hosts.api + gateway);
    EXPECT_EQ(APIConstants::getBaseUrlAuth(c.env), c.constantAuth);
    EXPECT_EQ(APIConstants::getBaseUrlAPI(c.env), c.constantApi);
  }
  for (Environment e : kOutOfRange) {
    EXPECT_EQ(APIConstants::getBaseUrlAuth(e), APIConstants::PRO_BASE_URL_AUTH);
    EXPECT_EQ(APIConstants::getBaseUrlAPI(e), APIConstants::PRO_BASE_URL_API);
  }
}

TEST(Environments, ServiceKeepsTheEnvironmentItIsGiven) {
  ApiService service(DEV);
  EXPECT_EQ(service.getEnvironment(), DEV);
  service.setEnvironment(STAGING);
  EXPECT_EQ(service.getEnvironment(), STAGING);
  // A service built from two explicit bases reports PRO. This matters to login, which moves both
  // bases when the host reports a different environment: a host reporting PRO leaves custom bases
  // in place.
  EXPECT_EQ(ApiService("a/", "b/").getEnvironment(), PRO);
}

// The mapping is a table and not an offset: 403 gives 10202 and 404 gives 10203, while 402 between
// the mapped statuses gives 10799. Zero, negative, success, redirect and unlisted server statuses
// share that fallback.
TEST(ErrorHelperTest, MapsHttpStatusToErrorCode) {
  const std::pair<long, int> cases[] = {{400, 10200}, {401, 10201}, {403, 10202}, {404, 10203},
                                        {500, 10207}, {402, 10799}, {0, 10799},   {-1, 10799},
                                        {200, 10799}, {302, 10799}, {503, 10799}};
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ErrorHelper::mapHttpStatusToErrorCode(status), code);
  }
}

// Whole strings are compared, so member order, compact spacing and the numeric form of errorCode
// are all fixed. In the last case \xC3 opens a two-byte character but "(" is no continuation byte,
// so the error member disappears while the rest of the envelope stays.
TEST(ErrorHelperTest, ErrorEnvelopesAreExact) {
  EXPECT_EQ(
      ErrorHelper::createErrorJson(10001, "Cannot get client secret from controller"),
      R"({"statusCode":0,"success":false,"data":"","error":"Cannot get client secret from controller","errorCode":10001})");
  // The status survives only through the mapped code.
  EXPECT_EQ(ErrorHelper::createHttpErrorJson(404, "gone"),
            R"({"statusCode":0,"success":false,"data":"","error":"gone","errorCode":10203})");
  // UTF-8 and "/" are written as they are; quotes are escaped.
  EXPECT_EQ(
      ErrorHelper::createErrorJson(10701, "Lỗi a/b \"q\""),
      R"({"statusCode":0,"success":false,"data":"","error":"Lỗi a/b \"q\"","errorCode":10701})");
  // A message that is not UTF-8 is left out.
  EXPECT_EQ(ErrorHelper::createErrorJson(10701, "bad \xC3("),
            R"({"statusCode":0,"success":false,"data":"","errorCode":10701})");
}

// Letters, digits and "-._~" pass unchanged; every other byte becomes "%" and two uppercase hex
// digits. A space is %20 and not "+", and "é" yields two escapes because it is two bytes in UTF-8.
TEST(FormEncoding, UrlEncode) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c=d/e~f", "a%20b%26c%3Dd%2Fe~f"},
      {"é", "%C3%A9"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+/=?#%\n", "%2B%2F%3D%3F%23%25%0A"},
      {std::string("a\0b", 3), "a%00b"},  // the length is passed, so NUL does not cut
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ApiService::urlEncode(in), want);
  }
}

TEST(FormEncoding, EncodeFormDataWalksKeysInOrder) {
  using Form = std::map<std::string, std::string>;
  EXPECT_EQ(ApiService::encodeFormData({{"refresh_token", "x"}, {"client_id", "y"}}),
            "client_id=y&refresh_token=x");
  EXPECT_EQ(ApiService::encodeFormData(Form{}), "");
  // The map orders keys by byte value, so "B" (0x42) comes before "a b" (0x61). Keys and values
  // are both escaped, and an empty value keeps its "=".
  EXPECT_EQ(ApiService::encodeFormData({{"a b", "c&d"}, {"B", ""}}), "B=&a%20b=c%26d");
}

// Modified UTF-8 of U+1F600, as a Java string hands it over: an encoded surrogate pair.
const std::string kModifiedUtf8Emoji = "\xED\xA0\xBD\xED\xB8\x80";

// An empty string is normally written as "", but an empty otp in the registration body is omitted.
// Invalid text drops its whole member: the valid "A" before the surrogate pair does not save
// fullName. Key spelling differs between bodies (PhoneOrEmail, phoneOrEmail) and must stay as it
// is.
TEST(RequestBodies, MembersInOrderAndInvalidTextLeftOut) {
  const std::pair<std::string, std::string> cases[] = {
      {envelope::loginBody("u", "p/ä", "1.2.3.4"),
       R"({"username":"u","password":"p/ä","ip":"1.2.3.4"})"},
      {envelope::loginBody("u", "\xFF", ""), R"({"username":"u","ip":""})"},
      {envelope::registrationBody("", "", "", "1", "02", "1999", "a", "b", "email", ""),
       R"({"fullName":"","email":"","phone":"","birthDay":"1","birthMonth":"02","birthYear":"1999","password":"a","RePassword":"b","verificationType":"email"})"},
      {envelope::registrationBody("A" + kModifiedUtf8Emoji, "e", "p", "1", "2", "3", "x", "x",
                                  "phone", "123456"),
       R"({"email":"e","phone":"p","birthDay":"1","birthMonth":"2","birthYear":"3","password":"x","RePassword":"x","verificationType":"phone","otp":"123456"})"},
      {envelope::phoneOrEmailBody(""), R"({"PhoneOrEmail":""})"},
      {envelope::registerOtpBody("a@b"), R"({"phoneOrEmail":"a@b"})"},
      {envelope::newPasswordBody("n1", "n2"), R"({"NewPassword":"n1","ReNewPassword":"n2"})"},
      {envelope::verifyOtpBody("a@b", kModifiedUtf8Emoji), R"({"PhoneOrEmail":"a@b"})"},
      {envelope::guestLoginBody("d", "s", "i"), R"({"DeviceId":"d","signature":"s","ip":"i"})"},
      {envelope::maintenanceStatus(true, false, "Bảo trì", "::1"),
       R"({"ip_found":true,"is_under_maintenance":false,"maintenance_message":"Bảo trì","client_ip":"::1"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Our check decides whether a NULL from json_stringn was a refused text or an allocation
// failure, so it must agree with jansson on every input: all sequences of one and two bytes,
// every three-byte sequence with a multi-byte lead, and the four-byte boundaries.
TEST(RequestBodies, Utf8CheckAgreesWithJansson) {
  auto agrees = [](const std::string& s) {
    // The length is passed explicitly, so a zero byte in the sweep is judged as a character and
    // does not end the text.
    json::Ref value(json_stringn(s.data(), s.size()));
    return json::isValidUtf8(s) == (value != nullptr);
  };
  size_t mismatches = 0;
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    // Disagreements are counted and asserted once at the end, since the loops try over 850,000
    // inputs. A failure therefore gives only their number, not the bytes concerned.
    mismatches += !agrees(s);
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      mismatches += !agrees(s);
    }
  }
  for (int a = 0xE0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The third byte runs 16 values past each side of the continuation range 0x80 to 0xBF. The
      // second byte takes all values, which covers overlong forms after 0xE0 and surrogates after
      // 0xED.
      for (int c = 0x70; c < 0xD0; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        mismatches += !agrees(s);
      }
    }
  }
  // In order: U+10000, the lowest four-byte character; an overlong form just below it; U+10FFFF,
  // the highest; U+110000, just beyond; a lead byte that is never valid; and U+1F600 in proper
  // UTF-8.
  const char* fourBytes[] = {"\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF",
                             "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF0\x9F\x98\x80"};
  for (const char* f : fourBytes) mismatches += !agrees(f);
  EXPECT_EQ(mismatches, 0u);
}

// Failing each allocation in turn, jansson's and then the C++ ones: every run either throws
// std::bad_alloc or yields the exact text, and frees whatever it allocated.
template <typename Failing, typename Build>
void sweepAllocationFailures(Build build, const std::string& want) {
  // A build that makes n allocations takes n + 1 rounds: 0 to n - 1 each fail one, and round n
  // fails none and ends the loop. Nothing else bounds it.
  for (size_t failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    std::string got;
    bool threw = false;
    bool failed = false;
    size_t live = 0;
    {
      Failing failing(failAt);  // armed only around the build: the checks allocate too
      try {
        got = build();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = failing.failed();
      // Only FailingAlloc tracks live blocks. The branch is discarded at compile time for
      // FailingNew, where live stays 0.
      if constexpr (std::is_same_v<Failing, testing::FailingAlloc>) live = failing.live();
    }
    EXPECT_EQ(live, 0u);
    if (!failed) {
      EXPECT_EQ(got, want);
      break;
    }
    // A failed allocation must surface as an exception. Were it mistaken for refused text, the
    // body would silently lose a member, and the printed text shows which.
    EXPECT_TRUE(threw) << got;
  }
}

// Callers that name no Failing type land here, because it cannot be deduced. The build runs many
// times, so it must give the same result on each call.
template <typename Build>
void sweepAllocationFailures(Build build, const std::string& want) {
  sweepAllocationFailures<testing::FailingAlloc>(build, want);
  sweepAllocationFailures<testing::FailingNew>(build, want);
}

TEST(RequestBodies, AllocationFailuresBecomeBadAlloc) {
  sweepAllocationFailures(
      [] {
        return ErrorHelper::createErrorJson(10001, "Cannot get client secret from controller");
      },
      R"({"statusCode":0,"success":false,"data":"","error":"Cannot get client secret from controller","errorCode":10001})");
  // Here errorCode is a string and is written quoted, and the status 400 appears as given, unlike
  // in the ErrorHelper envelopes.
  sweepAllocationFailures(
      [] { return envelope::build(400, false, "", "m", std::string("E1")); },
      R"({"statusCode":400,"success":false,"data":"","error":"m","errorCode":"E1"})");
  // The otp is not empty, so the allocations for that optional member are swept too.
  sweepAllocationFailures(
      [] { return envelope::registrationBody("f", "e", "p", "1", "2", "3", "a", "b", "v", "o"); },
      R"({"fullName":"f","email":"e","phone":"p","birthDay":"1","birthMonth":"2","birthYear":"3","password":"a","RePassword":"b","verificationType":"v","otp":"o"})");
}

}  // namespace
}  // namespace TalvixId
