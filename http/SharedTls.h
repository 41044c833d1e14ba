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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TalvixId {

class RootStore;

class SharedTls {
 public:
  // One libcurl share with its locks. A handle that joined it holds it while the handle lives,
  // so that a share outlives every handle of its own, also after the client moved to a new one.
  class Share;
  // What a handle's transfers trust: the share it joins and the roots its connections verify
  // against. Never changed once made; a change of roots makes a new one. A handle holds the one
  // it was configured with, so that the roots its running transfer's connections point at live
  // to the transfer's end, whichever thread changes the roots meanwhile.
  struct Trust;

  SharedTls();
  ~SharedTls();
  SharedTls(const SharedTls&) = delete;
  SharedTls& operator=(const SharedTls&) = delete;

  // The app's own roots, replacing the platform's; "" goes back to the platform's. Safe while
  // requests run: those already configured keep the roots they have, the next ones take these,
  // with a new share.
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

  // The trust for handles configured from now on.
  std::shared_ptr<const Trust> current() const;
  // Whether `held` is still the current trust (null never is). Takes no lock: every request
  // asks, and the answer changes only with the roots.
  bool isCurrent(const std::shared_ptr<const Trust>& held) const;

  // Run while configuring a transfer, after the handle's reset: joins the handle to the
  // trust's share and, when the peer is verified, installs its roots for the connections the
  // handle may open. The handle must hold `trust` until it is configured again.
  static void apply(CURL* handle, bool verifyPeer, const Trust& trust);

 private:
  // Makes a new share with `roots` (or, with `keepRoots`, the current roots) the current trust.
  void publish(std::shared_ptr<RootStore> roots, bool keepRoots);

  mutable std::mutex mutex;
  std::shared_ptr<const Trust> trust;  // guarded by mutex
  // The current trust's number, written under the mutex after it: a handle compares its own
  // trust's number with it and takes the lock only when they differ.
  std::atomic<uint64_t> generation{0};
};

}  // namespace TalvixId
