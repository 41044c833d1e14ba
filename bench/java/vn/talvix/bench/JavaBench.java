package vn.talvix.bench;

import java.io.ByteArrayInputStream;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509TrustManager;
import okhttp3.ConnectionPool;
import okhttp3.MediaType;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.RequestBody;
import okhttp3.Response;
import vn.talvix.sdk.auth.TalvixIdAuthentication;

/**
 * One Java client of the benchmark, run as a process of its own by bench/run.py. Prints one JSON
 * line like bench_client does.
 *
 * <p>Usage: JavaBench MODE BASE CA_FILE SDK_LIBRARY FLOOR_LIBRARY SECONDS WARMUP THREADS RSS_CALLS
 */
public final class JavaBench {
  static final long START = System.nanoTime();
  static final String LOGIN_BODY =
      "{\"username\":\"bench-user\",\"password\":\"bench-pass\",\"ip\":\"203.0.113.9\"}";
  static final String MAINTENANCE_IP = "198.51.100.250";
  static final String TOKEN = "bench-access-token";

  static String mode;
  static String base;
  static String caFile;
  static double seconds;
  static double warmup;
  static int threads;
  static long rssCalls;
  static double loaderMs = -1;
  static double onLoadMs = -1;

  interface Call {
    boolean run() throws Exception;
  }

  public static void main(String[] args) throws Exception {
    mode = args[0];
    base = args[1];
    caFile = args[2];
    String sdkLibrary = args[3];
    String floorLibrary = args[4];
    seconds = Double.parseDouble(args[5]);
    warmup = Double.parseDouble(args[6]);
    threads = Integer.parseInt(args[7]);
    rssCalls = Long.parseLong(args[8]);

    String loginUrl = base + "user.api/Auth/login";
    String userInfoUrl = base + "realms/talvixgame/protocol/openid-connect/userinfo";
    String maintenanceUrl = base + "maintenance.json";

    Call call;
    if (mode.startsWith("floor-")) {
      System.load(floorLibrary);
      switch (mode) {
        case "floor-login":
        case "floor-rss":
          call = () -> ok(JniFloor.login(loginUrl, LOGIN_BODY, caFile));
          break;
        case "floor-userinfo":
          call = () -> ok(JniFloor.get(userInfoUrl, caFile, true));
          break;
        default:
          call = () -> ok(JniFloor.get(maintenanceUrl, caFile, false));
      }
    } else if (mode.startsWith("okhttp")) {
      OkHttpClient client = okHttp();
      MediaType json = MediaType.parse("application/json");
      call =
          () -> {
            Request request =
                new Request.Builder()
                    .url(loginUrl)
                    .header("Game-Code", "kzrn4")
                    .header("accept", "*/*")
                    .post(RequestBody.create(json, LOGIN_BODY))
                    .build();
            try (Response response = client.newCall(request).execute()) {
              return response.code() == 200 && ok(response.body().string());
            }
          };
    } else {
      System.load(floorLibrary);
      if (mode.equals("preloaded")) {
        // As on Android, where the zygote has loaded the framework classes and the app its SDK
        // classes before the library: JNI_OnLoad then finds them instead of loading them.
        for (String name :
            new String[] {
              "android.content.Context", "android.telephony.TelephonyManager", "android.os.Build",
              "android.os.Build$VERSION", "android.provider.Settings$Secure",
              "vn.talvix.sdk.auth.controller.TalvixIdController",
              "vn.talvix.sdk.auth.config.TalvixIdConfig", "vn.talvix.sdk.auth.TalvixIdAuthentication"
            }) {
          Class.forName(name, true, JavaBench.class.getClassLoader());
        }
      }
      long loader = JniFloor.preload(sdkLibrary);
      if (loader < 0) throw new IllegalStateException("cannot dlopen " + sdkLibrary);
      loaderMs = loader / 1e6;
      long t0 = System.nanoTime();
      System.load(sdkLibrary);
      onLoadMs = (System.nanoTime() - t0) / 1e6;
      switch (mode) {
        case "login":
        case "preloaded":
        case "locked":
        case "rss":
          call = () -> success(TalvixIdAuthentication.login("", "", "bench-user", "bench-pass", "", "203.0.113.9", false));
          break;
        case "userinfo":
          call = () -> success(TalvixIdAuthentication.getUserInfo("", TOKEN, false));
          break;
        default:
          call =
              () -> {
                String answer = TalvixIdAuthentication.checkMaintenance(MAINTENANCE_IP, maintenanceUrl);
                return answer != null && answer.contains("\\\"ip_found\\\":true");
              };
      }
    }
    if (!call.run()) throw new IllegalStateException("first exchange failed");
    double firstMs = (System.nanoTime() - START) / 1e6;

    if (mode.equals("rss") || mode.equals("floor-rss")) {
      rss(call, firstMs);
    } else {
      int k = mode.equals("locked") || mode.equals("okhttp-threads") ? threads : 1;
      measure(call, k, firstMs);
    }
    System.exit(0);
  }

  static boolean ok(String body) {
    return body != null && !body.isEmpty();
  }

  static boolean success(String envelope) {
    return envelope != null && envelope.startsWith("{\"statusCode\":200,\"success\":true");
  }

  static OkHttpClient okHttp() throws Exception {
    CertificateFactory factory = CertificateFactory.getInstance("X.509");
    KeyStore store = KeyStore.getInstance(KeyStore.getDefaultType());
    store.load(null, null);
    int i = 0;
    for (Certificate c :
        factory.generateCertificates(new ByteArrayInputStream(Files.readAllBytes(Paths.get(caFile))))) {
      store.setCertificateEntry("ca" + i++, c);
    }
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(store);
    X509TrustManager trust = (X509TrustManager) tmf.getTrustManagers()[0];
    SSLContext context = SSLContext.getInstance("TLS");
    context.init(null, new javax.net.ssl.TrustManager[] {trust}, null);
    return new OkHttpClient.Builder()
        .sslSocketFactory(context.getSocketFactory(), trust)
        .connectionPool(new ConnectionPool(50, 5, TimeUnit.MINUTES))
        .build();
  }

  static double cpuSeconds() {
    return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean())
            .getProcessCpuTime()
        / 1e9;
  }

  static void measure(Call call, int k, double firstMs) throws Exception {
    long warmEnd = System.nanoTime() + (long) (warmup * 1e9);
    CountDownLatch warm = new CountDownLatch(k);
    CountDownLatch go = new CountDownLatch(1);
    long[][] latencies = new long[k][];
    int[] counts = new int[k];
    long[] windowEnd = new long[1];
    boolean[] failed = new boolean[1];
    List<Thread> pool = new ArrayList<>();
    for (int t = 0; t < k; t++) {
      final int id = t;
      Thread thread =
          new Thread(
              () -> {
                try {
                  while (System.nanoTime() < warmEnd) {
                    if (!call.run()) failed[0] = true;
                  }
                  warm.countDown();
                  go.await();
                  long[] mine = new long[1 << 20];
                  int n = 0;
                  while (System.nanoTime() < windowEnd[0] && n < mine.length) {
                    long t0 = System.nanoTime();
                    if (!call.run()) failed[0] = true;
                    mine[n++] = System.nanoTime() - t0;
                  }
                  latencies[id] = mine;
                  counts[id] = n;
                } catch (Exception e) {
                  e.printStackTrace();
                  failed[0] = true;
                }
              });
      thread.start();
      pool.add(thread);
    }
    warm.await();
    double cpu0 = cpuSeconds();
    long start = System.nanoTime();
    windowEnd[0] = start + (long) (seconds * 1e9);
    go.countDown();
    for (Thread thread : pool) thread.join();
    double wall = (System.nanoTime() - start) / 1e9;
    double cpu = cpuSeconds() - cpu0;
    if (failed[0]) throw new IllegalStateException("an exchange failed");
    int total = 0;
    for (int c : counts) total += c;
    long[] all = new long[total];
    int at = 0;
    for (int t = 0; t < k; t++) {
      System.arraycopy(latencies[t], 0, all, at, counts[t]);
      at += counts[t];
    }
    Arrays.sort(all);
    System.out.printf(
        java.util.Locale.ROOT,
        "{\"mode\":\"%s\",\"n\":%d,\"wall\":%.6f,\"cpu\":%.6f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
            + "\"first_ms\":%.3f,\"loader_ms\":%.3f,\"onload_ms\":%.3f}%n",
        mode, total, wall, cpu, pct(all, 0.5) / 1e3, pct(all, 0.99) / 1e3, firstMs, loaderMs, onLoadMs);
  }

  static double pct(long[] sorted, double p) {
    if (sorted.length == 0) return 0;
    int i = (int) Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)));
    return sorted[i];
  }

  static long rssKb() throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
    }
    return -1;
  }

  /** Resident memory after a warm-up of a tenth of the calls, and again after all of them. */
  static void rss(Call call, double firstMs) throws Exception {
    for (long i = 0; i < rssCalls / 10; i++) {
      if (!call.run()) throw new IllegalStateException("an exchange failed");
    }
    System.gc();
    long before = rssKb();
    double cpu0 = cpuSeconds();
    long start = System.nanoTime();
    for (long i = 0; i < rssCalls; i++) {
      if (!call.run()) throw new IllegalStateException("an exchange failed");
    }
    double wall = (System.nanoTime() - start) / 1e9;
    double cpu = cpuSeconds() - cpu0;
    System.gc();
    long after = rssKb();
    System.out.printf(
        java.util.Locale.ROOT,
        "{\"mode\":\"rss\",\"n\":%d,\"wall\":%.6f,\"cpu\":%.6f,\"p50_us\":0,\"p99_us\":0,"
            + "\"first_ms\":%.3f,\"rss_before_kb\":%d,\"rss_after_kb\":%d}%n",
        rssCalls, wall, cpu, firstMs, before, after);
  }
}
