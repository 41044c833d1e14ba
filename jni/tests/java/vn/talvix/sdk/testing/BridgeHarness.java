package vn.talvix.sdk.testing;

import vn.talvix.sdk.auth.config.TalvixIdConfig;
import vn.talvix.sdk.auth.controller.TalvixIdController;
import vn.talvix.sdk.auth.entities.enums.Environment;

// Loads the library from Java, so that its load hook runs under the application class loader,
// as it does in an app. As a program (one JVM per broken class set) it reports how loading went.
public final class BridgeHarness {
  private BridgeHarness() {}

  public static void load(String path) { System.load(path); }

  // Back to a host that has a controller, a configuration, a secret and production.
  public static void resetKnobs() {
    TalvixIdController.sharedReturnsNull = false;
    TalvixIdController.configReturnsNull = false;
    TalvixIdConfig.appSecret = "test-app-secret";
    TalvixIdConfig.appSecretThrows = false;
    TalvixIdConfig.environment = Environment.PRO;
    TalvixIdConfig.environmentThrows = false;
    Environment.textOverride = null;
  }

  public static void main(String[] args) {
    try {
      load(args[0]);
      System.out.println("library loaded");
    } catch (UnsatisfiedLinkError e) {
      System.out.println("load failed: " + e);
      System.exit(3);
    }
  }
}
