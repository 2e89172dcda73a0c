#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kalvora::update {

// One named thread running jobs in order. Update work blocks for minutes (a download, tar), so
// it gets threads of its own instead of the shared I/O pool.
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

}  // namespace kalvora::update
