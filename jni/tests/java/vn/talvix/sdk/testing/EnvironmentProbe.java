package vn.talvix.sdk.testing;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import vn.talvix.sdk.auth.TalvixIdAuthentication;
import vn.talvix.sdk.auth.config.TalvixIdConfig;
import vn.talvix.sdk.auth.entities.enums.Environment;

// Loads the library, configures staging, signs in once and prints which local host the library
// connected to. The environment is read from the host only when login runs and the answer does
// not name the host, so a listener on each host's port tells. TALVIXID_LOCAL_PORT is the port
// (run it under talvixid_with_local_port); the hosts are the local flavour's defaults.
public final class EnvironmentProbe {
  private EnvironmentProbe() {}

  private static final String[] HOSTS = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

  public static void main(String[] args) throws IOException {
    final int port = Integer.parseInt(System.getenv("TALVIXID_LOCAL_PORT"));
    final Queue<String> reached = new ConcurrentLinkedQueue<>();
    for (final String host : HOSTS) {
      final ServerSocket server = new ServerSocket();
      server.setReuseAddress(true);
      server.bind(new InetSocketAddress(host, port));
      Thread acceptor = new Thread(new Runnable() {
        @Override
        public void run() {
          try {
            for (;;) {
              Socket connection = server.accept();
              reached.add(host);  // before the close that ends the library's request
              connection.close();
            }
          } catch (IOException e) {
            // the listener is gone with the process
          }
        }
      });
      acceptor.setDaemon(true);
      acceptor.start();
    }
    System.load(args[0]);
    System.out.println("library loaded");
    TalvixIdConfig.environment = Environment.STAGING;
    TalvixIdAuthentication.login("", "", "user", "password", "", "127.0.0.1", false);
    System.out.println("connected to " + reached);
  }
}
