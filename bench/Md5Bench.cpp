// MD5 throughput as the block check uses it (1 MiB blocks fed in 1024-byte pieces), ours
// against OpenSSL's in the same run. The two run in alternating rounds so that a busy machine
// slows both alike; the best round of each gives the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "integrity/md5.h"

namespace {

// 1024 divides the 1 MiB block exactly, so both hash loops feed 1024 whole pieces and never read
// past the end.
constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kPieceBytes = 1024;
constexpr int kRounds = 5;

// Built once on first call; a fixed xorshift seed makes every run hash the same bytes, and each
// byte is the low 8 bits of the state.
const std::vector<uint8_t>& Block() {
  static const std::vector<uint8_t> block = [] {
    std::vector<uint8_t> bytes(kBlockBytes);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<uint8_t>(state);
    }
    return bytes;
  }();
  return block;
}

// A fresh context per iteration times a whole block from start to finish, and DoNotOptimize keeps
// the digest from being dropped as unused.
void OursMd5(benchmark::State& state) {
  const auto& block = Block();
  fetchwell::TDigest digest;
  for (auto _ : state) {
    fetchwell::TDigestContext context;
    fetchwell::DigestStart(context);
    for (size_t at = 0; at < block.size(); at += kPieceBytes) {
      fetchwell::DigestUpdate(context, block.data() + at, kPieceBytes);
    }
    fetchwell::DigestFinish(context, digest);
    benchmark::DoNotOptimize(digest);
  }
  // This sets the bytes_per_second counter that RatioReporter reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void OpenSslMd5(benchmark::State& state) {
  const auto& block = Block();
  // The context is allocated once outside the timed loop and only reinitialized each iteration.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const EVP_MD* md5 = EVP_md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md5, nullptr);
    for (size_t at = 0; at < block.size(); at += kPieceBytes) {
      EVP_DigestUpdate(context, block.data() + at, kPieceBytes);
    }
    EVP_DigestFinal_ex(context, digest, &digestLength);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// Keeps the best throughput of each implementation while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // function_name looks like "openssl/round:3", so the text before '/' names the implementation.
  // operator[] starts a new entry at 0.0, so the first rate always wins. Runs that failed or have
  // no rate counter are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.error_occurred || rate == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      const std::string implementation = name.substr(0, name.find('/'));
      best_[implementation] = std::max(best_[implementation], rate->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double Best(const std::string& implementation) const {
    const auto found = best_.find(implementation);
    // This is 0 for an implementation that never reported, for example one left out by a filter,
    // and main then skips the ratio.
    return found == best_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each round registers ours then OpenSSL's, so the two alternate in run order, each measured for
  // at least 0.3 s.
  for (int round = 1; round <= kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("fetchwell" + suffix).c_str(), OursMd5)->MinTime(0.3);
    benchmark::RegisterBenchmark(("openssl" + suffix).c_str(), OpenSslMd5)->MinTime(0.3);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.Best("fetchwell");
  const double openssl = reporter.Best("openssl");
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("\nMD5, 1 MiB blocks in 1024-byte pieces (best of %d rounds):\n", kRounds);
  std::printf("  fetchwell %8.1f MiB/s\n  openssl   %8.1f MiB/s\n", ours / kMiB, openssl / kMiB);
  // For example, 570 MiB/s against 600 MiB/s gives 0.950, which just meets the goal.
  if (ours > 0 && openssl > 0) std::printf("  ratio     %8.3f (goal >= 0.95)\n", ours / openssl);
  return 0;
}
