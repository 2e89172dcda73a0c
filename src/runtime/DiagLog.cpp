#include "runtime/DiagLog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/Paths.hpp"
#include "runtime/PeerText.hpp"
#include "runtime/SerialQueue.hpp"

namespace kalvora::runtime {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

DiagLogWriter::DiagLogWriter(fs::path logFile, std::string processName)
    : logFile_(std::move(logFile)), processName_(std::move(processName)) {}

DiagLogWriter::~DiagLogWriter() { closeCached(); }

fs::path DiagLogWriter::rotatedFile() const {
    fs::path rotated = logFile_;
    rotated += ".1";
    return rotated;
}

std::string DiagLogWriter::formatTimestamp(std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    std::array<char, 64> buffer{};
    std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buffer.data());
    std::snprintf(buffer.data(), buffer.size(), ".%03lld", static_cast<long long>(millis));
    out += buffer.data();
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(buffer.data(), buffer.size(), "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                      (magnitude % 3600) / 60);
        out += buffer.data();
    }
    return out;
}

std::string DiagLogWriter::formatLine(std::string_view processName, std::chrono::system_clock::time_point when,
                                      std::string_view message) {
    std::string line;
    line.reserve(processName.size() + message.size() + 40);
    line += '[';
    line += processName;
    line += "] [";
    line += formatTimestamp(when);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void DiagLogWriter::closeCached() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void DiagLogWriter::rotate() {
    closeCached();
    std::error_code ignored;
    fs::remove(rotatedFile(), ignored);
    fs::rename(logFile_, rotatedFile(), ignored);
}

void DiagLogWriter::startFresh(const std::string& line) {
    // O_APPEND keeps a line whole even if another process (a second console) shares the file.
    // Owner-only: the log holds peer names and addresses.
    fd_ = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) ::fchmod(fd_, 0600);
    if (fd_ >= 0 && !writeAll(fd_, line)) closeCached();
}

// Returns true when the line was dealt with (written, or the file rotated and restarted with it).
bool DiagLogWriter::appendThroughCache(const std::string& line) {
    struct stat st {};
    // A log file deleted (or moved away) while we hold it would swallow every later line;
    // reopening by path brings them back into a visible file.
    if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) return false;
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) return false;
    if (static_cast<std::uintmax_t>(size) >= rotationThreshold) {
        rotate();
        startFresh(line);
        return true;
    }
    return writeAll(fd_, line);
}

void DiagLogWriter::write(std::chrono::system_clock::time_point when, std::string_view message) {
    // Messages carry text chosen by other machines: a line break in one must not forge a line,
    // and one huge line must not rotate the history away.
    const std::string line =
        formatLine(processName_, when, PeerText::printable(message, PeerText::maxLineBytes));
    if (fd_ >= 0) {
        if (appendThroughCache(line)) return;
        closeCached();
    }
    std::error_code ec;
    // The state folder does not exist on a fresh Linux account.
    Paths::ensurePrivateDirectory(logFile_.parent_path());
    if (!fs::exists(logFile_, ec)) {
        startFresh(line);
        return;
    }
    fd_ = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    // Logs written by earlier versions were readable by everyone.
    ::fchmod(fd_, 0600);
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size >= 0 && static_cast<std::uintmax_t>(size) >= rotationThreshold) {
        rotate();
        startFresh(line);
        return;
    }
    writeAll(fd_, line);
}

namespace {

struct DiagLogService {
    DiagLogService()
        : queue("kalvora.diaglog.io"),
          writer(Paths::stateDir() / "Kalvora-diag.log", program_invocation_short_name) {}
    SerialQueue queue;
    DiagLogWriter writer;  // touched only on `queue`
};

// Never destroyed: work still running on the I/O pool while the process exits (a capture being
// stopped, a connection closing) may log, and its lines must be written, not crash the exit. The
// pool drains its queued work when it is torn down, after every other static object.
DiagLogService& service() {
    static DiagLogService* instance = new DiagLogService;
    return *instance;
}

}  // namespace

void DiagLog::logAndPrint(std::string_view line) {
    static std::mutex mutex;
    log(line);
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void DiagLog::log(std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    auto& s = service();
    s.queue.post([&s, now, text = std::string(message)] { s.writer.write(now, text); });
}

void DiagLog::flush() {
    service().queue.sync([] {});
}

fs::path DiagLog::logFile() { return service().writer.logFile(); }

}  // namespace kalvora::runtime
