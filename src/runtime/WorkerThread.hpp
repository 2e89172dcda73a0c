#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kalvora::runtime {

// One named thread running jobs in order, for work that blocks for seconds or minutes (an
// update's download and tar, a student's wipe or logind call) and so gets a thread of its own
// instead of one of the shared I/O pool's.
class WorkerThread {
  public:
    explicit WorkerThread(std::string name);
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void post(std::function<void()> job);
    // Waits for the running job to end; jobs not yet started are dropped. Idempotent.
    void stop();

  private:
    void run();

    std::string name_;
    std::mutex mutex_;  // guards jobs_ and stopping_
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvora::runtime
