package vn.talvix.sample;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * The hints for answers the local server does not give on demand: a lockout lasts a second at
 * first, so a table of command lines cannot meet one reliably. Each row is an envelope exactly as
 * the library builds it from the server's answer, with what the probes would find.
 */
public final class HintsCheck {
  private static final String LOCKED =
      "{\\\"error_code\\\":\\\"too_many_attempts\\\",\\\"message\\\":"
      + "\\\"Too many failed attempts; try again in 8 s\\\"}";

  private static final class Case {
    final String name;
    final String op;
    final String envelope;
    final boolean listening;
    final String probe;  // what request-otp-register with no address answers
    final String[] want;  // the start of each hint, in order

    Case(String name, String op, String envelope, boolean listening, String probe,
        String... want) {
      this.name = name;
      this.op = op;
      this.envelope = envelope;
      this.listening = listening;
      this.probe = probe;
      this.want = want;
    }
  }

  private static final String NO_ANSWER = "{\"statusCode\":0,\"success\":false,\"data\":\"\","
      + "\"error\":\"Quá thời gian chờ xử lý, vui lòng thử lại.\",\"errorCode\":10799}";
  private static final String PROBE_LOCKED = "{\"statusCode\":429,\"success\":false,\"data\":\"\","
      + "\"error\":\"" + LOCKED + "\",\"errorCode\":\"429\"}";
  private static final String PASSWORDS = "locked out after too many wrong passwords for this "
      + "account, or from this address (429): the server refuses every attempt for 8 s more "
      + "(its Retry-After)";
  private static final String SECRETS = "locked out after too many wrong client secrets (check "
      + "TALVIXID_CLIENT_SECRET) (429): the server refuses every attempt for 8 s more (its "
      + "Retry-After)";

  private static final String WRONG_PASSWORD = "{\"statusCode\":400,\"success\":false,"
      + "\"data\":\"\",\"error\":\"Wrong username or password\","
      + "\"errorCode\":\"invalid_credentials\"}";

  // Whatever the server says of its accounts, a wrong password may be an account that is there.
  private static final String TELL_WHICH = "forgot-password with this username tells which: 404 "
      + "account_not_found means no account has it (register it); 200 means the account is there "
      + "and the password is wrong";

  private static final Case[] CASES = {
      new Case("login: a wrong password, the server keeping accounts in memory", "login",
          WRONG_PASSWORD, true, "memory", "no account has this username on this server, or the "
          + "password is wrong: the local server keeps accounts in memory only (it runs without "
          + "--data), so a restart since the account was registered forgot it. " + TELL_WHICH),
      new Case("login: a wrong password, the server keeping a data file", "login",
          WRONG_PASSWORD, true, "data-file", "the local server keeps its accounts in its data "
          + "file (--data), so no restart forgot this one: no account has this username, or the "
          + "password is wrong. " + TELL_WHICH),
      new Case("login: a wrong password, the server not asked", "login", WRONG_PASSWORD, true,
          null, "no account has this username, or the password is wrong; a local server started "
          + "without --data keeps accounts in memory only, and forgets them when it restarts. "
          + TELL_WHICH),
      new Case("login: the body in error", "login", "{\"statusCode\":429,\"success\":false,"
          + "\"data\":\"\",\"error\":\"" + LOCKED + "\",\"errorCode\":\"429\"}", true, null,
          PASSWORDS),
      new Case("guest-login: the body's members in error and errorCode", "guest-login",
          "{\"statusCode\":429,\"success\":false,\"data\":\"\",\"error\":\"Too many failed "
          + "attempts; try again in 8 s\",\"errorCode\":\"too_many_attempts\"}", true, null,
          SECRETS),
      new Case("logout: the body in data", "logout", "{\"statusCode\":429,\"success\":false,"
          + "\"data\":\"" + LOCKED + "\",\"error\":\"\"}", true, null, SECRETS),
      new Case("request-otp: the probe meets the lockout", "request-otp", NO_ANSWER, true,
          PROBE_LOCKED, "request-otp's envelope shows status 0 for this refusal", SECRETS),
      new Case("request-otp: the probe meets a wrong secret", "request-otp", NO_ANSWER, true,
          "{\"statusCode\":401,\"success\":false,\"data\":\"\",\"error\":\"{\\\"error_code\\\":"
          + "\\\"invalid_client\\\",\\\"message\\\":\\\"Unknown client secret\\\"}\","
          + "\"errorCode\":\"401\"}", "request-otp's envelope shows status 0 for this refusal",
          "the server refused the client secret (401)"),
      new Case("request-otp: nothing answers the probe either", "request-otp", NO_ANSWER, false,
          "{\"statusCode\":0,\"success\":false,\"data\":\"\",\"error\":\"x\",\"errorCode\":\"0\"}",
          "status 0: no answer came: nothing listens on 127.0.0.1:"),
      new Case("request-otp: the probe is not sent", "request-otp", NO_ANSWER, true,
          "{\"statusCode\":-1,\"success\":false,\"data\":\"\",\"error\":\"x\","
          + "\"errorCode\":\"-1\"}"),
      new Case("request-otp: no client secret at all", "request-otp", "{\"statusCode\":0,"
          + "\"success\":false,\"data\":\"\",\"error\":\"Cannot get client secret from "
          + "controller\",\"errorCode\":10001}", false, null),
  };

  private HintsCheck() {}

  public static void main(String[] args) throws IOException {
    // A CA file the library could read: on status 0 it is looked at first, and these rows are
    // about what comes after it.
    Path ca = Files.createTempFile("hints-check", ".pem");
    ca.toFile().deleteOnExit();
    Files.write(ca, "-----BEGIN CERTIFICATE-----\n".getBytes(StandardCharsets.US_ASCII));
    LocalHosts hosts = LocalHosts.from("1", null, ca.toString());
    int failures = 0;
    for (Case c : CASES) {
      List<String> hints = Hints.explain(c.op, "pro", "https://127.0.0.1:1/m.json",
          Envelope.read(c.envelope), "talvixid-sample", hosts, new Hints.Probes() {
            @Override
            public boolean listening(String host, int port) {
              return c.listening;
            }

            @Override
            public Envelope secretCheck() {
              if (c.probe == null) throw new AssertionError("no probe expected");
              return Envelope.read(c.probe);
            }

            @Override
            public String accountsKept(String host) {
              return c.probe;  // the wrong-password rows give the answer here
            }
          });
      boolean ok = hints.size() == c.want.length;
      for (int i = 0; ok && i < c.want.length; i++) ok = hints.get(i).startsWith(c.want[i]);
      System.out.println((ok ? "ok:   " : "FAIL: ") + c.name + (ok ? "" : " -> " + hints));
      if (!ok) failures++;
    }
    System.out.println((CASES.length - failures) + " of " + CASES.length + " answers as expected");
    System.exit(failures == 0 ? 0 : 1);
  }
}
