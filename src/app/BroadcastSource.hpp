#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kalvora::app {

// Which screen the broadcast carries: the teacher's own (the broadcaster's frames) or one
// student's full view (the decode wall's), through the same router, transports, parity, relays
// and keyframe cache. The choice is made on the main loop; frames ask on their own threads.
class BroadcastSource {
  public:
    // From now on the student's frames go out and the teacher's are held back; `askKeyframe`
    // (any thread) asks the student for a keyframe.
    void showStudent(const std::string& id, std::function<void()> askKeyframe);
    void showTeacher();

    std::optional<std::string> student() const;
    // Whether the teacher's own frames go out now.
    bool teacherFramesPass() const;
    // Whether this student's frames go out now.
    bool carries(const std::string& id) const;
    // A receiver needs a keyframe: asked of the student when one is shown (true); false when the
    // teacher's broadcaster is to be asked.
    bool askStudentKeyframe() const;

  private:
    mutable std::mutex mutex_;  // guards both
    std::optional<std::string> student_;
    std::function<void()> askKeyframe_;
};

}  // namespace kalvora::app
