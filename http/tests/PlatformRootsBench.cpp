// The first request's time on Android's roots against an app's CA file. The roots are the
// system's bundle and the loopback server's CA: split into hash-named files for the Android way
// ("android"), as one file ("bundle"), or the server's CA alone as a file ("ca", the least any
// store can cost). Run by hand, one process per sample (roots are kept per process); never by
// ctest. Prints one JSON line: the first request's time, and the mean time of later requests,
// each on a new client while the first one lives (a full handshake that verifies the chain).
//
//   platform_roots_bench android|bundle|ca [--bundle F] [--later N]
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "http/SharedTls.h"
#include "testing/OpenSslPtr.h"
#include "testing/TestServer.h"

namespace {

namespace tt = TalvixId::testing;
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One file per certificate of `pem`, named as Android names them.
void writeHashedDirectory(const std::string& dir, const std::string& pem) {
  tt::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::map<std::string, int> used;
  while (tt::X509Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx",
                  X509_NAME_hash_old(X509_get_subject_name(cert.get())));
    tt::Bio out(BIO_new_file((dir + "/" + hash + "." + std::to_string(used[hash]++)).c_str(), "w"));
    PEM_write_bio_X509(out.get(), cert.get());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s android|bundle|ca [--bundle F] [--later N]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::string bundlePath = "/etc/ssl/certs/ca-certificates.crt";
  int later = 50;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--bundle") bundlePath = argv[i + 1];
    if (key == "--later") later = std::atoi(argv[i + 1]);
  }

  tt::ServerOptions options;
  options.tls = true;
  tt::TestServer server(options);
  std::string scratch = std::filesystem::temp_directory_path().string() + "/roots-bench-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) return 2;
  const std::string roots = readFile(bundlePath) + server.caPem();
  const std::string bundle = scratch + "/bundle.pem";
  std::ofstream(bundle) << roots;
  const std::string dir = scratch + "/cacerts";
  std::filesystem::create_directory(dir);
  writeHashedDirectory(dir, roots);

  const std::string ca = scratch + "/ca.pem";
  std::ofstream(ca) << server.caPem();
  server.setHandler([](const tt::RecordedRequest&) { return tt::ScriptedResponse{}; });

  auto makeClient = [&] {
    auto client = std::make_unique<TalvixId::HttpClient>(4, 1);
    if (mode != "android") client->setCaBundleFile(mode == "ca" ? ca : bundle);
    return client;
  };
  if (mode == "android") TalvixId::SharedTls::usePlatformDirectories({dir});
  { TalvixId::HttpClient warm(1, 1); }  // libcurl's global set-up, outside the measurement

  const std::string url = server.url("/");
  Clock::time_point start = Clock::now();
  std::unique_ptr<TalvixId::HttpClient> firstClient = makeClient();
  int status = firstClient->get(url).statusCode;
  const double first = millisSince(start);
  start = Clock::now();
  for (int i = 0; i < later && status == 200; ++i) status = makeClient()->get(url).statusCode;
  const double laterMean = later > 0 ? millisSince(start) / later : 0;

  std::filesystem::remove_all(scratch);
  if (status != 200) {
    std::fprintf(stderr, "request failed: status %d\n", status);
    return 1;
  }
  std::printf("{\"mode\":\"%s\",\"first_ms\":%.3f,\"later_ms\":%.3f,\"files_read\":%zu}\n",
              mode.c_str(), first, laterMean, TalvixId::SharedTls::platformFilesRead());
  return 0;
}
