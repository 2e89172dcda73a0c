#pragma once

#include <string>

#include "runtime/DiagLog.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {

// Everything written to the diagnostic log so far (the file is shared by every test of a run).
inline std::string diagLog() {
    runtime::DiagLog::flush();
    return readFile(runtime::DiagLog::logFile());
}

// What the diagnostic log gains from the moment this object is made.
class DiagLogTail {
public:
    DiagLogTail() : start_(diagLog().size()) {}
    std::string text() const {
        const std::string all = diagLog();
        return all.size() >= start_ ? all.substr(start_) : all;
    }

private:
    std::size_t start_;
};

}  // namespace kalvora::testing
