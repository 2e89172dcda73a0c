#pragma once

// What the window benchmarks read about their own process, and how they let the Qt loop run.
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kalvora::bench {

inline double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// User and system CPU seconds of the whole process (every thread) so far.
inline double cpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the event loop for `seconds` of real time.
inline void runFor(double seconds) {
    QEventLoop wait;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &wait, &QEventLoop::quit);
    wait.exec();
}

}  // namespace kalvora::bench
