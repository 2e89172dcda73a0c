// The lab's configuration file and classroom key: what each line sets, what a wrong line is
// reported as, and that no mistake leaves the machine trusting more than the file says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/TeacherIdentity.hpp"
#include "student/StudentConfig.hpp"
#include "support/TempDir.hpp"

namespace kalvora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using protocol::PeerNodeRole;
using student::ConfigProblem;
using student::StudentConfig;
using student::TeacherTrust;

// Every problem the parser reports is expected to name this path; the tests pass it along with the
// text and never read it from disk.
const fs::path conf = "/etc/kalvora/student.conf";

// Six teacher public keys from freshly generated identities: raw holds the bytes the parser should
// yield, text(i) the base64 form a config file would hold.
struct TeacherKeys {
    TeacherKeys() {
        for (int i = 0; i < 6; ++i)
            raw.push_back(protocol::TeacherIdentity::generate().value().publicKey());
    }
    std::string text(int i) const { return protocol::TeacherKey::base64(raw[i]); }
    std::vector<runtime::Bytes> raw;
};

// Built on first use and kept for the whole test binary, so every case and test sees the same six
// keys and identity generation runs only once.
const TeacherKeys& keys() {
    static const TeacherKeys made;
    return made;
}

// The name the parser is expected to fall back to; the buffer is zeroed and gethostname gets one
// byte less than its size, so the result stays NUL-terminated even if the name is cut.
std::string hostName() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

// A problem is expected on `line` with `words` somewhere in its text.
struct Expected {
    int line;
    std::string words;
};

// Checks problems in order: same count, each naming conf, on the expected line (0 for the file as
// a whole) and holding the expected words as a substring rather than the whole text.
void expectProblems(const StudentConfig& config, const std::vector<Expected>& expected) {
    // On a count mismatch the lambda lists every problem as the failure message, and ASSERT
    // returns from this helper before it indexes past either vector.
    ASSERT_EQ(config.problems.size(), expected.size()) << [&] {
        std::string all;
        for (const auto& p : config.problems)
            all += p.describe() + "\n";
        return all;
    }();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(config.problems[i].file, conf);
        EXPECT_EQ(config.problems[i].line, expected[i].line) << config.problems[i].text;
        EXPECT_NE(config.problems[i].text.find(expected[i].words), std::string::npos)
            << config.problems[i].text << " lacks: " << expected[i].words;
    }
}

// Table-driven: each case parses its text under the path conf, runs its own checks on the values,
// then compares the problems in order.
TEST(StudentConfig, FileTextsGiveTheirValuesAndProblems) {
    const auto k = [](int i) { return keys().text(i); };
    // Five keys on one line, used below to push a teachers line past the length the parser
    // accepts.
    const std::string fiveKeys = k(0) + " " + k(1) + " " + k(2) + " " + k(3) + " " + k(4);
    struct Case {
        std::string title;
        std::string text;
        std::function<void(const StudentConfig&)> check;
        std::vector<Expected> problems;
    };
    const Case cases[] = {
        {"every key, with comments, blank lines and CRLF endings",
         "# Lab 2\r\n"
         "; written by IT\r\n"
         "\r\n"
         "name = Lab 2 - desk 14   ; shown to the teacher\r\n"
         "role = Relay\r\n"
         "port = 5000\r\n"
         "tls = off\r\n"
         "teachers = " +
             k(0) + ", " + k(1) +
             "\r\n"
             "wipe_folders = /home/shared/exam : /srv/scratch/../tmp\r\n"
             "auto_unlock_minutes = 0\r\n"
             "monitoring = off\r\n",
         [&](const StudentConfig& c) {
             // The trailing "; ..." is a comment and the spaces around the value are trimmed; CRLF
             // endings leave no stray carriage return in any value.
             EXPECT_EQ(c.name, "Lab 2 - desk 14");
             EXPECT_EQ(c.role, PeerNodeRole::relay);
             EXPECT_EQ(c.port, 5000);
             EXPECT_FALSE(c.tls);
             EXPECT_EQ(c.teacherTrust, TeacherTrust::keys);
             EXPECT_EQ(c.teacherKeys, (std::vector{keys().raw[0], keys().raw[1]}));
             // Folders keep file order and are lexically normalized: "/srv/scratch/../tmp"
             // collapses to "/srv/tmp".
             EXPECT_EQ(c.wipeFolders, (std::vector<fs::path>{"/home/shared/exam", "/srv/tmp"}));
             EXPECT_EQ(c.autoUnlockMinutes, 0);
             EXPECT_FALSE(c.monitoring);
         },
         {}},
        {"only teachers: everything else has its default",
         "teachers = tofu\n",
         [](const StudentConfig& c) {
             // With teachers = tofu the trust is first use with no keys; these are the defaults
             // that the bad values in later cases fall back to.
             EXPECT_EQ(c.name, hostName());
             EXPECT_EQ(c.role, PeerNodeRole::student);
             EXPECT_EQ(c.port, 4477);
             EXPECT_TRUE(c.tls);
             EXPECT_EQ(c.teacherTrust, TeacherTrust::firstUse);
             EXPECT_TRUE(c.teacherKeys.empty());
             EXPECT_EQ(c.wipeFolders, std::nullopt);
             EXPECT_EQ(c.autoUnlockMinutes, 30);
             EXPECT_TRUE(c.monitoring);
         },
         {}},
        {"each bad value is reported on its line and leaves its default",
         "teachers = tofu\n"
         "name =\n"
         "role = teacher\n"
         "port = 65536\n"
         "tls = maybe\n"
         "auto_unlock_minutes = 10081\n"
         "wipe_folders = Documents\n"
         "monitoring = sometimes\n",
         [](const StudentConfig& c) {
             // Each bad value below leaves its field at the default from the previous case and
             // gives one problem on its own line.
             EXPECT_EQ(c.name, hostName());
             EXPECT_EQ(c.role, PeerNodeRole::student);
             EXPECT_EQ(c.port, 4477);
             EXPECT_TRUE(c.tls);  // a typo never turns encryption off
             EXPECT_EQ(c.autoUnlockMinutes, 30);
             // Refused folders are not replaced by the students' Documents and Downloads.
             EXPECT_EQ(c.wipeFolders, std::vector<fs::path>{});
             EXPECT_TRUE(c.monitoring);
         },
         {{2, "name is empty"},
          {3, "role must be student or relay, not \"teacher\""},
          {4, "port must be a number from 0 to 65535, not \"65536\""},
          {5, "TLS stays on"},
          {6, "auto_unlock_minutes must be 0 (never) to 10080"},
          {7, "not an absolute path: Documents"},
          {8, "monitoring must be on or off"}}},
        {"a name with a control character is not shown",
         "teachers = tofu\nname = desk\x1b[2J\n",
         [](const StudentConfig& c) { EXPECT_EQ(c.name, hostName()); },
         {{2, "printable"}}},
        {"unknown keys, repeated keys and keys inside a section are ignored",
         "teachers = tofu\n"
         "colour = blue\n"
         "tls = no\n"
         "tls = yes\n"
         "[extra]\n"
         "port = 1\n",
         [](const StudentConfig& c) {
             EXPECT_FALSE(c.tls);  // the first line wins
             // port = 1 sits under [extra], so it is ignored and the default stays.
             EXPECT_EQ(c.port, 4477);
         },
         {{2, "unknown key \"colour\""},
          {4, "tls is already set on line 3"},
          {6, "\"port\" is in section [extra]"}}},
        {"every line that cannot be parsed is reported, not only the first",
         "teachers = tofu\n"
         "just some words\n"
         "role = relay\n"
         "[broken\n"
         "port = 6000\n"
         "tls = off\0 and more\n"s,
         [](const StudentConfig& c) {
             // Lines that cannot be split (2 and 4) or that hold a NUL (6) are skipped whole,
             // while the valid lines between them still apply.
             EXPECT_EQ(c.role, PeerNodeRole::relay);
             EXPECT_EQ(c.port, 6000);
             EXPECT_TRUE(c.tls);  // not half a line
         },
         {{2, "not a line of the form key = value"},
          {4, "not a line of the form key = value"},
          {6, "NUL"}}},
        {"several teachers over indented lines; a bad key is not trusted",
         "teachers = " + k(0) +
             "\n"
             "    " +
             k(1) +
             ",not-a-key\n"
             "    # a comment between\n"
             "    " +
             k(2) + " " + k(0) + "\n",
         [](const StudentConfig& c) {
             // The teachers value goes on over indented lines, the comment line between them is
             // skipped, commas and spaces both separate keys, and the repeated k(0) is kept once,
             // in first-seen order.
             EXPECT_EQ(c.teacherTrust, TeacherTrust::keys);
             EXPECT_EQ(c.teacherKeys, (std::vector{keys().raw[0], keys().raw[1], keys().raw[2]}));
         },
         {{2, "\"not-a-key\" is not a teacher's public key"}}},
        {"teachers with no valid key trust no one, and never fall back to first use",
         "teachers = abc, " + k(0).substr(0, 40) + "\n",
         [](const StudentConfig& c) {
             EXPECT_EQ(c.teacherTrust, TeacherTrust::unset);
             EXPECT_TRUE(c.teacherKeys.empty());
         },
         {{1, "\"abc\" is not a teacher's public key"},
          {1, "is not a teacher's public key"},
          {1, "no valid key, so no teacher is obeyed"}}},
        {"tofu beside keys: only the keys",
         "teachers = tofu " + k(3) + "\n",
         [](const StudentConfig& c) {
             // tofu next to a key is reported and dropped, so only the listed key is trusted.
             EXPECT_EQ(c.teacherTrust, TeacherTrust::keys);
             EXPECT_EQ(c.teacherKeys, std::vector<runtime::Bytes>{keys().raw[3]});
         },
         {{1, "tofu must stand alone"}}},
        {"no teachers line trusts no one",
         "role = relay\n",
         [](const StudentConfig& c) { EXPECT_EQ(c.teacherTrust, TeacherTrust::unset); },
         {{0, "no teachers line"}}},
        // inih would cut this line into pieces and read each as a line of its own.
        {"an over-long line is refused whole, with the indented lines that go on with it",
         "role = relay\n"
         "teachers = " +
             fiveKeys +
             "\n"
             "    " +
             k(5) + "\n",
         [](const StudentConfig& c) {
             EXPECT_EQ(c.role, PeerNodeRole::relay);
             EXPECT_EQ(c.teacherTrust, TeacherTrust::unset);
         },
         {{0, "no teachers line"},
          {2, "longer than 198 characters"},
          {3, "the line above, which could not be read"}}},
        {"an indented line after a one-value key is not part of its value",
         "teachers = tofu\n"
         "name = desk 3\n"
         "  port = 6000\n",
         [](const StudentConfig& c) {
             // The indented line after name is reported, neither appended to the name nor read as
             // a port line of its own.
             EXPECT_EQ(c.name, "desk 3");
             EXPECT_EQ(c.port, 4477);
         },
         {{3, "goes on with name, which takes one value"}}},
        {"wipe folders: the valid ones stay, an empty list wipes nothing",
         "teachers = tofu\n"
         "wipe_folders = relative/path:/home/shared/exam:\n"
         "wipe_folders =\n",
         [](const StudentConfig& c) {
             // The relative entry is reported and dropped, the empty entry after the last colon is
             // dropped silently, and the second wipe_folders is ignored as a repeat.
             EXPECT_EQ(c.wipeFolders, std::vector<fs::path>{"/home/shared/exam"});
         },
         {{2, "not an absolute path: relative/path"}, {3, "already set on line 2"}}},
        {"an empty wipe_folders wipes nothing",
         "teachers = tofu\nwipe_folders = ::\n",
         [](const StudentConfig& c) { EXPECT_EQ(c.wipeFolders, std::vector<fs::path>{}); },
         {{2, "names no folder, so none is wiped"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case parses from text alone; no file is read.
        const StudentConfig config = student::parseStudentConfig(c.text, conf);
        c.check(config);
        expectProblems(config, c.problems);
    }
}

TEST(StudentConfig, ProblemsNameTheFileAndLine) {
    // describe() gives "path:line: text", the usual form for a position in a file.
    EXPECT_EQ((ConfigProblem{conf, 7, "role must be student or relay"}).describe(),
              "/etc/kalvora/student.conf:7: role must be student or relay");
    EXPECT_EQ((ConfigProblem{conf, 0, "cannot be read"}).describe(),
              "/etc/kalvora/student.conf: cannot be read");
}

TEST(StudentConfig, AFileOnDiskIsReadAndOneThatCannotBeGivesTheDefaults) {
    TempDir temp;
    // A valid file with one key; port overrides the default 4477.
    writeFile(temp / "student.conf", "teachers = " + keys().text(0) + "\nport = 4500\n");
    const auto read = student::readStudentConfig(temp / "student.conf");
    EXPECT_TRUE(read.problems.empty());
    EXPECT_EQ(read.port, 4500);
    EXPECT_EQ(read.teacherKeys, std::vector<runtime::Bytes>{keys().raw[0]});

    // One byte over the size limit and made only of comment characters, so nothing but its size
    // can make it fail.
    writeFile(temp / "huge.conf", std::string(student::maxConfigFileBytes + 1, '#'));
    // Each unreadable file must give exactly one file-level problem naming the reason, for the
    // missing file the system's error text.
    const struct {
        fs::path file;
        std::string words;
    } unreadable[] = {
        {temp / "missing.conf", "No such file or directory"},
        {temp.path(), "not a regular file"},
        {temp / "huge.conf", "too large"},
    };
    for (const auto& [file, words] : unreadable) {
        SCOPED_TRACE(file);
        const auto config = student::readStudentConfig(file);
        ASSERT_EQ(config.problems.size(), 1u);
        EXPECT_EQ(config.problems[0].line, 0);
        EXPECT_NE(config.problems[0].text.find(words), std::string::npos)
            << config.problems[0].text;
        // After a read failure no teacher is trusted and the other settings keep their defaults,
        // with TLS on.
        EXPECT_EQ(config.teacherTrust, TeacherTrust::unset);
        EXPECT_TRUE(config.tls);
        EXPECT_EQ(config.port, 4477);
        EXPECT_EQ(config.name, hostName());
    }
}

// The template the Debian package installs as /etc/kalvora/student.conf shows every key commented
// out. As shipped it must change nothing; an administrator who uncomments a line must get a value
// the service accepts, and the default it shows must be the one the service uses.
TEST(StudentConfig, PackagedTemplateShowsEveryKeyWithAValueTheServiceAccepts) {
    std::ifstream file(KALVORA_STUDENT_CONF_TEMPLATE);
    // Failing to open the template fails the test rather than skipping it.
    ASSERT_TRUE(file) << KALVORA_STUDENT_CONF_TEMPLATE;
    std::stringstream text;
    text << file.rdbuf();

    // Empty text yields the defaults, the reference that the shipped file and the uncommented
    // examples are compared against.
    const StudentConfig defaults = student::parseStudentConfig("", conf);
    const StudentConfig shipped = student::parseStudentConfig(text.str(), conf);
    // With every line commented out, the only problem is the missing teachers line.
    expectProblems(shipped, {{0, "no teachers line"}});
    const auto sameSettings = [](const StudentConfig& a, const StudentConfig& b) {
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.role, b.role);
        EXPECT_EQ(a.port, b.port);
        EXPECT_EQ(a.tls, b.tls);
        EXPECT_EQ(a.teacherTrust, b.teacherTrust);
        EXPECT_EQ(a.wipeFolders, b.wipeFolders);
        EXPECT_EQ(a.autoUnlockMinutes, b.autoUnlockMinutes);
        EXPECT_EQ(a.monitoring, b.monitoring);
    };
    sameSettings(shipped, defaults);

    // Each example: a "#key = value" line and the "#    more" lines after it, indented further
    // than a comment's text, that go on with it; "<...>" stands for a teacher's key.
    std::vector<std::pair<std::string, std::string>> examples;
    // keyLine needs the key right after # with no space, which tells an example from a prose
    // comment; goesOn needs two or more blanks after #, more than a comment's text.
    const std::regex keyLine("#([a-z_]+) = .*"), goesOn("#([ \t]{2,}[^ \t].*)");
    std::smatch match;
    bool open = false;
    int placeholders = 0;
    for (std::string line; std::getline(text, line);) {
        // Each "<...>" placeholder becomes a real key, cycling through the six keys by a counter
        // kept across the whole file, so neighbouring placeholders get different keys.
        for (std::size_t at; (at = line.find('<')) != std::string::npos;)
            line.replace(at, line.find('>', at) + 1 - at, keys().text(placeholders++ % 6));
        if (std::regex_match(line, match, keyLine)) {
            // Drops the leading # so the example parses as a live line.
            examples.emplace_back(match[1], line.substr(1) + "\n");
            open = true;
        } else if (open && std::regex_match(line, match, goesOn)) {
            // Keeps the leading blanks so the parser sees an indented continuation of the key
            // above.
            examples.back().second += match[1].str() + "\n";
        } else {
            // Any other line, blank or prose comment, ends the current example.
            open = false;
        }
    }

    std::set<std::string> shown;
    for (const auto& [key, example] : examples) {
        SCOPED_TRACE(example);
        shown.insert(key);
        // Each example is parsed alone, as if it were the whole file.
        const StudentConfig config = student::parseStudentConfig(example, conf);
        if (key == "teachers") {
            // A teachers example must stand on its own, with no problem, and set some trust.
            expectProblems(config, {});
            EXPECT_NE(config.teacherTrust, TeacherTrust::unset);
        } else {
            // Any other example may fail only on the absent teachers line.
            expectProblems(config, {{0, "no teachers line"}});
        }
        // The template gives these with their defaults; the others with an example.
        if (key == "role" || key == "port" || key == "tls" || key == "auto_unlock_minutes" ||
            key == "monitoring")
            sameSettings(config, defaults);
    }
    // Every key the parser knows must appear as an example at least once, and no other key may.
    EXPECT_EQ(shown, (std::set<std::string>{"name", "role", "port", "tls", "teachers",
                                            "wipe_folders", "auto_unlock_minutes", "monitoring"}));
}

TEST(ClassroomKeyFile, AKeyOthersCanReadIsUsedButReported) {
    TempDir temp;
    const fs::path file = temp / "classroom.key";
    // Surrounding spaces are trimmed and only the first line is read as the key.
    writeFile(file, "  K7QM-3XRD-9PWA-TT4E \nignored\n");
    const uid_t me = ::getuid();

    ::chmod(file.c_str(), 0600);
    // Owned by the expected uid with mode 0600, the key is read with no problem.
    auto read = student::readClassroomKeyFile(file, me);
    EXPECT_EQ(read.key, "K7QM-3XRD-9PWA-TT4E");
    EXPECT_TRUE(read.problems.empty());

    struct Case {
        mode_t mode;
        uid_t expectedOwner;
        std::vector<std::string> words;
    };
    // A too-open mode or a different owner each give exactly one problem naming what was found and
    // the chmod or chown to run, and the key is still returned.
    const Case cases[] = {
        {0644, me, {"mode 0644", "chmod 600", "chown root:root"}},
        {0600, me + 1, {"owned by uid " + std::to_string(me), "chown root:root"}},
    };
    for (const auto& c : cases) {
        ::chmod(file.c_str(), c.mode);
        read = student::readClassroomKeyFile(file, c.expectedOwner);
        EXPECT_EQ(read.key, "K7QM-3XRD-9PWA-TT4E");
        ASSERT_EQ(read.problems.size(), 1u);
        EXPECT_EQ(read.problems[0].file, file);
        for (const auto& words : c.words)
            EXPECT_NE(read.problems[0].text.find(words), std::string::npos)
                << read.problems[0].text;
    }
}

TEST(ClassroomKeyFile, AnEmptyOrMissingFileGivesNoKey) {
    TempDir temp;
    // A file of only whitespace is treated like a missing one: no key and one problem.
    writeFile(temp / "empty.key", " \n");
    ::chmod((temp / "empty.key").c_str(), 0600);
    for (const auto& file : {temp / "empty.key", temp / "missing.key"}) {
        SCOPED_TRACE(file);
        const auto read = student::readClassroomKeyFile(file, ::getuid());
        EXPECT_EQ(read.key, std::nullopt);
        EXPECT_EQ(read.problems.size(), 1u);
    }
}

}  // namespace
}  // namespace kalvora::testing
