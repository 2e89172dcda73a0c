/*
 * Opens the file named by KALVORA_STAGE_TRACE once, on the first use of trace(), and keeps it for
 * the whole process. note writes each line under a mutex and flushes it, so lines from several
 * threads do not interleave and reach the file even if the process ends abruptly.
 */
#include "runtime/StageTrace.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/Clocks.hpp"

namespace kalvora::runtime::StageTrace {

namespace {

struct Trace {
    std::mutex mutex;
    std::FILE* file = nullptr;
    Trace() {
        if (const char* path = std::getenv("KALVORA_STAGE_TRACE"); path != nullptr && *path != 0)
            file = std::fopen(path, "ae");
    }
    ~Trace() {
        if (file != nullptr)
            std::fclose(file);
    }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
};

Trace& trace() {
    static Trace instance;
    return instance;
}

}  // namespace

bool enabled() {
    return trace().file != nullptr;
}

void note(std::string_view line) {
    Trace& t = trace();
    // The check is made without the lock: file is set only in the constructor, so when tracing is
    // off a note returns at once.
    if (t.file == nullptr)
        return;
    std::lock_guard lock(t.mutex);
    std::fwrite(line.data(), 1, line.size(), t.file);
    std::fputc('\n', t.file);
    std::fflush(t.file);
}

std::uint64_t nowUs() {
    return Clocks::mediaNanoseconds() / 1000;
}

}  // namespace kalvora::runtime::StageTrace
