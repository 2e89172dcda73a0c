/*
 * Keeps, under one mutex, which student the broadcast carries, if any, and the callback that asks
 * that student for a keyframe. showStudent and showTeacher switch between them, and the queries
 * read them from any thread.
 */
#include "app/BroadcastSource.hpp"

namespace kalvora::app {

void BroadcastSource::showStudent(const std::string& id, std::function<void()> askKeyframe) {
    std::lock_guard lock(mutex_);
    student_ = id;
    askKeyframe_ = std::move(askKeyframe);
}

void BroadcastSource::showTeacher() {
    std::lock_guard lock(mutex_);
    student_.reset();
    askKeyframe_ = nullptr;
}

std::optional<std::string> BroadcastSource::student() const {
    std::lock_guard lock(mutex_);
    return student_;
}

bool BroadcastSource::teacherFramesPass() const {
    std::lock_guard lock(mutex_);
    return !student_;
}

bool BroadcastSource::carries(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return student_ == id;
}

bool BroadcastSource::askStudentKeyframe() const {
    std::function<void()> ask;
    {
        std::lock_guard lock(mutex_);
        if (!student_)
            return false;
        // The callback is copied out and run after the lock is released, so a callback that calls
        // back into this object does not deadlock on the mutex.
        ask = askKeyframe_;
    }
    if (ask)
        ask();
    return true;
}

}  // namespace kalvora::app
