package vn.talvix.sample;

import java.io.IOException;
import java.io.InputStream;
import java.net.URI;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What a developer may not know when an answer is a failure, told apart from what the envelope
 * shows and, where it cannot tell, from a probe: whether anything listens at the address, and
 * (for request-otp, whose envelope shows status 0 for most refusals) the status the server gives
 * a request that passes the same client secret check and issues nothing.
 */
final class Hints {
  /** What the sample may ask to find out more. */
  interface Probes {
    /** Whether something accepts connections at {@code host}:{@code port}. */
    boolean listening(String host, int port);

    /** request-otp-register with an empty address: checked like request-otp, issues nothing. */
    Envelope secretCheck();

    /**
     * Where the local server at {@code host} keeps its accounts, as its maintenance list's answer
     * says: "memory" or "data-file"; null when that cannot be asked.
     */
    String accountsKept(String host);
  }

  private static final List<String> SECRET_BEARING =
      Arrays.asList("logout", "request-otp", "request-otp-register", "guest-login");
  private static final List<String> ACCESS_TOKEN = Arrays.asList("userinfo", "change-password");
  // requestOtp writes status 0 and a code mapped from the HTTP status; 10799 stands for every
  // other status and for no answer at all, so only those five can be read back.
  private static final long[][] REQUEST_OTP_CODES = {
      {10200, 400}, {10201, 401}, {10202, 403}, {10203, 404}, {10207, 500}};
  private static final long UNKNOWN = -3;
  private static final Pattern SECONDS = Pattern.compile("(\\d+) s\\b");

  private final LocalHosts hosts;
  private final Probes probes;
  private final List<String> hints = new ArrayList<>();

  private Hints(LocalHosts hosts, Probes probes) {
    this.hosts = hosts;
    this.probes = probes;
  }

  /**
   * The hints for {@code e}, the answer of {@code op}, which went to {@code deployment} ("pro",
   * "staging" or "dev"), or to {@code maintenanceUrl} when that is null.
   */
  static List<String> explain(String op, String deployment, String maintenanceUrl, Envelope e,
      String clientId, LocalHosts hosts, Probes probes) {
    Hints h = new Hints(hosts, probes);
    if (!e.success) h.failure(op, deployment, maintenanceUrl, e, clientId);
    h.hints.addAll(hosts.fallbacks);
    return h.hints;
  }

  private void failure(String op, String deployment, String maintenanceUrl, Envelope e,
      String clientId) {
    if (Long.valueOf(10001).equals(e.errorCode) || Long.valueOf(10701).equals(e.errorCode)) {
      return;  // the envelope's own text says it all
    }
    long status = e.statusCode;
    if (op.equals("request-otp") && status == 0) status = requestOtpStatus(e);
    if (status == UNKNOWN) {
      Envelope probe = probes.secretCheck();
      status = probe.statusCode;
      if (status == 401 || status == 429) {
        hints.add("request-otp's envelope shows status 0 for this refusal; the same client "
            + "secret check, made again with request-otp-register and no address, answers "
            + status + ":");
        e = probe;
      } else if (status > 0) {
        hints.add("the server did answer request-otp, with a status its envelope does not show "
            + "(errorCode 10799 stands for all but 400, 401, 403, 404 and 500): 429 when this "
            + "address was sent too many one-time passwords (the server gives no wait for that: "
            + "it issues --otp-issues, default 5, sign-in passwords per address in 15 minutes, "
            + "forgot-password's among them), 503 when the store is full. The server's console "
            + "line for POST /user.api/request-otp shows it.");
        return;
      } else if (status < 0) {
        return;  // the library did not send it: its error text says why
      }
    }
    Refusal refusal = Refusal.of(e);
    String code = refusal == null ? null : refusal.code;
    if (status == 0) {
      noAnswer(deployment, maintenanceUrl);
    } else if (status == 401 && SECRET_BEARING.contains(op)
        && (code == null || code.equals("invalid_client"))) {
      hints.add("the server refused the client secret (401): TALVIXID_CLIENT_SECRET here differs "
          + "from the one the server was started with (its --client-secret-file, --client-secret "
          + "or TALVIXID_CLIENT_SECRET); give both the same value"
          + (op.equals("logout") ? ". Logout also sends --client-id, here " + clientId
              + ", which must be the server's --client-id (default talvixid-sample)." : ""));
    } else if (status == 429) {
      lockedOut(op, refusal);
    } else if (status == 401 && ACCESS_TOKEN.contains(op)) {
      hints.add("the server does not know this access token (401): it expired, its session was "
          + "signed out, or the server restarted since it was issued. Log in again (login, "
          + "guest-login or verify-otp with --session FILE).");
    } else if (status == 400 && op.equals("logout") && "invalid_grant".equals(code)) {
      hints.add("the server does not know this refresh token (400 invalid_grant): it expired, "
          + "its session was signed out already, or the server restarted since it was issued. "
          + "Log in again (login, guest-login or verify-otp with --session FILE).");
    } else if (op.equals("login") && "invalid_credentials".equals(e.errorCode)) {
      wrongPassword(deployment);
    }
  }

  // The server answers an unknown username and a wrong password alike, so the hint may not say
  // which; it says what the server's way of keeping accounts allows, and how to find out.
  private void wrongPassword(String deployment) {
    String kept = probes.accountsKept(hosts.address(deploymentIndex(deployment)));
    String which;
    if ("memory".equals(kept)) {
      which = "no account has this username on this server, or the password is wrong: the local "
          + "server keeps accounts in memory only (it runs without --data), so a restart since "
          + "the account was registered forgot it";
    } else if ("data-file".equals(kept)) {
      which = "the local server keeps its accounts in its data file (--data), so no restart "
          + "forgot this one: no account has this username, or the password is wrong";
    } else {
      which = "no account has this username, or the password is wrong; a local server started "
          + "without --data keeps accounts in memory only, and forgets them when it restarts";
    }
    // forgot-password goes to production whatever --environment says.
    String where = deploymentIndex(deployment) == 0 ? ""
        : " (it goes to the production address, " + hosts.address(0) + ": the same server when "
            + "it runs with --all-environments)";
    hints.add(which + ". forgot-password with this username tells which" + where + ": 404 "
        + "account_not_found means no account has it (register it); 200 means the account is "
        + "there and the password is wrong, and the one-time password it sends (on the server's "
        + "console) signs in with verify-otp, after which change-password sets a new one.");
  }

  private static int deploymentIndex(String deployment) {
    return Math.max(0, Arrays.asList("pro", "staging", "dev").indexOf(deployment));
  }

  private static long requestOtpStatus(Envelope e) {
    for (long[] code : REQUEST_OTP_CODES) {
      if (Long.valueOf(code[0]).equals(e.errorCode)) return code[1];
    }
    return Long.valueOf(10799).equals(e.errorCode) ? UNKNOWN : 0;
  }

  private void lockedOut(String op, Refusal refusal) {
    String code = refusal == null ? "" : refusal.code;
    String message = refusal == null ? "" : refusal.message;
    Matcher seconds = SECONDS.matcher(message);
    if (code.equals("too_many_attempts") && seconds.find()) {
      String why = op.equals("login")
          ? "too many wrong passwords for this account, or from this address"
          : "too many wrong client secrets (check TALVIXID_CLIENT_SECRET)";
      hints.add("locked out after " + why + " (429): the server refuses every attempt for "
          + seconds.group(1) + " s more (its Retry-After); attempts until then are refused "
          + "unchecked, and each further failure after it doubles the wait");
    } else if (code.equals("too_many_attempts")) {
      hints.add("too many wrong one-time passwords (429): this one is spent; request a new one "
          + "(request-otp or forgot-password)");
    } else {
      hints.add("the server refuses this for now (429" + (code.isEmpty() ? "" : " " + code)
          + ")" + (message.isEmpty() ? "" : ": " + message));
    }
  }

  // Status 0: nothing answered. A CA file the library cannot use fails every exchange before
  // any answer; otherwise a probe tells an empty port from a failed handshake or exchange.
  private void noAnswer(String deployment, String maintenanceUrl) {
    String caProblem = caFileProblem(hosts.caFile);
    if (caProblem != null) {
      hints.add("status 0: the library cannot verify any server: its CA file " + hosts.caFile
          + " (" + LocalHosts.CA_FILE_VARIABLE + ", or the build's default when unset) "
          + caProblem + ". Point " + LocalHosts.CA_FILE_VARIABLE + " at the ca.pem in the "
          + "server's --cert-dir; the server names it when it starts.");
      return;
    }
    String host;
    int port;
    if (deployment == null) {
      URI url = uri(maintenanceUrl);
      if (url == null || url.getHost() == null) {
        hints.add("status 0: no answer came from " + maintenanceUrl + "; is it a URL?");
        return;
      }
      host = url.getHost();
      port = url.getPort() < 0 ? 443 : url.getPort();
    } else {
      host = hosts.address(deploymentIndex(deployment));
      port = Integer.parseInt(hosts.port);
    }
    String where = (host.contains(":") && !host.startsWith("[") ? "[" + host + "]" : host) + ":"
        + port;
    if (probes.listening(host, port)) {
      hints.add("status 0: a server listens on " + where + " but no answer came from it: the TLS "
          + "handshake or the exchange failed. Is " + hosts.caFile + " the CA of that server's "
          + "--cert-dir? The server names its CA when it starts.");
    } else if (deployment == null) {
      hints.add("status 0: no answer came from " + maintenanceUrl + ": nothing listens on "
          + where + ".");
    } else {
      hints.add("status 0: no answer came: nothing listens on " + where + ". This operation "
          + "went to the " + deployment + " deployment; with the local flavour that is "
          + hosts.describe() + ". A local server started with --all-environments listens on "
          + "all three.");
    }
  }

  /** Why the library cannot take roots from {@code path}, or null when it may. */
  static String caFileProblem(String path) {
    Path file = Paths.get(path);
    if (!Files.exists(file)) return "does not exist";
    if (!Files.isRegularFile(file)) return "is not a regular file";
    byte[] head = new byte[64 * 1024];
    int read = 0;
    try (InputStream in = Files.newInputStream(file)) {
      for (int n; read < head.length && (n = in.read(head, read, head.length - read)) > 0;) {
        read += n;
      }
    } catch (IOException e) {
      return "cannot be read (" + e.getMessage() + ")";
    }
    String text = new String(head, 0, read, StandardCharsets.ISO_8859_1);
    return text.contains("-----BEGIN CERTIFICATE-----") ? null : "holds no PEM certificate";
  }

  private static URI uri(String text) {
    try {
      return new URI(text);
    } catch (URISyntaxException e) {
      return null;
    }
  }

  /** The server's "error_code" and "message", wherever the envelope carries its body. */
  static final class Refusal {
    final String code;
    final String message;

    private Refusal(String code, String message) {
      this.code = code;
      this.message = message;
    }

    static Refusal of(Envelope e) {
      // Pass-through envelopes carry the body in "data"; the others its text in "error", or
      // its members parsed into "errorCode" and "error".
      for (String text : new String[] {e.data, e.error}) {
        Map<String, Object> body = Json.object(text);
        if (body != null && body.get("error_code") instanceof String) {
          Object message = body.get("message");
          return new Refusal((String) body.get("error_code"),
              message instanceof String ? (String) message : "");
        }
      }
      if (e.errorCode instanceof String && !((String) e.errorCode).matches("-?\\d*")) {
        return new Refusal((String) e.errorCode, e.error);
      }
      return null;
    }
  }
}
