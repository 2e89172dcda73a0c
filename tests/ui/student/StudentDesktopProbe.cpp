// A stand-in for the student program around runStudentDesktop: says on stdout when the agent
// would start and stop, and with --fail-start plays an agent that cannot start.
#include <cstdio>
#include <cstring>

#include "ui/student/StudentDesktop.hpp"

int main(int argc, char** argv) {
    const bool failStart = argc > 1 && std::strcmp(argv[1], "--fail-start") == 0;
    kalvora::student::StudentDesktopHooks hooks;
    hooks.adminPasswordSet = [] { return false; };
    hooks.quitAllowed = [](const std::string&) { return false; };
    return kalvora::ui::runStudentDesktop(
        argc, argv,
        [failStart](kalvora::runtime::MainLoop& loop, kalvora::student::StudentScreen& screen) {
            if (failStart)
                return false;
            screen.setTeacherConnected(false, "");
            loop.post([] {
                std::puts("started");
                std::fflush(stdout);
            });
            return true;
        },
        [] {
            std::puts("stopped");
            std::fflush(stdout);
        },
        hooks);
}
