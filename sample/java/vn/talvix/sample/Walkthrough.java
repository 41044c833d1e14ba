package vn.talvix.sample;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.URL;
import java.nio.file.Files;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.function.Predicate;
import java.util.function.Supplier;
import javax.net.ssl.HttpsURLConnection;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
import vn.talvix.sdk.auth.TalvixIdAuthentication;
import vn.talvix.sdk.auth.config.TalvixIdConfig;
import vn.talvix.sdk.auth.controller.TalvixIdController;
import vn.talvix.sdk.auth.entities.enums.Environment;

/**
 * A host app in miniature: configures the SDK, then either walks through every native against
 * the local identity server, checking each outcome, or runs one operation given on the command
 * line. Tokens are never printed in full; a session file carries them from one operation to the
 * next. Exit status: 0 when every step (or the operation) succeeded, 1 when one did not, 2 for
 * a bad command line or missing input.
 */
public final class Walkthrough {
  // Where the library sends its requests, read as it reads them.
  private static final LocalHosts LOCAL = LocalHosts.current();
  private static final String USAGE = String.join("\n",
      "usage: Walkthrough [options] [operation args...]",
      "options:",
      "  --environment pro|staging|dev   the deployment configured in the host SDK (default pro).",
      "                                  The library reads it only when it logs in and keeps it",
      "                                  for the rest of the process: of the single operations,",
      "                                  only 'login' goes to that deployment, the others to",
      "                                  production, as an app's calls before its first login do.",
      "                                  In the walk-through, every step after the first login",
      "                                  uses it.",
      "  --session FILE                  where login, guest-login, verify-otp and register leave",
      "                                  the session (tokens, owner-only file) and username, and",
      "                                  where userinfo, logout and change-password take it from",
      "  --client-id ID                  client id for logout (default talvixid-sample)",
      "  --maintenance-url URL           the maintenance list (default the local server's,",
      "                                  https://" + LOCAL.address(0) + ":" + LOCAL.port
          + "/maintenance.json)",
      "  --listed-ip IP                  an address the list has under maintenance",
      "                                  (default 203.0.113.7)",
      "  --otp-log FILE                  read one-time passwords from the server's console log",
      "                                  instead of asking on stdin",
      "  --help                          this text",
      "The client secret comes from the TALVIXID_CLIENT_SECRET environment variable.",
      "operations (without one, the whole walk-through runs):",
      "  register NAME EMAIL PHONE DAY MONTH YEAR OTP PASSWORD REPASSWORD TYPE CAPTCHA",
      "      TYPE 0 needs no OTP (give \"\"); 1 and 2 need one from request-otp-register",
      "  login USER PASSWORD | guest-login DEVICE_ID [SIGNATURE] [IP]",
      "  userinfo [ACCESS_TOKEN] | logout [REFRESH_TOKEN]",
      "  change-password [ACCESS_TOKEN] NEW RENEW",
      "      without the token arguments, the session file's are used",
      "  forgot-password PHONE_OR_EMAIL | verify-otp PHONE_OR_EMAIL OTP",
      "  request-otp PHONE_OR_EMAIL | request-otp-register PHONE_OR_EMAIL",
      "  maintenance IP");

  /** A command line that cannot be run: the usage follows the message. */
  static final class UsageException extends Exception {
    UsageException(String message) {
      super(message);
    }
  }

  private Environment environment = Environment.PRO;
  private String clientId = "talvixid-sample";
  private String maintenanceUrl =
      "https://" + LOCAL.address(0) + ":" + LOCAL.port + "/maintenance.json";
  private String listedIp = "203.0.113.7";
  private OtpSource otps = OtpSource.typed();
  private SessionFile session;
  private final List<String> failures = new ArrayList<>();
  private int steps;

  public static void main(String[] args) {
    int status;
    try {
      status = new Walkthrough().run(args);
    } catch (UsageException e) {
      System.err.println("Walkthrough: " + e.getMessage());
      System.err.println(USAGE);
      status = 2;
    } catch (IOException e) {
      System.err.println("Walkthrough: " + e.getMessage());
      status = 2;
    }
    System.exit(status);
  }

  private int run(String[] args) throws UsageException, IOException {
    int i = 0;
    for (; i < args.length && args[i].startsWith("--"); i += 2) {
      String option = args[i];
      if (option.equals("--help")) {
        System.out.println(USAGE);
        return 0;
      }
      if (i + 1 >= args.length) throw new UsageException(option + " needs a value");
      String value = args[i + 1];
      switch (option) {
        case "--environment":
          environment = environment(value);
          break;
        case "--client-id": clientId = value; break;
        case "--maintenance-url": maintenanceUrl = value; break;
        case "--listed-ip": listedIp = value; break;
        case "--otp-log":
          if (!Files.isReadable(Paths.get(value))) {
            throw new UsageException("--otp-log: cannot read " + value);
          }
          otps = OtpSource.fromLog(Paths.get(value), 10_000);
          break;
        case "--session":
          try {
            session = SessionFile.open(Paths.get(value));
          } catch (IOException | IllegalArgumentException e) {
            throw new UsageException("--session: cannot read " + value + " (" + e + ")");
          }
          break;
        default: throw new UsageException("unknown option " + option);
      }
    }
    if (i < args.length && args[i].equals("-h")) {
      System.out.println(USAGE);
      return 0;
    }
    String secret = System.getenv("TALVIXID_CLIENT_SECRET");
    if (secret == null || secret.isEmpty()) {
      throw new UsageException("TALVIXID_CLIENT_SECRET is not set");
    }
    String[] operation = Arrays.copyOfRange(args, i, args.length);
    Call call = operation.length > 0 ? call(operation) : null;

    TalvixIdController.configure(new TalvixIdConfig(secret, environment));
    TalvixIdAuthentication.load();
    if (call == null) return walk() ? 0 : 1;
    return single(call) ? 0 : 1;
  }

  private static Environment environment(String text) throws UsageException {
    try {
      return Environment.fromText(text);
    } catch (IllegalArgumentException e) {
      throw new UsageException("unknown environment " + text + " (pro, staging or dev)");
    }
  }

  // --- one operation from the command line ---

  /** One operation, checked before the library is loaded. */
  private static final class Call {
    final String op;
    final Supplier<String> native_;
    final String usesEnvironment;  // the deployment its request goes to
    Consumer<Envelope> after = e -> {};

    Call(String op, Supplier<String> call, String usesEnvironment) {
      this.op = op;
      this.native_ = call;
      this.usesEnvironment = usesEnvironment;
    }
  }

  private Call call(String[] a) throws UsageException {
    String op = a[0];
    String[] p = Arrays.copyOfRange(a, 1, a.length);
    // Every operation but login goes to the deployment the library started on.
    String pro = Environment.PRO.toString();
    Call c;
    switch (op + "/" + p.length) {
      case "login/2":
        c = new Call(op, () -> TalvixIdAuthentication.login("", "", p[0], p[1], "", "127.0.0.1",
            false), environment.toString());
        c.after = e -> keepSession(e, p[0]);
        break;
      case "logout/0": case "logout/1": {
        String refresh = p.length == 1 ? p[0] : fromSession(SessionFile.REFRESH, op);
        c = new Call(op, () -> TalvixIdAuthentication.logout(clientId, refresh, false), pro);
        c.after = e -> {
          if (e.success) endSession();
        };
        break;
      }
      case "userinfo/0": case "userinfo/1": {
        String access = p.length == 1 ? p[0] : fromSession(SessionFile.ACCESS, op);
        c = new Call(op, () -> TalvixIdAuthentication.getUserInfo("", access, false), pro);
        break;
      }
      case "register/11":
        c = new Call(op, () -> TalvixIdAuthentication.register(p[0], p[1], p[2], p[3], p[4], p[5],
            p[6], p[7], p[8], p[9], p[10], false), pro);
        c.after = e -> {
          if (e.success) keepUsername(p[1].isEmpty() ? p[2] : p[1]);
        };
        break;
      case "forgot-password/1":
        c = new Call(op, () -> TalvixIdAuthentication.forgotPassword("", p[0], false), pro);
        break;
      case "change-password/2": case "change-password/3": {
        String access = p.length == 3 ? p[0] : fromSession(SessionFile.ACCESS, op);
        String next = p[p.length - 2];
        String again = p[p.length - 1];
        c = new Call(op, () -> TalvixIdAuthentication.changePassword("", access, next, again,
            false), pro);
        break;
      }
      case "request-otp/1":
        c = new Call(op, () -> TalvixIdAuthentication.requestOtp(p[0], false), pro);
        break;
      case "request-otp-register/1":
        c = new Call(op, () -> TalvixIdAuthentication.requestOtpRegister(p[0], false), pro);
        break;
      case "verify-otp/2":
        c = new Call(op, () -> TalvixIdAuthentication.verifyOtp(p[0], p[1], false), pro);
        c.after = e -> keepSession(e, p[0]);
        break;
      case "guest-login/1": case "guest-login/2": case "guest-login/3":
        c = new Call(op, () -> TalvixIdAuthentication.guestLogin(p[0],
            p.length > 1 ? p[1] : signature(p[0]), p.length > 2 ? p[2] : "127.0.0.1", false), pro);
        c.after = e -> keepSession(e, null);
        break;
      case "maintenance/1":
        c = new Call(op, () -> TalvixIdAuthentication.checkMaintenance(p[0], maintenanceUrl),
            null);
        break;
      default:
        throw new UsageException("unknown operation or wrong number of arguments: "
            + String.join(" ", a));
    }
    return c;
  }

  /** A token from the session file, or the reason there is none. */
  private String fromSession(String key, String op) throws UsageException {
    if (session == null) {
      throw new UsageException(op + " needs its token argument, or --session FILE");
    }
    String value = session.get(key);
    if (value == null) {
      throw new UsageException(session.path() + " holds no session: log in first "
          + "(login, guest-login or verify-otp with --session " + session.path() + ")");
    }
    return value;
  }

  private boolean single(Call call) throws IOException {
    Envelope e = Envelope.read(call.native_.get());
    System.out.println(call.op + ": " + e.summary());
    System.out.println(e.masked());
    call.after.accept(e);
    boolean saved = true;
    if (session != null && change != null) {
      try {
        session.save();
        System.out.println(change.note + session.path());
      } catch (IOException ex) {
        saved = false;
        System.out.println("the session file " + session.path().toAbsolutePath()
            + " could not be written (" + describe(ex) + "): " + call.op + " succeeded, "
            + unsaved());
      }
    }
    for (String hint : hints(call, e)) System.out.println("hint: " + hint);
    return e.success && saved;
  }

  // What the next command finds when the file could not take this command's change.
  private String unsaved() {
    switch (change) {
      case SIGNED_IN:
        return "but the next command will not find its session"
            + (session.sessionOnDisk() ? " (the file still holds the one it held before)" : "");
      case REGISTERED:
        return "but the file does not keep its username";
      default:
        break;
    }
    // A logout: the ended session's tokens must not stay behind to be sent again.
    switch (session.discard()) {
      case NO_FILE:
        return "and there is no such file, so no command finds the ended session";
      case REMOVED:
        return "and the file was removed instead, so no command finds the ended session (nor "
            + "the username it kept)";
      case EMPTIED:
        return "and the file was emptied instead, so no command finds the ended session (nor "
            + "the username it kept)";
      default:
        return "but the file could not be removed or emptied either: it still holds the ended "
            + "session's tokens, and until you log in again userinfo and change-password with "
            + "it are refused with 401, logout with 400 invalid_grant";
    }
  }

  /** What an I/O failure names: Java's exception texts are often a bare path. */
  private static String describe(IOException e) {
    if (e instanceof java.nio.file.AccessDeniedException) return "permission denied";
    if (e instanceof java.nio.file.NoSuchFileException) return "its directory does not exist";
    if (e instanceof java.nio.file.FileSystemException) {
      String reason = ((java.nio.file.FileSystemException) e).getReason();
      if (reason != null) return reason;
    }
    return e.getMessage() == null ? e.getClass().getSimpleName() : e.getMessage();
  }

  /** What a command changed in the session file, and what it says when the file took it. */
  private enum Change {
    SIGNED_IN("session saved in "),
    REGISTERED("no session yet (log in next); the username kept in "),
    ENDED("session ended and removed from ");

    final String note;  // the path follows

    Change(String note) {
      this.note = note;
    }
  }

  // This command's change to the session file; null: none.
  private Change change;

  private void keepSession(Envelope e, String username) {
    if (session == null || !e.success) return;
    String access = e.dataMember("access_token");
    String refresh = e.dataMember("refresh_token");
    if (access == null || refresh == null) return;
    session.put(SessionFile.ACCESS, access);
    session.put(SessionFile.REFRESH, refresh);
    session.put(SessionFile.USERNAME, username);
    change = Change.SIGNED_IN;
  }

  private void keepUsername(String username) {
    if (session == null) return;
    session.put(SessionFile.USERNAME, username);
    session.put(SessionFile.ACCESS, null);
    session.put(SessionFile.REFRESH, null);
    change = Change.REGISTERED;
  }

  private void endSession() {
    if (session == null) return;
    session.put(SessionFile.ACCESS, null);
    session.put(SessionFile.REFRESH, null);
    change = Change.ENDED;
  }

  /** What a developer may not know about an answer, with the probes it may need. */
  private List<String> hints(Call call, Envelope e) {
    Hints.Probes probes = new Hints.Probes() {
      @Override
      public boolean listening(String host, int port) {
        String bare = host.startsWith("[") ? host.substring(1, host.length() - 1) : host;
        try (Socket socket = new Socket()) {
          socket.connect(new InetSocketAddress(bare, port), 5_000);
          return true;
        } catch (IOException | IllegalArgumentException e) {
          return false;
        }
      }

      @Override
      public Envelope secretCheck() {
        return Envelope.read(TalvixIdAuthentication.requestOtpRegister("", false));
      }

      @Override
      public String accountsKept(String host) {
        try {
          HttpsURLConnection c = (HttpsURLConnection) new URL(
              "https://" + host + ":" + LOCAL.port + "/maintenance.json").openConnection();
          c.setSSLSocketFactory(trustingLocalCa().getSocketFactory());
          c.setConnectTimeout(5_000);
          c.setReadTimeout(5_000);
          try {
            return c.getHeaderField("Local-Server-Accounts");
          } finally {
            c.disconnect();
          }
        } catch (IOException | GeneralSecurityException | RuntimeException e) {
          return null;  // the hint then says what either answer would mean
        }
      }
    };
    return Hints.explain(call.op, call.usesEnvironment, maintenanceUrl, e, clientId, LOCAL,
        probes);
  }

  /** TLS that trusts the local flavour's CA file alone, as the library does. */
  private static SSLContext trustingLocalCa() throws IOException, GeneralSecurityException {
    KeyStore trusted = KeyStore.getInstance(KeyStore.getDefaultType());
    trusted.load(null, null);
    try (InputStream in = Files.newInputStream(Paths.get(LOCAL.caFile))) {
      int i = 0;
      for (Certificate ca : CertificateFactory.getInstance("X.509").generateCertificates(in)) {
        trusted.setCertificateEntry("ca" + i++, ca);
      }
    }
    TrustManagerFactory trust =
        TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    trust.init(trusted);
    SSLContext tls = SSLContext.getInstance("TLS");
    tls.init(null, trust.getTrustManagers(), null);
    return tls;
  }

  // --- the walk-through ---

  private boolean walk() throws IOException {
    String run = Long.toString(new SecureRandom().nextInt(90_000_000) + 10_000_000L);
    String phone = "+8490" + run.substring(0, 7);
    String email = "demo." + run + "@example.com";
    String name = "Nguyễn Demo " + run.substring(0, 4);
    String password = "first-" + run;
    String newPassword = "second-" + run;
    String device = "device-" + run;
    System.out.println("Walk-through against the " + environment + " deployment (the steps "
        + "before the first login go to production); account " + phone + " / " + email);
    for (String fallback : LOCAL.fallbacks) System.out.println("hint: " + fallback);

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
