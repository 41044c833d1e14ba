package vn.talvix.sdk.auth;

// Stand-in for the SDK class that declares the library's natives. One declaration per line:
// the build derives the broken variants for the load tests from this file line by line.
public final class TalvixIdAuthentication {
  private TalvixIdAuthentication() {}

  public static native String login(String s1, String s2, String username, String password, String s5, String ip, boolean flag);
  public static native String logout(String clientId, String refreshToken, boolean flag);
  public static native String getUserInfo(String s1, String accessToken, boolean flag);
  public static native String register(String fullName, String email, String phone, String birthDay, String birthMonth, String birthYear, String otp, String password, String rePassword, String verificationType, String captchaToken, boolean flag);
  public static native String forgotPassword(String s1, String phoneOrEmail, boolean flag);
  public static native String changePassword(String s1, String accessToken, String newPassword, String reNewPassword, boolean flag);
  public static native String requestOtp(String phoneOrEmail, boolean flag);
  public static native String requestOtpRegister(String phoneOrEmail, boolean flag);
  public static native String verifyOtp(String phoneOrEmail, String otp, boolean flag);
  public static native String guestLogin(String deviceId, String signature, String ip, boolean flag);
  public static native String checkMaintenance(String clientIp, String maintenanceUrl);
}
