package android.provider;

public final class Settings {
  public static final class Secure {}
}
