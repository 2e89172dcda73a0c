// The updater's parts as the benchmark times them (scripts/bench-update):
//   kalvora_update_bench verify FILE SIGNATURE PUBLIC_KEY RUNS   prints the median check in ms
//   kalvora_update_bench download URL OUT                         one download through HttpClient
// A download trusts the CA named by KALVORA_UPDATE_CA_FILE (the benchmark's own, for its server on
// 127.0.0.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/HttpClient.hpp"
#include "update/ReleaseSignature.hpp"

using namespace kalvora::update;

namespace {

// Reads the signature file whole as raw bytes and the key once, then times only verifyFile on each
// run. The first verdict that is not valid ends it with exit 1 and no figure. Otherwise it prints
// the median in milliseconds.
int verify(const char* file, const char* signatureFile, const char* keyFile, int runs) {
    std::ifstream in(signatureFile, std::ios::binary);
    const std::vector<unsigned char> signature((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
    const auto key = ReleaseSignature::readPublicKey(keyFile);
    if (!key) {
        std::fprintf(stderr, "kalvora_update_bench: %s is not an Ed25519 public key\n", keyFile);
        return 1;
    }
    std::vector<double> ms;
    // main clamps runs to at least 1, so ms is never empty when it is indexed below.
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto verdict = ReleaseSignature::verifyFile(file, signature, *key);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (verdict != ReleaseSignature::Verdict::valid) {
            std::fprintf(stderr, "kalvora_update_bench: the signature does not verify\n");
            return 1;
        }
    }
    // The median is the element at size/2 after sorting. With 5 runs that is index 2, the middle
    // one. With 4 runs it is also index 2, the upper of the two middle times.
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}

// Counts as success only when a response came back with HTTP status 200. On success it prints the
// byte count the response reports. A missing response is reported as HTTP 0, and any other status,
// such as 404, also exits 1.
int download(const char* url, const char* out) {
    HttpClient client;
    const auto result = client.download(url, out, nullptr);
    if (!result.response || result.response->status != 200) {
        std::fprintf(stderr, "kalvora_update_bench: download failed: %s (HTTP %ld)\n",
                     result.error.c_str(), result.response ? result.response->status : 0L);
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(result.response->bytes));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Argument counts must match exactly. A RUNS text that atoi cannot read gives 0, which is
    // clamped to one run.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "verify" && argc == 6)
        return verify(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
    if (command == "download" && argc == 4)
        return download(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: kalvora_update_bench verify FILE SIGNATURE PUBLIC_KEY RUNS\n"
                 "       kalvora_update_bench download URL OUT\n");
    // Exit 2 marks a usage error, apart from the 1 that either command returns on failure.
    return 2;
}
