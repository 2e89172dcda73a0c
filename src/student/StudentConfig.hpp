#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/PeerTransport.hpp"
#include "protocol/NodeRoles.hpp"
#include "runtime/Bytes.hpp"
#include "student/StudentSettings.hpp"

namespace kalvora::student {

// The student service's configuration for a whole lab: one commented key = value file that IT
// staff copy to every machine of the lab, beside the classroom key. Unlike the per-user settings
// it is read once by the system service, and everything wrong in it is reported line by line so
// that the journal says what to fix; the service runs on with what is valid.
//
//     # /etc/kalvora/student.conf
//     name = Lab 2 - desk 14          ; shown to the teacher; default: the host name
//     role = student                  ; student (default) or relay
//     port = 4477                     ; 0..65535; default 4477
//     tls = yes                       ; yes/no, true/false, on/off, 1/0; default yes
//     teachers = <key> <key>          ; teachers' public keys, or the single word tofu
//         <key>                       ; an indented line goes on with a long list
//     wipe_folders = /home/shared/exam:/srv/scratch   ; default: each user's Documents, Downloads
//     auto_unlock_minutes = 30        ; 0 (never) to a week; default 30
//     monitoring = on                 ; whether the teacher may see this screen; default on
//
// Comments take a whole line starting with "#" or ";", or follow a value after " ;". Keys are
// lower case and stand before any [section] line; a key given twice keeps its first value.
inline constexpr std::string_view defaultConfigFile = "/etc/kalvora/student.conf";
inline constexpr std::string_view defaultClassroomKeyFile = "/etc/kalvora/classroom.key";
// A lab's file is a few hundred bytes; anything this large is not one.
inline constexpr std::size_t maxConfigFileBytes = 64 * 1024;

struct ConfigProblem {
    std::filesystem::path file;
    int line = 0;  // 0: the file as a whole
    std::string text;

    // "/etc/kalvora/student.conf:7: role must be student or relay, not \"teacher\"; ..."
    std::string describe() const;
    bool operator==(const ConfigProblem&) const = default;
};

// Whom the machine obeys.
enum class TeacherTrust {
    // No teacher: the service must refuse every teacher command. This is what a missing file, a
    // missing `teachers` line or one with no usable key gives; it never means "accept unsigned".
    unset,
    firstUse,  // "tofu": the first teacher whose signature verifies is kept
    keys,      // only the teachers in teacherKeys
};

struct StudentConfig {
    std::string name;  // the host name unless set
    protocol::PeerNodeRole role = protocol::PeerNodeRole::student;
    std::uint16_t port = net::PeerTransport::defaultPort;
    bool tls = true;
    TeacherTrust teacherTrust = TeacherTrust::unset;
    std::vector<runtime::Bytes> teacherKeys;  // 32 raw bytes each, when teacherTrust is keys
    // Nothing: not set, so the service wipes the session user's Documents and Downloads. A list
    // (possibly empty, when every folder given was refused): exactly these folders.
    std::optional<std::vector<std::filesystem::path>> wipeFolders;
    int autoUnlockMinutes = StudentSettings::defaultAutoUnlockMinutes;  // 0 = never
    bool monitoring = true;
    std::vector<ConfigProblem> problems;
};

// Reads the lab's file. A file that is missing or cannot be read gives the defaults and one
// problem; every bad line gives one problem and leaves its setting at its default.
StudentConfig readStudentConfig(const std::filesystem::path& file);
// The same for text already read; `file` names it in the problems.
StudentConfig parseStudentConfig(std::string_view text, const std::filesystem::path& file);

struct ClassroomKeyFile {
    std::optional<std::string> key;  // the first line, trimmed
    std::vector<ConfigProblem> problems;
};

// Reads the classroom key as --classroom-pin-file reads a PIN file, and holds the file to the
// rule for a machine-wide secret: owned by `expectedOwner` (root) and readable by no one else.
// A file that breaks that rule is reported but its key is still returned: without it the machine
// would take untagged commands from anyone on the network, worse than a key others could read.
ClassroomKeyFile readClassroomKeyFile(const std::filesystem::path& file, uid_t expectedOwner = 0);

}  // namespace kalvora::student
