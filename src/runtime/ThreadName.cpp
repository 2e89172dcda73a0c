/*
 * Names the calling thread, cutting the name to 15 bytes, since Linux rejects longer thread names.
 */
#include "runtime/ThreadName.hpp"

#include <pthread.h>

namespace kalvora::runtime {

void setCurrentThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kalvora::runtime
