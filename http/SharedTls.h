// What the handles of one client share: DNS answers and TLS sessions (a libcurl share), and the
// root certificates, parsed once per process into one OpenSSL store.
//
// Without this, every new connection parses every root again (a bundle is hundreds of
// certificates), PEM text given by the app is copied into every transfer and compared in every
// reuse check, and each of a pool's handles pays a full handshake to a host that another handle
// has already met. Connections themselves are never shared: each stays with its handle. A change
// of roots starts a new share, so that no session made under the old roots is resumed.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace TalvixId {

class RootStore;

class SharedTls {
 public:
  // One libcurl share with its locks. A handle that joined it holds it while the handle lives,
  // so that a share outlives every handle of its own, also after the client moved to a new one.
  class Share;

  SharedTls();
  ~SharedTls();
  SharedTls(const SharedTls&) = delete;
  SharedTls& operator=(const SharedTls&) = delete;

  // The app's own roots, replacing the platform's; "" goes back to the platform's. Call only
  // while no request runs (like every setting).
  void useFile(const std::string& path);
  void usePem(const std::string& pem);
  // A new share for the handles configured from now on: no TLS session made under the roots
  // before it is resumed. Run whenever what the client trusts may have changed.
  void renewShare();

  // For tests and measurements off Android: clients made from now on read the platform's roots
  // from `dirs` as on Android, into a store of their own that has read nothing yet; no
  // directories goes back to the platform's own. Call while no client is being made.
  static void usePlatformDirectories(std::vector<std::string> dirs);
  // Certificate files that store has read so far.
  static size_t platformFilesRead();

  // Run while configuring a transfer, after the handle's reset: joins the handle to the share
  // (`joined` then holds it) and, when the peer is verified, installs the roots for the
  // connection it may open.
  void apply(CURL* handle, bool verifyPeer, std::shared_ptr<Share>* joined) const;
  // Whether a handle that joined `joined` joined the current share: if not, its connections
  // were made under other roots.
  bool isCurrent(const std::shared_ptr<Share>& joined) const { return joined == share; }

 private:
  std::shared_ptr<Share> share;
  std::shared_ptr<RootStore> roots;  // null: libcurl's default store (desktop platforms)
};

}  // namespace TalvixId
