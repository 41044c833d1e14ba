package vn.talvix.sample;

/**
 * Where the local flavour of the library sends each deployment's requests: one loopback address
 * per deployment (production, staging, dev) and one port, read from the same environment
 * variables the library reads.
 */
final class LocalHosts {
  private static final String[] DEFAULT_ADDRESSES = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  private static final String[] NAMES = {"production", "staging", "dev"};

  private LocalHosts() {}

  /** The address of deployment {@code index}: 0 production, 1 staging, 2 dev. */
  static String address(int index) {
    String list = System.getenv("TALVIXID_LOCAL_ADDRESSES");
    if (list != null && !list.isEmpty()) {
      String[] parts = list.split(",");
      if (index < parts.length && !parts[index].trim().isEmpty()) return parts[index].trim();
    }
    return DEFAULT_ADDRESSES[index];
  }

  static String port() {
    String port = System.getenv("TALVIXID_LOCAL_PORT");
    return port == null || port.isEmpty() ? "18443" : port;
  }

  /** "production 127.0.0.1, staging 127.0.0.2 and dev 127.0.0.3, port 18443". */
  static String describe() {
    return NAMES[0] + " " + address(0) + ", " + NAMES[1] + " " + address(1) + " and " + NAMES[2]
        + " " + address(2) + ", port " + port();
  }
}
