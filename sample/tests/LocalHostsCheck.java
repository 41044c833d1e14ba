package vn.talvix.sample;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;

/**
 * The sample reads the local settings as the library does: each case of the table the library's
 * own test reads (api/tests/local-settings.cases) gives the same port, addresses and CA file
 * here, and a set variable that ends as its default is named as one the library fell back from.
 */
public final class LocalHostsCheck {
  private LocalHostsCheck() {}

  // "-" is an unset variable, "\"\"" an empty one, "\t" a tab.
  private static String field(String text) {
    if (text.equals("-")) return null;
    if (text.equals("\"\"")) return "";
    return text.replace("\\t", "\t");
  }

  public static void main(String[] args) throws IOException {
    List<String> lines = Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8);
    LocalHosts defaults = LocalHosts.from(null, null, null);
    String[] defaultUsed = {defaults.port, String.join(",", defaults.addresses), defaults.caFile};
    int cases = 0;
    int failures = 0;
    for (String line : lines) {
      if (line.isEmpty() || line.startsWith("#")) continue;
      String[] f = line.split("\t", -1);
      String[] given = {field(f[1]), field(f[2]), field(f[3])};
      LocalHosts hosts = LocalHosts.from(given[0], given[1], given[2]);
      String[] used = {hosts.port, String.join(",", hosts.addresses), hosts.caFile};
      StringBuilder problems = new StringBuilder();
      for (int i = 0; i < 3; i++) {
        String want = f[4 + i].equals("default") ? defaultUsed[i] : field(f[4 + i]);
        if (!used[i].equals(want)) problems.append(" uses ").append(Json.quote(used[i]));
      }
      // Only the port and the addresses can be malformed; any CA file named is taken.
      for (int i = 0; i < 2; i++) {
        boolean fellBack = given[i] != null && !given[i].isEmpty() && f[4 + i].equals("default");
        String variable = i == 0 ? LocalHosts.PORT_VARIABLE : LocalHosts.ADDRESSES_VARIABLE;
        boolean named = hosts.fallbacks.stream().anyMatch(s -> s.startsWith(variable + "="));
        if (named != fellBack) {
          problems.append(named ? " names " : " does not name ").append(variable);
        }
      }
      cases++;
      if (problems.length() > 0) failures++;
      System.out.println((problems.length() == 0 ? "ok:   " : "FAIL: ") + f[0] + problems);
    }
    System.out.println(
        (cases - failures) + " of " + cases + " settings read as the library reads them");
    System.exit(failures == 0 && cases > 0 ? 0 : 1);
  }
}
