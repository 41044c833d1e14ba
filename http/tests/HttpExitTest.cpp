// exit() while another thread is inside a TLS transfer. Nothing of the library or of what it
// links may run at exit and free what that transfer still uses (OpenSSL's own clean-up at exit
// would): the process must end as if nothing were running.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/HttpClient.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using namespace std::chrono_literals;

// Runs in a child process of its own: the server streams an endless answer slowly over TLS, so
// that the client's thread (decrypting) and the server's (encrypting) are both inside OpenSSL
// when the main thread calls exit().
//
// A use of freed memory need not crash, so the child also asks OpenSSL at the very end of exit()
// whether it still stands: once cleaned up, it refuses to initialise again.
[[noreturn]] void exitDuringATransfer() {
  std::atexit([] {  // registered first, so it runs after every handler registered later
    if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(4);
  });
  // The library's first request sets up libcurl and, through it, OpenSSL, as an app's does.
  auto* client = new HttpClient(2, 1);
  client->get("https://127.0.0.1:1/");
  tt::ServerOptions options;
  options.tls = true;
  // Never destroyed: exit() destroys no local object, and these must outlive it anyway.
  auto* server = new tt::TestServer(options);
  tt::ScriptedResponse endless;
  endless.streamBody = [] {
    std::this_thread::sleep_for(1ms);
    return std::string(1024, 'x');
  };
  server->enqueue(endless);
  client->setCaBundlePem(server->caPem());
  std::thread([client, server] { client->get(server->url("/endless")); }).detach();
  if (!server->takeRequest(10s)) std::_Exit(3);
  std::this_thread::sleep_for(300ms);  // the body is flowing
  std::exit(0);
}

// The default ("fast") death test forks before any thread exists: every thread, server and
// client is the child's. (The "threadsafe" style would exec the binary again, which the
// emulator of the cross checks cannot.)
TEST(HttpExitTest, ExitWhileAnotherThreadIsInATlsTransferEndsCleanly) {
  EXPECT_EXIT(exitDuringATransfer(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace TalvixId
