package vn.talvix.sample;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Where the walk-through gets the one-time passwords the server "sends": typed by the developer,
 * or read from the local server's console log ("OTP for <address>: <code> (...)").
 */
interface OtpSource {
  /** Called before the request that makes the server issue a password for {@code address}. */
  void expect(String address) throws IOException;

  /** The password issued for {@code address} since {@link #expect}. */
  String read(String address) throws IOException;

  static OtpSource typed() {
    BufferedReader in =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    return new OtpSource() {
      @Override
      public void expect(String address) {}

      @Override
      public String read(String address) throws IOException {
        System.out.print("   Enter the one-time password sent to " + address + ": ");
        System.out.flush();
        String line = in.readLine();
        if (line == null) {
          throw new IOException("no one-time password for " + address + " on standard input: "
              + "type it when asked, or pass --otp-log with the server's console log");
        }
        return line.trim();
      }
    };
  }

  static OtpSource fromLog(Path log, long timeoutMillis) {
    return new OtpSource() {
      private int seen;

      @Override
      public void expect(String address) throws IOException {
        seen = matches(address, Integer.MAX_VALUE).count;
      }

      @Override
      public String read(String address) throws IOException {
        long deadline = System.currentTimeMillis() + timeoutMillis;
        while (true) {
          Found found = matches(address, seen + 1);
          if (found.count > seen) {
            System.out.println(
                "   (one-time password for " + address + " read from the server log)");
            return found.code;
          }
          if (System.currentTimeMillis() > deadline) {
            throw new IOException("no one-time password for " + address + " in " + log);
          }
          try {
            Thread.sleep(50);
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted");
          }
        }
      }

      private Found matches(String address, int upTo) throws IOException {
        Pattern line = Pattern.compile("^OTP for " + Pattern.quote(address) + ": (\\d+) ");
        Found found = new Found();
        // Decoded leniently: the server may be half-way through writing a line.
        String text = new String(Files.readAllBytes(log), StandardCharsets.UTF_8);
        for (String l : text.split("\n")) {
          Matcher m = line.matcher(l);
          if (m.find()) {
            found.count++;
            found.code = m.group(1);
            if (found.count == upTo) break;
          }
        }
        return found;
      }
    };
  }

  final class Found {
    int count;
    String code;
  }
}
