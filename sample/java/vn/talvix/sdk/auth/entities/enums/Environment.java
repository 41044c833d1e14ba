package vn.talvix.sdk.auth.entities.enums;

/** The deployments; the library reads them through toString(). */
public enum Environment {
  PRO("pro"),
  STAGING("staging"),
  DEV("dev");

  private final String text;

  Environment(String text) {
    this.text = text;
  }

  @Override
  public String toString() {
    return text;
  }

  /** The environment whose text is {@code text}, ignoring case. */
  public static Environment fromText(String text) {
    for (Environment e : values()) {
      if (e.text.equalsIgnoreCase(text)) return e;
    }
    throw new IllegalArgumentException("unknown environment: " + text);
  }
}
