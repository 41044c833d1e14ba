package android.content;

public class Context {
  public static final String TELEPHONY_SERVICE = "phone";

  public Object getSystemService(String name) {
    return null;
  }
}
