/*
 * Keeps one process-wide copy of the command line behind a mutex, so it may be set and read from
 * any thread; readers get a copy, which hasFlag and valueAfter search by exact string match.
 */
#include "runtime/ProcessArguments.hpp"

#include <algorithm>
#include <mutex>

namespace kalvora::runtime {

namespace {
std::mutex argumentsMutex;
Arguments storedArguments;  // guarded by argumentsMutex
}  // namespace

void setProcessArguments(int argc, const char* const* argv) {
    Arguments args;
    // A null argv entry becomes an empty string, so positions still match argv indices.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    setProcessArguments(std::move(args));
}

void setProcessArguments(Arguments arguments) {
    std::lock_guard lock(argumentsMutex);
    storedArguments = std::move(arguments);
}

Arguments processArguments() {
    std::lock_guard lock(argumentsMutex);
    return storedArguments;
}

bool hasFlag(const Arguments& arguments, std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

std::optional<std::string> valueAfter(const Arguments& arguments, std::string_view flag) {
    auto it = std::find(arguments.begin(), arguments.end(), flag);
    // A flag given as the last argument has no value and yields nothing, like an absent flag:
    // {"prog", "--pin"} for "--pin" gives nothing.
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}

}  // namespace kalvora::runtime
