#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalvora::runtime {

// Writes diagnostic lines to one file with one rotated generation. Owned by the diagnostic
// log's serial queue; exposed for tests, which drive it on their own thread.
class DiagLogWriter {
public:
    static constexpr std::uintmax_t rotationThreshold = 5'242'880;  // 5 MiB

    DiagLogWriter(std::filesystem::path logFile, std::string processName);
    ~DiagLogWriter();
    DiagLogWriter(const DiagLogWriter&) = delete;
    DiagLogWriter& operator=(const DiagLogWriter&) = delete;

    void write(std::chrono::system_clock::time_point when, std::string_view message);

    const std::filesystem::path& logFile() const { return logFile_; }
    std::filesystem::path rotatedFile() const;

    // "[" process "] [" time "] " message "\n"
    static std::string formatLine(std::string_view processName, std::chrono::system_clock::time_point when,
                                  std::string_view message);
    // 2025-03-01T14:05:09.123+08:00 in the machine's time zone; a zero offset prints as Z.
    static std::string formatTimestamp(std::chrono::system_clock::time_point when);

private:
    bool appendThroughCache(const std::string& line);
    void closeCached();
    void rotate();
    void startFresh(const std::string& line);

    std::filesystem::path logFile_;
    std::string processName_;
    int fd_ = -1;  // the cached handle; touched only by the owner of this writer
};

// The process-wide diagnostic log: `$XDG_STATE_HOME/kalvora/Kalvora-diag.log`. log() costs the
// caller a clock read and a queue post; the file work runs on the serial queue
// "kalvora.diaglog.io". It never blocks the caller and never reports failure.
class DiagLog {
public:
    static void log(std::string_view message);
    // The same, and the line on standard output as well, whole and flushed at once (one writer
    // at a time): for programs whose output a terminal or the journal keeps.
    static void logAndPrint(std::string_view line);
    // Waits until every line logged before the call has been written (tests, orderly exit).
    static void flush();
    static std::filesystem::path logFile();
};

}  // namespace kalvora::runtime
