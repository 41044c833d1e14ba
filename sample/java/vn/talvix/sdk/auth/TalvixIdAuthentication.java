package vn.talvix.sdk.auth;

/**
 * The host SDK's entry to libtalvixid-sdk: eleven blocking natives, each answering with one JSON
 * result envelope. The library is loaded from the path in the system property
 * "talvixid.library" when it is set, else as "talvixid-sdk" from java.library.path.
 */
public final class TalvixIdAuthentication {
  private static boolean loaded;

  private TalvixIdAuthentication() {}

  public static synchronized void load() {
    if (loaded) return;
    String path = System.getProperty("talvixid.library");
    if (path != null && !path.isEmpty()) {
      System.load(path);
    } else {
      System.loadLibrary("talvixid-sdk");
    }
    loaded = true;
  }

  public static native String login(String s1, String s2, String username, String password,
      String s5, String ip, boolean flag);

  public static native String logout(String clientId, String refreshToken, boolean flag);

  public static native String getUserInfo(String s1, String accessToken, boolean flag);

  public static native String register(String fullName, String email, String phone,
      String birthDay, String birthMonth, String birthYear, String otp, String password,
      String rePassword, String verificationType, String captchaToken, boolean flag);

  public static native String forgotPassword(String s1, String phoneOrEmail, boolean flag);

  public static native String changePassword(String s1, String accessToken, String newPassword,
      String reNewPassword, boolean flag);

  public static native String requestOtp(String phoneOrEmail, boolean flag);

  public static native String requestOtpRegister(String phoneOrEmail, boolean flag);

  public static native String verifyOtp(String phoneOrEmail, String otp, boolean flag);

  public static native String guestLogin(String deviceId, String signature, String ip,
      boolean flag);

  public static native String checkMaintenance(String clientIp, String maintenanceUrl);
}
