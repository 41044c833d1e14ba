package vn.talvix.sdk.auth.entities.enums;

// Stand-in for the host SDK's environment enumeration; `textOverride` (a test knob) replaces
// what toString answers for every value.
public enum Environment {
  PRO("pro"),
  STAGING("staging"),
  DEV("dev");

  public static String textOverride = null;

  private final String text;

  Environment(String text) { this.text = text; }

  @Override
  public String toString() { return textOverride != null ? textOverride : text; }
}
