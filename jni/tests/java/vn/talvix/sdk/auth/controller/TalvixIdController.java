package vn.talvix.sdk.auth.controller;

import vn.talvix.sdk.auth.config.TalvixIdConfig;

// Stand-in for the host SDK's controller singleton. The static fields are test knobs.
public final class TalvixIdController {
  public static boolean sharedReturnsNull = false;
  public static boolean configReturnsNull = false;

  private static final TalvixIdController INSTANCE = new TalvixIdController();
  private final TalvixIdConfig config = new TalvixIdConfig();

  public static TalvixIdController shared() { return sharedReturnsNull ? null : INSTANCE; }
  public TalvixIdConfig getConfig() { return configReturnsNull ? null : config; }
}
