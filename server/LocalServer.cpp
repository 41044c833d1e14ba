#include "server/LocalServer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/Json.h"

namespace TalvixId::local {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;

void sendJson(Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

void sendRefusal(Response& res, const Refusal& refusal) {
  if (refusal.retryAfter.count() > 0) {
    res.set_header("Retry-After", std::to_string(refusal.retryAfter.count()));
  }
  sendJson(res, refusal.status,
           JsonObject().add("error_code", refusal.code).add("message", refusal.message).dump());
}

void sendRefusal(Response& res, int status, const char* code, const std::string& message) {
  sendRefusal(res, Refusal{status, code, message});
}

// The token of an "Authorization: Bearer <token>" header; nothing when absent or another scheme.
std::optional<std::string> bearerToken(const Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr size_t kScheme = 7;  // "Bearer "
  if (value.size() < kScheme || value[kScheme - 1] != ' ') return std::nullopt;
  std::string scheme = value.substr(0, kScheme - 1);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "bearer") return std::nullopt;
  return value.substr(kScheme);
}

// The request body as a JSON object with the named string members, or a 400 answer.
struct Fields {
  JsonRef object;
  bool ok = false;
  std::string operator[](const char* key) const {
    return stringMember(object.get(), key).value_or("");
  }
};

// The longest text, in bytes, a member may carry: what is kept (names, addresses, device ids)
// at the sizes such things have; everything else (passwords included) at kMaxFieldBytes.
size_t fieldLimit(const std::string& key) {
  static const std::map<std::string, size_t> kLimits{{"fullName", 256},     {"email", 254},
                                                     {"username", 254},     {"PhoneOrEmail", 254},
                                                     {"phoneOrEmail", 254}, {"DeviceId", 256}};
  auto limit = kLimits.find(key);
  return limit == kLimits.end() ? kMaxFieldBytes : limit->second;
}

Fields readFields(const Request& req, Response& res, std::initializer_list<const char*> required,
                  std::initializer_list<const char*> optional = {}) {
  Fields fields;
  fields.object = parseObject(req.body);
  if (!fields.object) {
    sendRefusal(res, 400, "invalid_json", "The body must be a JSON object");
    return fields;
  }
  auto check = [&](const char* key, bool needed) {
    const json_t* member = json_object_get(fields.object.get(), key);
    if (!member && !needed) return true;
    if (!json_is_string(member)) {
      sendRefusal(res, 400, "invalid_request", std::string("\"") + key + "\" must be a string");
      return false;
    }
    const size_t limit = fieldLimit(key);
    if (json_string_length(member) > limit) {
      sendRefusal(
          res, 400, "field_too_long",
          std::string("\"") + key + "\" is longer than " + std::to_string(limit) + " bytes");
      return false;
    }
    return true;
  };
  for (const char* key : required) {
    if (!check(key, true)) return fields;
  }
  for (const char* key : optional) {
    if (!check(key, false)) return fields;
  }
  fields.ok = true;
  return fields;
}

std::string tokensJson(const Tokens& tokens) {
  return JsonObject()
      .add("access_token", tokens.accessToken)
      .add("refresh_token", tokens.refreshToken)
      .add("token_type", "Bearer")
      .add("expires_in", tokens.expiresIn)
      .add("refresh_expires_in", tokens.refreshExpiresIn)
      .add("user_id", tokens.accountId)
      .add("guest", tokens.guest)
      .dump();
}

std::string profileJson(const Profile& profile) {
  std::string birthdate;
  if (!profile.birthYear.empty() && !profile.birthMonth.empty() && !profile.birthDay.empty()) {
    auto two = [](const std::string& n) { return n.size() < 2 ? "0" + n : n; };
    birthdate = profile.birthYear + "-" + two(profile.birthMonth) + "-" + two(profile.birthDay);
  }
  return JsonObject()
      .add("sub", profile.id)
      .add("name", profile.fullName)
      .add("preferred_username", !profile.phone.empty()  ? profile.phone
                                 : profile.email.empty() ? profile.id
                                                         : profile.email)
      .add("email", profile.email)
      .add("phone_number", profile.phone)
      .add("birthdate", birthdate)
      .add("guest", profile.guest)
      .dump();
}

// Sends a result: the success body from `render`, or the refusal.
template <typename T, typename Render>
void answer(Response& res, const Result<T>& result, int status, Render render) {
  if (!result.ok()) return sendRefusal(res, result.refusal);
  sendJson(res, status, render(result.value));
}

std::string messageJson(const char* message) { return JsonObject().add("message", message).dump(); }

// A refusal after which the connection ends: what the client sent is not all read, and its
// remains must not be taken for the next request.
void sendFinalRefusal(Response& res, int status, const char* code, const std::string& message) {
  res.set_header("Connection", "close");
  sendRefusal(res, status, code, message);
}

// What a "Content-Length" header promises: nothing when there is none, -1 when it is not a
// number.
std::optional<long long> declaredLength(const Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return -1;
  }
  return std::stoll(text);
}

const std::string kTooLarge = "The body is larger than 64 KiB";

// Control characters (a decoded %0A, an ESC sequence) turned into '?', so that no caller can
// forge or rewrite a console line with text it chose.
std::string printable(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return text;
}

// Every answer goes out whole: a "Range" header would otherwise cut it to a slice, a multipart
// of slices or an empty 416. httplib parses the header before any hook runs and hands hooks a
// const view of its own, non-const request, so the parsed ranges are dropped through that view.
void ignoreRanges(const Request& req) {
  Request& own = const_cast<Request&>(req);
  own.ranges.clear();
  own.headers.erase("Range");
}

// What httplib answered by itself, as an "error_code" and a "message".
std::pair<const char*, const char*> httpError(int status) {
  switch (status) {
    case 400:
      return {"bad_request", "The request could not be read"};
    case 404:
      return {"not_found", "No such endpoint"};
    case 405:
      return {"method_not_allowed", "Method not allowed here"};
    case 413:
      return {"payload_too_large", kTooLarge.c_str()};
    case 414:
      return {"uri_too_long", "The request target is too long"};
    case 416:
      return {"range_not_satisfiable", "The range cannot be served"};
    default:
      return status >= 500 ? std::pair{"server_error", "The server failed on this request"}
                           : std::pair{"http_error", "The request was refused"};
  }
}

}  // namespace

LocalServer::LocalServer(ServerSettings settings, Log log, IdentityStore::Now now)
    : settings(std::move(settings)),
      log(std::move(log)),
      now(now),
      store(this->settings.store, std::move(now),
            [this](const std::string& address, const std::string& code, Seconds ttl) {
              // The one secret printed on purpose: this server stands in for an SMS or mail
              // gateway, and the developer reads the password here.
              this->log("OTP for " + printable(address) + ": " + code + " (expires in " +
                        std::to_string(ttl.count()) + " s)");
            }),
      passwords{"passwords", Throttle(this->settings.perAccount),
                Throttle(this->settings.perAddress)},
      clientSecrets{"client secrets", Throttle(this->settings.perAccount),
                    Throttle(this->settings.perAddress)} {
  routePosts();
}

bool LocalServer::admitted(SecretGuard& guard, const Attempt& attempt, Response& res) {
  const Clock::time_point at = now();
  Seconds wait = guard.byAccount.wait(attempt.accountKey, at);
  if (attempt.countsForAddress) wait = std::max(wait, guard.byAddress.wait(attempt.address, at));
  if (wait.count() == 0) return true;
  // Refused before the secret is looked at, so that guesses made while locked out tell nothing.
  res.set_header("Retry-After", std::to_string(wait.count()));
  sendRefusal(res, 429, "too_many_attempts",
              "Too many failed attempts; try again in " + std::to_string(wait.count()) + " s");
  return false;
}

void LocalServer::failed(SecretGuard& guard, const Attempt& attempt) {
  const Clock::time_point at = now();
  const std::string& address = attempt.address;
  int failures = 0;
  const Seconds forAccount = guard.byAccount.fail(attempt.accountKey, at, &failures);
  if (forAccount.count() > 0) {
    log(std::string("too many failed ") + guard.what + " for " + printable(attempt.account) +
        (attempt.countsForAddress ? "" : " from its usual address") + ": " +
        std::to_string(failures) + " in a row, the last from " + address + "; locked for " +
        std::to_string(forAccount.count()) + " s");
  }
  if (!attempt.countsForAddress) return;
  const Seconds forAddress = guard.byAddress.fail(address, at, &failures);
  if (forAddress.count() > 0) {
    log(std::string("too many failed ") + guard.what + " from " + address + ": " +
        std::to_string(failures) + " in a row; locked for " + std::to_string(forAddress.count()) +
        " s");
  }
}

bool LocalServer::clientSecretOk(const Request& req, Response& res, const std::string& secret) {
  const Attempt attempt{settings.clientId, settings.clientId, req.remote_addr, true};
  if (!admitted(clientSecrets, attempt, res)) return false;
  if (sameSecret(secret, settings.clientSecret)) return true;
  failed(clientSecrets, attempt);
  return false;
}

void LocalServer::noteFull(const Refusal& refusal, const std::string& address, const char* what) {
  if (refusal.code == "store_full") {
    log(std::string("store full: refused ") + what + " from " + address + ": " + refusal.message);
  }
}

LocalServer::Attempt LocalServer::passwordAttempt(const std::string& account,
                                                  const std::string& address) {
  // The account's usual address has a lockout of its own, which failures from elsewhere do
  // not fill, and meets no lockout of the address: on a developer's machine every client is
  // 127.0.0.1, and its typos must not lock it out of all its accounts.
  const bool usual = store.usualAddress(account) == address;
  return Attempt{(usual ? "usual " : "other ") + account, account, address, !usual};
}

void LocalServer::install(httplib::Server& http) {
  using Handling = httplib::Server::HandlerResponse;
  http.set_payload_max_length(kMaxBodyBytes);
  http.set_pre_routing_handler([](const Request& req, Response& res) {
    ignoreRanges(req);
    if (req.method == "POST") return Handling::Unhandled;  // its body is read as it arrives
    // httplib would read the body of any other method whole before routing; they are refused
    // unread. A GET or HEAD with a body is answered, and the body left unread ends the
    // connection.
    if (req.method != "GET" && req.method != "HEAD") {
      sendFinalRefusal(res, 405, "method_not_allowed", "Method not allowed here");
      return Handling::Handled;
    }
    if (req.has_header("Transfer-Encoding") || declaredLength(req).value_or(0) != 0) {
      res.set_header("Connection", "close");
    }
    return Handling::Unhandled;
  });
  // A client that waits for "100 Continue" before a body too large is told so instead.
  http.set_expect_100_continue_handler([](const Request& req, Response& res) {
    if (declaredLength(req).value_or(0) <= static_cast<long long>(kMaxBodyBytes)) return 100;
    sendFinalRefusal(res, 413, "payload_too_large", kTooLarge);
    return 413;
  });
  // Whatever httplib refuses by itself (unknown path, oversized body, bad request line) and
  // whatever a route left without a body still answers in JSON. A "Range" that httplib cannot
  // parse is refused with 416 before any route runs; its ranges are dropped here too, so that
  // the refusal itself goes out whole.
  http.set_error_handler([](const Request& req, Response& res) {
    ignoreRanges(req);
    if (!res.body.empty()) return;
    auto [code, message] = httpError(res.status);
    // httplib refuses these before the request is read to its end (a bad or endless header
    // section, an overlong target, a range it cannot parse); what is left of it must not be
    // read as the next request.
    const bool unread =
        res.status == 400 || res.status == 413 || res.status == 414 || res.status == 416;
    if (unread) return sendFinalRefusal(res, res.status, code, message);
    sendRefusal(res, res.status, code, message);
  });
  http.set_exception_handler([this](const Request&, Response& res, std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const StoreFileError& e) {
      // The change was rolled back, and nothing was acknowledged: the client may try again
      // once the cause (a full disk, a file made read-only) is gone.
      log(std::string("cannot write the data file, answered 503: ") + e.what());
      return sendRefusal(res, 503, "store_unavailable",
                         "The local server cannot write its data file; its console says why");
    } catch (const std::exception& e) {
      log(std::string("a request failed, answered 500: ") + e.what());
    } catch (...) {
      log("a request failed, answered 500");
    }
    sendRefusal(res, 500, "server_error", "The server failed on this request");
  });
  http.set_logger([this](const Request& req, const Response& res) {
    // The path alone: tokens travel in headers and bodies, and neither is logged.
    // A request httplib could not parse has neither method nor path.
    const std::string what =
        req.method.empty() ? "(unreadable request)" : req.method + " " + printable(req.path);
    log(what + " " + std::to_string(res.status));
  });
  routeGets(http);
  // Every POST comes through here, so that its body is read under the limit whatever its
  // framing (httplib enforces its own only for a Content-Length) and released when refused.
  http.Post(".*", [this](const Request& req, Response& res, const httplib::ContentReader& content) {
    const std::optional<long long> length = declaredLength(req);
    if (length && *length < 0) {
      return sendFinalRefusal(res, 400, "bad_request", "The Content-Length is not a number");
    }
    if (length && *length > static_cast<long long>(kMaxBodyBytes)) {
      return sendFinalRefusal(res, 413, "payload_too_large", kTooLarge);
    }
    if (req.is_multipart_form_data()) {
      return sendFinalRefusal(res, 415, "unsupported_media_type",
                              "Multipart bodies are not served");
    }
    std::string body;
    bool tooLarge = false;
    const bool complete = content([&body, &tooLarge](const char* data, size_t size) {
      if (size > kMaxBodyBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (tooLarge) return sendFinalRefusal(res, 413, "payload_too_large", kTooLarge);
    if (!complete)
      return sendFinalRefusal(res, 400, "bad_request", "The request could not be read");
    auto route = posts.find(req.path);
    if (route == posts.end()) {
      res.status = 404;  // answered by the error handler
      return;
    }
    // httplib's own request, handed to handlers as const; the body belongs to it.
    const_cast<Request&>(req).body = std::move(body);
    route->second(req, res);
  });
}

void LocalServer::routeGets(httplib::Server& http) {
  const std::string sso = kSsoBase;

  http.Get(sso + "userinfo", [this](const Request& req, Response& res) {
    Result<Profile> profile = store.profile(bearerToken(req).value_or(""));
    if (!profile.ok()) res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    answer(res, profile, 200, profileJson);
  });

  http.Get(kMaintenancePath, [this](const Request&, Response& res) {
    // For the sample's hints: whether a wrong password may be an account a restart forgot.
    res.set_header(kAccountsHeader, settings.store.dataFile.empty() ? "memory" : "data-file");
    std::string list = maintenanceList();
    if (list.empty()) {
      return sendRefusal(res, 500, "maintenance_list_unreadable",
                         "The maintenance file is missing or not a JSON array");
    }
    sendJson(res, 200, list);
  });
}

void LocalServer::routePosts() {
  const std::string sso = kSsoBase;
  const std::string api = kGatewayBase;
  auto post = [this](const std::string& path, httplib::Server::Handler handler) {
    posts.emplace(path, std::move(handler));
  };

  auto bearerSecretOk = [this](const Request& req, Response& res) {
    if (!clientSecretOk(req, res, bearerToken(req).value_or(""))) {
      if (res.status != 429) sendRefusal(res, 401, "invalid_client", "Unknown client secret");
      return false;
    }
    return true;
  };
  auto gameCodeOk = [this](const Request& req, Response& res) {
    if (req.get_header_value("Game-Code") != settings.gameCode) {
      sendRefusal(res, 403, "invalid_game_code", "Unknown Game-Code");
      return false;
    }
    return true;
  };
  auto platformOk = [this](const Request& req, Response& res) {
    const std::string platform = req.get_header_value("Platform");
    if (std::find(settings.platforms.begin(), settings.platforms.end(), platform) ==
        settings.platforms.end()) {
      sendRefusal(res, 403, "invalid_platform", "Unsupported Platform");
      return false;
    }
    return true;
  };

  post(sso + "logout", [this](const Request& req, Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return sendRefusal(res, 400, "invalid_request",
                         "Expected an application/x-www-form-urlencoded body");
    }
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&form](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    if (field("client_id") != settings.clientId ||
        !clientSecretOk(req, res, field("client_secret"))) {
      if (res.status == 429) return;
      return sendRefusal(res, 401, "invalid_client", "Unknown client_id or client_secret");
    }
    if (field("refresh_token").empty()) {
      return sendRefusal(res, 400, "invalid_request", "refresh_token is required");
    }
    answer(res, store.logout(field("refresh_token")), 200,
           [](Done) { return messageJson("Signed out"); });
  });

  post(api + "Auth/login", [this, gameCodeOk](const Request& req, Response& res) {
    if (!gameCodeOk(req, res)) return;
    Fields f = readFields(req, res, {"username", "password"}, {"ip"});
    if (!f.ok) return;
    // The username as sent, known or not: an unknown one is throttled like a known one.
    const Attempt attempt = passwordAttempt(normaliseAddress(f["username"]), req.remote_addr);
    if (!admitted(passwords, attempt, res)) return;
    Result<Tokens> session = store.passwordLogin(f["username"], f["password"], req.remote_addr);
    if (session.ok()) {
      passwords.byAccount.forget(attempt.accountKey);
    } else if (session.refusal.code == "invalid_credentials") {
      failed(passwords, attempt);
    }
    answer(res, session, 200, tokensJson);
  });

  post(api + "Auth/guest-login", [this, bearerSecretOk](const Request& req, Response& res) {
    if (!bearerSecretOk(req, res)) return;
    // The signature is the host's own business and is not checked here.
    Fields f = readFields(req, res, {"DeviceId"}, {"signature", "ip"});
    if (!f.ok) return;
    if (f["DeviceId"].empty())
      return sendRefusal(res, 400, "invalid_request", "DeviceId is required");
    Result<Tokens> session = store.guestLogin(f["DeviceId"], req.remote_addr);
    noteFull(session.refusal, req.remote_addr, "a new account");
    answer(res, session, 200, tokensJson);
  });

  post(api + "user/register-otp",
       [this, gameCodeOk, platformOk](const Request& req, Response& res) {
         if (!gameCodeOk(req, res) || !platformOk(req, res)) return;
         Fields f = readFields(req, res,
                               {"fullName", "email", "phone", "birthDay", "birthMonth", "birthYear",
                                "password", "RePassword", "verificationType"},
                               {"otp"});
         if (!f.ok) return;
         Registration form{f["fullName"],         f["email"],     f["phone"],    f["birthDay"],
                           f["birthMonth"],       f["birthYear"], f["password"], f["RePassword"],
                           f["verificationType"], f["otp"]};
         Result<Profile> created = store.registerAccount(form, req.remote_addr);
         noteFull(created.refusal, req.remote_addr, "a new account");
         answer(res, created, 201, [](const Profile& account) {
           return JsonObject().add("user_id", account.id).add("message", "Account created").dump();
         });
       });

  auto issueOtp = [this](OtpPurpose purpose, const char* key) {
    return [this, purpose, key](const Request& req, Response& res) {
      Fields f = readFields(req, res, {key});
      if (!f.ok) return;
      Result<Done> issued = store.issueOtp(purpose, f[key], req.remote_addr);
      noteFull(issued.refusal, req.remote_addr, "a one-time password");
      answer(res, issued, 200, [](Done) { return messageJson("One-time password sent"); });
    };
  };
  auto withClientSecret = [bearerSecretOk](httplib::Server::Handler next) {
    return [bearerSecretOk, next](const Request& req, Response& res) {
      if (bearerSecretOk(req, res)) next(req, res);
    };
  };
  // Password recovery: the password arrives by SMS or mail, and auth/verify-otp turns it into
  // a session from which user/reset-password sets the new password.
  post(api + "auth/request-otp", issueOtp(OtpPurpose::SignIn, "PhoneOrEmail"));
  post(api + "request-otp", withClientSecret(issueOtp(OtpPurpose::SignIn, "PhoneOrEmail")));
  post(api + "auth/request-otp-register",
       withClientSecret(issueOtp(OtpPurpose::Register, "phoneOrEmail")));

  post(api + "auth/verify-otp", [this](const Request& req, Response& res) {
    Fields f = readFields(req, res, {"PhoneOrEmail", "Otp"});
    if (!f.ok) return;
    answer(res, store.verifyOtp(f["PhoneOrEmail"], f["Otp"], req.remote_addr), 200, tokensJson);
  });

  post(api + "user/reset-password", [this](const Request& req, Response& res) {
    // The caller first: without a valid access token the answer is 401, whatever the body.
    const std::string token = bearerToken(req).value_or("");
    Result<Profile> caller = store.profile(token);
    if (!caller.ok()) return sendRefusal(res, caller.refusal);
    Fields f = readFields(req, res, {"NewPassword", "ReNewPassword"});
    if (!f.ok) return;
    answer(res, store.changePassword(token, f["NewPassword"], f["ReNewPassword"]), 200,
           [](Done) { return messageJson("Password changed"); });
  });
}

std::string LocalServer::maintenanceList() const {
  JsonRef list(json_array());
  if (!list) return "";
  for (const MaintenanceEntry& entry : settings.maintenance) {
    JsonRef item(json_object());
    if (!item) return "";
    json_object_set_new(item.get(), "ip", json_stringn(entry.ip.data(), entry.ip.size()));
    json_object_set_new(item.get(), "bao_tri", json_true());
    json_object_set_new(item.get(), "thong_bao",
                        json_stringn(entry.message.data(), entry.message.size()));
    json_array_append_new(list.get(), item.release());
  }
  if (!settings.maintenanceFile.empty()) {
    // Read on every request, so that a developer can edit the file while the server runs.
    std::string error;
    JsonRef fromFile = readMaintenanceFile(settings.maintenanceFile, &error);
    if (!fromFile) return "";
    json_array_extend(list.get(), fromFile.get());
  }
  return dumpJson(list.get());
}

JsonRef readMaintenanceFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot be read";
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  json_error_t parseError;
  JsonRef root(json_loads(text.str().c_str(), 0, &parseError));
  if (!root) {
    *error = parseError.text;
    return nullptr;
  }
  if (!json_is_array(root.get())) {
    *error = "the root is not a JSON array";
    return nullptr;
  }
  return root;
}

}  // namespace TalvixId::local
