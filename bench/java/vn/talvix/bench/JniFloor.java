package vn.talvix.bench;

/** The raw libcurl exchange behind one JNI function: the floor the natives are compared with. */
final class JniFloor {
  private JniFloor() {}

  static native String login(String url, String body, String caFile);

  static native String get(String url, String caFile, boolean userInfo);

  /** dlopen alone, in nanoseconds; negative when the library cannot be loaded. */
  static native long preload(String path);
}
