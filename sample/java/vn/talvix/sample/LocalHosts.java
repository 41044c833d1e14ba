package vn.talvix.sample;

import java.util.ArrayList;
import java.util.List;

/**
 * Where the local flavour of the library sends each deployment's requests and which CA it
 * trusts: one loopback address per deployment (production, staging, dev), one port and one CA
 * file, read from the environment variables the library reads, by the library's own rule
 * (api/LocalDeployment.cpp): an unset or empty value means its default, and so does a malformed
 * one, which the sample then names, since the library says nothing about it. The defaults are
 * those the library was built with.
 */
final class LocalHosts {
  static final String PORT_VARIABLE = "TALVIXID_LOCAL_PORT";
  static final String ADDRESSES_VARIABLE = "TALVIXID_LOCAL_ADDRESSES";
  static final String CA_FILE_VARIABLE = "TALVIXID_LOCAL_CA_FILE";
  private static final String[] DEFAULT_ADDRESSES = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  private static final String[] NAMES = {"production", "staging", "dev"};

  final String port;
  final String[] addresses;  // production, staging, dev
  final String caFile;
  /** One sentence per variable that was set but malformed, naming the default used instead. */
  final List<String> fallbacks = new ArrayList<>();

  private LocalHosts(String port, String[] addresses, String caFile) {
    this.port = port;
    this.addresses = addresses;
    this.caFile = caFile;
  }

  /** The reading of the three texts; null stands for an unset variable. */
  static LocalHosts from(String port, String addresses, String caFile) {
    String givenPort = port == null ? "" : portFrom(port);
    String[] givenAddresses = addresses == null ? null : addressesFrom(addresses);
    LocalHosts hosts = new LocalHosts(givenPort.isEmpty() ? LocalDefaults.PORT : givenPort,
        givenAddresses == null ? DEFAULT_ADDRESSES.clone() : givenAddresses,
        caFile == null || caFile.isEmpty() ? LocalDefaults.CA_FILE : caFile);
    if (port != null && !port.isEmpty() && givenPort.isEmpty()) {
      hosts.fellBack(PORT_VARIABLE, port, "is not a port from 1 to 65535", LocalDefaults.PORT);
    }
    if (addresses != null && !addresses.isEmpty() && givenAddresses == null) {
      hosts.fellBack(ADDRESSES_VARIABLE, addresses,
          "is not three host names or addresses separated by commas",
          String.join(",", DEFAULT_ADDRESSES));
    }
    return hosts;
  }

  /** The reading of this process's environment. */
  static LocalHosts current() {
    return from(System.getenv(PORT_VARIABLE), System.getenv(ADDRESSES_VARIABLE),
        System.getenv(CA_FILE_VARIABLE));
  }

  /** The address of deployment {@code index}: 0 production, 1 staging, 2 dev. */
  String address(int index) {
    return addresses[index];
  }

  /** "production 127.0.0.1, staging 127.0.0.2 and dev 127.0.0.3, port 18443". */
  String describe() {
    return NAMES[0] + " " + addresses[0] + ", " + NAMES[1] + " " + addresses[1] + " and "
        + NAMES[2] + " " + addresses[2] + ", port " + port;
  }

  private void fellBack(String variable, String given, String why, String used) {
    fallbacks.add(variable + "=" + Json.quote(given) + " " + why + ", so the library uses its "
        + "default " + used + " (and so does this sample)");
  }

  // 1 to 65535 in decimal, written back without leading zeros; "" when it is not one.
  private static String portFrom(String text) {
    if (text.isEmpty() || text.length() > 5) return "";
    int value = 0;
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (c < '0' || c > '9') return "";
      value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535 ? Integer.toString(value) : "";
  }

  // Exactly three hosts, each trimmed of blanks and tabs, or null.
  private static String[] addressesFrom(String text) {
    String[] hosts = text.split(",", -1);
    if (hosts.length != 3) return null;
    for (int i = 0; i < hosts.length; i++) {
      hosts[i] = trimmed(hosts[i]);
      if (!isHost(hosts[i])) return null;
    }
    return hosts;
  }

  // A host name or IPv4 address, or an IPv6 address in brackets: nothing that could end the
  // authority part of the URL it goes into.
  private static boolean isHost(String text) {
    if (text.isEmpty()) return false;
    if (text.charAt(0) == '[') {
      if (text.length() < 3 || text.charAt(text.length() - 1) != ']') return false;
      return text.substring(1, text.length() - 1).chars()
          .allMatch(c -> Character.digit(c, 16) >= 0 && c < 128 || c == ':' || c == '.');
    }
    return text.chars().allMatch(c -> (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || (c >= '0' && c <= '9') || c == '.' || c == '-');
  }

  private static String trimmed(String text) {
    int first = 0;
    int last = text.length();
    while (first < last && (text.charAt(first) == ' ' || text.charAt(first) == '\t')) first++;
    while (last > first && (text.charAt(last - 1) == ' ' || text.charAt(last - 1) == '\t')) {
      last--;
    }
    return text.substring(first, last);
  }
}
