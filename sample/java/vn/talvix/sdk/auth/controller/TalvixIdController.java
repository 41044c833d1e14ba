package vn.talvix.sdk.auth.controller;

import vn.talvix.sdk.auth.config.TalvixIdConfig;

/** The SDK's singleton; the library reads the current configuration through it. */
public final class TalvixIdController {
  private static TalvixIdController instance;
  private volatile TalvixIdConfig config;

  private TalvixIdController() {}

  /** The singleton, or null before {@link #configure}. */
  public static synchronized TalvixIdController shared() {
    return instance;
  }

  public static synchronized TalvixIdController configure(TalvixIdConfig config) {
    if (instance == null) instance = new TalvixIdController();
    instance.config = config;
    return instance;
  }

  public TalvixIdConfig getConfig() {
    return config;
  }
}
