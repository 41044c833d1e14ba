package vn.talvix.sdk.auth.config;

import vn.talvix.sdk.auth.entities.enums.Environment;

/** What the app configured: its client secret and the deployment it talks to. */
public final class TalvixIdConfig {
  private final String appSecret;
  private final Environment environment;

  public TalvixIdConfig(String appSecret, Environment environment) {
    this.appSecret = appSecret;
    this.environment = environment;
  }

  public String getAppSecret() {
    return appSecret;
  }

  public Environment getEnvironment() {
    return environment;
  }
}
