package vn.talvix.sdk.auth.config;

import vn.talvix.sdk.auth.entities.enums.Environment;

// Stand-in for the host SDK's configuration. The static fields are test knobs.
public final class TalvixIdConfig {
  public static String appSecret = "test-app-secret";
  public static boolean appSecretThrows = false;
  public static Environment environment = Environment.PRO;
  public static boolean environmentThrows = false;

  public String getAppSecret() { if (appSecretThrows) throw new IllegalStateException("no secret"); return appSecret; }
  public Environment getEnvironment() { if (environmentThrows) throw new IllegalStateException("no environment"); return environment; }
}
