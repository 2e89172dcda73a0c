// Replays a fuzz target's seed corpus, then feeds it a deterministic stream of mutated and random
// inputs. Used where libFuzzer is not available (the gcc sanitizer build of `make test`).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Declared weak, so it resolves to null when the target defines no initializer; the check in main
// relies on this.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Seeds from the corpus folders named on the command line (as libFuzzer takes them).
std::vector<std::vector<std::uint8_t>> loadCorpus(const std::vector<std::string>& folders) {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& folder : folders) {
        std::error_code ec;
        // The error code makes a missing or unreadable folder add no seeds instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // A single empty seed keeps the corpus non-empty, so picking from it below always has an index
    // to take.
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

void run(const std::vector<std::uint8_t>& input) {
    // A copy of exactly the input's size, so ASan sees any read past the end.
    std::vector<std::uint8_t> exact(input);
    // An empty input is passed as a null pointer with size zero.
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Without options: ten thousand mutated runs from seed 1.
    long runs = 10000;
    unsigned seed = 1;
    std::vector<std::string> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind at position 0 tests for the prefix only; a value atol cannot read gives 0, so
        // "-runs=x" makes no mutated runs.
        if (arg.rfind("-runs=", 0) == 0) {
            runs = std::atol(arg.c_str() + 6);
        } else if (arg.rfind("-seed=", 0) == 0) {
            seed = static_cast<unsigned>(std::atol(arg.c_str() + 6));
        } else if (!arg.empty() && arg[0] != '-') {
            folders.push_back(arg);
        }
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    const auto corpus = loadCorpus(folders);
    for (const auto& input : corpus) run(input);

    // A fixed seed gives the same sequence of inputs on every run.
    std::mt19937 rng(seed);
    // Returns a value from 0 to n-1, and 0 when n is zero, since the distribution's upper bound
    // would otherwise wrap around.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (long r = 0; r < runs; ++r) {
        std::vector<std::uint8_t> input = corpus[pick(corpus.size())];
        // Each run applies one to eight edits to a copy of a seed.
        const std::size_t edits = 1 + pick(8);
        for (std::size_t e = 0; e < edits; ++e) {
            switch (pick(6)) {
                case 0:  // flip a byte
                    // XOR with 1 to 255 always changes the chosen byte.
                    if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
                    break;
                case 1:  // truncate
                    // Keeps a length from zero up to the full size.
                    input.resize(pick(input.size() + 1));
                    break;
                case 2:  // insert random bytes
                    for (std::size_t k = pick(16) + 1; k > 0; --k)
                        input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)),
                                     static_cast<std::uint8_t>(pick(256)));
                    break;
                case 3:  // set an interesting value
                    if (!input.empty()) {
                        // sizeof gives the count here because the entries are single bytes.
                        static const std::uint8_t values[] = {0, 1, 0x7F, 0x80, 0xFF, '"', '{', '}', ':', ','};
                        input[pick(input.size())] = values[pick(sizeof values)];
                    }
                    break;
                case 4:  // duplicate a slice
                    if (!input.empty()) {
                        const std::size_t from = pick(input.size());
                        // The slice is clipped so it never reaches past the end of the input.
                        const std::size_t len = std::min<std::size_t>(pick(32) + 1, input.size() - from);
                        std::vector<std::uint8_t> slice(input.begin() + static_cast<long>(from),
                                                        input.begin() + static_cast<long>(from + len));
                        input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)), slice.begin(),
                                     slice.end());
                    }
                    break;
                default:  // entirely random
                    // Replaces the input with up to 511 random bytes.
                    input.resize(pick(512));
                    for (auto& b : input) b = static_cast<std::uint8_t>(pick(256));
                    break;
            }
        }
        run(input);
    }
    return 0;
}
