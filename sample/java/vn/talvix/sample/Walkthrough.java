package vn.talvix.sample;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.function.Predicate;
import java.util.function.Supplier;
import vn.talvix.sdk.auth.TalvixIdAuthentication;
import vn.talvix.sdk.auth.config.TalvixIdConfig;
import vn.talvix.sdk.auth.controller.TalvixIdController;
import vn.talvix.sdk.auth.entities.enums.Environment;

/**
 * A host app in miniature: configures the SDK, then either walks through every native against
 * the local identity server, checking each outcome, or runs one operation given on the command
 * line. Tokens are never printed in full. Exit status 0 means every step went as expected.
 */
public final class Walkthrough {
  private static final String USAGE = String.join("\n",
      "usage: Walkthrough [options] [operation args...]",
      "options:",
      "  --environment pro|staging|dev   deployment the SDK is configured for (default pro)",
      "  --client-id ID                  client id for logout (default talvixid-sample)",
      "  --maintenance-url URL           the maintenance list (walk-through and 'maintenance')",
      "  --listed-ip IP                  an address the list has under maintenance",
      "                                  (default 203.0.113.7)",
      "  --otp-log FILE                  read one-time passwords from the server's console log",
      "                                  instead of asking on stdin",
      "The client secret comes from the TALVIXID_CLIENT_SECRET environment variable.",
      "operations (without one, the whole walk-through runs):",
      "  login USER PASSWORD | logout REFRESH_TOKEN | userinfo ACCESS_TOKEN",
      "  register NAME EMAIL PHONE DAY MONTH YEAR OTP PASSWORD REPASSWORD TYPE CAPTCHA",
      "  forgot-password PHONE_OR_EMAIL | change-password ACCESS_TOKEN NEW RENEW",
      "  request-otp PHONE_OR_EMAIL | request-otp-register PHONE_OR_EMAIL",
      "  verify-otp PHONE_OR_EMAIL OTP | guest-login DEVICE_ID [SIGNATURE] [IP]",
      "  maintenance IP");

  private String clientId = "talvixid-sample";
  private String maintenanceUrl = "";
  private String listedIp = "203.0.113.7";
  private OtpSource otps = OtpSource.typed();
  private final List<String> failures = new ArrayList<>();
  private int steps;

  public static void main(String[] args) throws Exception {
    Walkthrough w = new Walkthrough();
    Environment environment = Environment.PRO;
    int i = 0;
    for (; i < args.length && args[i].startsWith("--"); i += 2) {
      if (i + 1 >= args.length) usage("missing value for " + args[i]);
      String value = args[i + 1];
      switch (args[i]) {
        case "--environment": environment = Environment.fromText(value); break;
        case "--client-id": w.clientId = value; break;
        case "--maintenance-url": w.maintenanceUrl = value; break;
        case "--listed-ip": w.listedIp = value; break;
        case "--otp-log": w.otps = OtpSource.fromLog(Paths.get(value), 10_000); break;
        default: usage("unknown option " + args[i]);
      }
    }
    String secret = System.getenv("TALVIXID_CLIENT_SECRET");
    if (secret == null || secret.isEmpty()) usage("TALVIXID_CLIENT_SECRET is not set");
    TalvixIdController.configure(new TalvixIdConfig(secret, environment));
    TalvixIdAuthentication.load();

    boolean ok = i < args.length ? w.single(Arrays.copyOfRange(args, i, args.length))
                                 : w.walk(environment);
    System.exit(ok ? 0 : 1);
  }

  private static void usage(String problem) {
    System.err.println(problem);
    System.err.println(USAGE);
    System.exit(2);
  }

  // --- one operation from the command line ---

  private boolean single(String[] a) {
    String op = a[0];
    String[] p = Arrays.copyOfRange(a, 1, a.length);
    String raw;
    switch (op + "/" + p.length) {
      case "login/2":
        raw = TalvixIdAuthentication.login("", "", p[0], p[1], "", "127.0.0.1", false);
        break;
      case "logout/1": raw = TalvixIdAuthentication.logout(clientId, p[0], false); break;
      case "userinfo/1": raw = TalvixIdAuthentication.getUserInfo("", p[0], false); break;
      case "register/11":
        raw = TalvixIdAuthentication.register(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
            p[9], p[10], false);
        break;
      case "forgot-password/1": raw = TalvixIdAuthentication.forgotPassword("", p[0], false); break;
      case "change-password/3":
        raw = TalvixIdAuthentication.changePassword("", p[0], p[1], p[2], false);
        break;
      case "request-otp/1": raw = TalvixIdAuthentication.requestOtp(p[0], false); break;
      case "request-otp-register/1":
        raw = TalvixIdAuthentication.requestOtpRegister(p[0], false);
        break;
      case "verify-otp/2": raw = TalvixIdAuthentication.verifyOtp(p[0], p[1], false); break;
      case "guest-login/1": case "guest-login/2": case "guest-login/3":
        raw = TalvixIdAuthentication.guestLogin(p[0], p.length > 1 ? p[1] : signature(p[0]),
            p.length > 2 ? p[2] : "127.0.0.1", false);
        break;
      case "maintenance/1":
        raw = TalvixIdAuthentication.checkMaintenance(p[0], maintenanceUrl);
        break;
      default:
        usage("unknown operation or wrong number of arguments: " + op);
        return false;
    }
    Envelope e = Envelope.read(raw);
    System.out.println(op + ": " + e.summary());
    System.out.println(e.masked());
    return e.success;
  }

  // --- the walk-through ---

  private boolean walk(Environment environment) throws IOException {
    String run = Long.toString(new SecureRandom().nextInt(90_000_000) + 10_000_000L);
    String phone = "+8490" + run.substring(0, 7);
    String email = "demo." + run + "@example.com";
    String name = "Nguyễn Demo " + run.substring(0, 4);
    String password = "first-" + run;
    String newPassword = "second-" + run;
    String device = "device-" + run;
    System.out.println("Walk-through against the " + environment + " deployment; account " + phone
        + " / " + email);

    otps.expect(phone);
    step("Request a registration one-time password for " + phone, "requestOtpRegister",
        () -> TalvixIdAuthentication.requestOtpRegister(phone, false), ok(200));
    String registerOtp = otps.read(phone);
    step("Register " + name + " (verificationType 1, phone one-time password)", "register",
        () -> TalvixIdAuthentication.register(name, email, phone, "7", "3", "1994", registerOtp,
            password, password, "1", "local-captcha", false), ok(201));
    step("Register the same phone and e-mail again (refused)", "register",
        () -> TalvixIdAuthentication.register(name, email, phone, "7", "3", "1994", "",
            password, password, "0", "local-captcha", false), refused(409));

    step("Log in with a wrong password (refused)", "login",
        () -> TalvixIdAuthentication.login("", "", phone, "wrong-" + run, "", "127.0.0.1", false),
        refused(400).and(code("invalid_credentials")));
    Envelope session = step("Log in with the right password", "login",
        () -> TalvixIdAuthentication.login("", "", phone, password, "", "127.0.0.1", false),
        ok(200).and(hasTokens()));
    String access = session.dataMember("access_token");
    step("Read the profile", "getUserInfo",
        () -> TalvixIdAuthentication.getUserInfo("", access, false),
        ok(200).and(e -> name.equals(e.dataMember("name"))));
    step("Change the password", "changePassword",
        () -> TalvixIdAuthentication.changePassword("", access, newPassword, newPassword, false),
        ok(200));
    step("Log in by e-mail with the old password (refused)", "login",
        () -> TalvixIdAuthentication.login("", "", email, password, "", "127.0.0.1", false),
        refused(400));
    Envelope second = step("Log in by e-mail with the new password", "login",
        () -> TalvixIdAuthentication.login("", "", email, newPassword, "", "127.0.0.1", false),
        ok(200).and(hasTokens()));
    String secondAccess = second.dataMember("access_token");
    String secondRefresh = second.dataMember("refresh_token");
    step("Log out", "logout",
        () -> TalvixIdAuthentication.logout(clientId, secondRefresh, false), ok(200));
    step("Read the profile with the signed-out token (refused)", "getUserInfo",
        () -> TalvixIdAuthentication.getUserInfo("", secondAccess, false), refused(401));

    otps.expect(email);
    step("Forgotten password: ask for a one-time password for " + email, "forgotPassword",
        () -> TalvixIdAuthentication.forgotPassword("", email, false), ok(200));
    String recoveryOtp = otps.read(email);
    String wrongOtp = String.format("%06d", (Integer.parseInt(recoveryOtp) + 1) % 1_000_000);
    step("Verify a wrong one-time password (refused)", "verifyOtp",
        () -> TalvixIdAuthentication.verifyOtp(email, wrongOtp, false),
        refused(400).and(e -> Long.valueOf(400).equals(e.errorCode)));
    Envelope recovered = step("Verify the right one-time password (signs in)", "verifyOtp",
        () -> TalvixIdAuthentication.verifyOtp(email, recoveryOtp, false),
        ok(200).and(hasTokens()));
    String recoveredAccess = recovered.dataMember("access_token");
    step("Set a password from the recovered session", "changePassword",
        () -> TalvixIdAuthentication.changePassword("", recoveredAccess, password, password, false),
        ok(200));

    otps.expect(phone);
    step("Ask for a sign-in one-time password for " + phone, "requestOtp",
        () -> TalvixIdAuthentication.requestOtp(phone, false),
        ok(200).and(e -> Long.valueOf(0).equals(e.errorCode)));
    String signInOtp = otps.read(phone);
    step("Sign in with it", "verifyOtp",
        () -> TalvixIdAuthentication.verifyOtp(phone, signInOtp, false), ok(200).and(hasTokens()));

    Envelope guest = step("Guest login on " + device, "guestLogin",
        () -> TalvixIdAuthentication.guestLogin(device, signature(device), "127.0.0.1", false),
        ok(200).and(hasTokens()));
    String guestId = guest.dataMember("user_id");
    step("Guest login again on the same device (same account)", "guestLogin",
        () -> TalvixIdAuthentication.guestLogin(device, signature(device), "127.0.0.1", false),
        ok(200).and(e -> guestId != null && guestId.equals(e.dataMember("user_id"))));

    step("Maintenance check for " + listedIp + " (listed)", "checkMaintenance",
        () -> TalvixIdAuthentication.checkMaintenance(listedIp, maintenanceUrl),
        ok(200).and(e -> "true".equals(e.dataMember("ip_found"))
            && "true".equals(e.dataMember("is_under_maintenance"))));
    step("Maintenance check for 198.51.100.1 (not listed)", "checkMaintenance",
        () -> TalvixIdAuthentication.checkMaintenance("198.51.100.1", maintenanceUrl),
        ok(200).and(e -> "false".equals(e.dataMember("ip_found"))));

    System.out.println();
    if (failures.isEmpty()) {
      System.out.println("All " + steps + " steps went as expected.");
      return true;
    }
    System.out.println(
        (steps - failures.size()) + " of " + steps + " steps went as expected; failed:");
    for (String f : failures) System.out.println("  - " + f);
    return false;
  }

  private Envelope step(String title, String op, Supplier<String> call,
      Predicate<Envelope> expected) {
    steps++;
    System.out.println();
    System.out.println(String.format("%2d. %s", steps, title));
    Envelope e = Envelope.read(call.get());
    System.out.println("    " + op + ": " + e.summary());
    if (!e.data.isEmpty()) System.out.println("    data: " + e.dataExcerpt());
    boolean pass = expected.test(e);
    System.out.println("    " + (pass ? "as expected" : "NOT AS EXPECTED"));
    if (!pass) failures.add(steps + ". " + title);
    return e;
  }

  private static Predicate<Envelope> ok(long status) {
    return e -> e.success && e.statusCode == status;
  }

  private static Predicate<Envelope> refused(long status) {
    return e -> !e.success && e.statusCode == status;
  }

  private static Predicate<Envelope> code(String errorCode) {
    return e -> Objects.equals(errorCode, e.errorCode);
  }

  private static Predicate<Envelope> hasTokens() {
    return e -> e.dataMember("access_token") != null && e.dataMember("refresh_token") != null;
  }

  // The app's own device signature; the local server does not check it.
  private static String signature(String deviceId) {
    try {
      byte[] d = MessageDigest.getInstance("SHA-256")
          .digest(deviceId.getBytes(StandardCharsets.UTF_8));
      StringBuilder hex = new StringBuilder();
      for (int i = 0; i < 16; i++) hex.append(String.format("%02x", d[i]));
      return hex.toString();
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException(e);
    }
  }
}
