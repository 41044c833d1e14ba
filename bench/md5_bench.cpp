// MD5 throughput of Crypto::md5Data beside OpenSSL's MD5 over the same 1 MiB, in one run, so the
// two figures come from the same machine state and can be compared directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/Crypto.h"

namespace {

const std::vector<unsigned char>& oneMebibyte() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(1 << 20);
    std::mt19937 random(1);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  }();
  return data;
}

void BM_CryptoMd5Data(benchmark::State& state) {
  const std::vector<unsigned char>& data = oneMebibyte();
  for (auto _ : state) {
    std::string hex = TalvixId::Crypto::md5Data(data.data(), uint32_t(data.size()));
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_CryptoMd5Data);

void BM_OpenSslMd5(benchmark::State& state) {
  const std::vector<unsigned char>& data = oneMebibyte();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_OpenSslMd5);

}  // namespace

BENCHMARK_MAIN();
