package android.os;

public class Build {
  public static final String FINGERPRINT = "desktop/stand-in";

  public static class VERSION {
    public static final int SDK_INT = 21;
  }
}
