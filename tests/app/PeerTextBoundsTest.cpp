// Names and reports from the machines of the class reach the roster, the activity log and the
// headless output bounded and on one line each.

#include <string>

#include "ControllerFixture.hpp"
#include "runtime/PeerText.hpp"

using namespace kalvora;
using namespace kalvora::testing;
using protocol::CommandMessage;
using protocol::CommandType;
namespace PeerText = runtime::PeerText;

class PeerTextBounds : public ControllerTest {};

TEST_F(PeerTextBounds, HugeOrMultiLineNamesAndReportsAreCappedAndKeptOnOneLine) {
    auto link = discover("PC-A");
    const std::string forged = "PC-A\n[kalvora-teacher] 教室已全部解鎖\x1b[2J";
    link->reply(CommandMessage::helloAck(protocol::PeerNodeRole::student, "node-a", forged));
    loop.runPending();
    const auto& roster = controller->peers();
    ASSERT_EQ(roster.size(), 1u);
    EXPECT_EQ(roster[0].name.find('\n'), std::string::npos);
    EXPECT_EQ(roster[0].name.find('\x1b'), std::string::npos);
    EXPECT_EQ(roster[0].name.rfind("PC-A", 0), 0u);

    // Twenty 8 MiB reports and an 8 MiB name: each kept line stays small.
    const std::string huge(8 << 20, 'w');
    for (int i = 0; i < 20; ++i)
        link->reply(
            CommandMessage(CommandType::wipeResult, "node-a", huge, huge + "\nforged line"));
    link->reply(CommandMessage(CommandType::multicastProbeReport, "node-a", "PC-A", huge));
    link->reply(CommandMessage(CommandType::multicastProbeReport, "node-a", "PC-A",
                               std::string("{\"rate\":1}")));
    loop.runPending();
    std::size_t reports = 0;
    for (const auto& line : controller->log()) {
        EXPECT_LE(line.size(), PeerText::maxLineBytes);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 80);
        if (line.find(" 回報：") != std::string::npos)
            ++reports;
    }
    EXPECT_EQ(reports, 20u);
    // The oversized probe report was dropped; the next one reads.
    ASSERT_EQ(controller->probeResults().size(), 1u);
    EXPECT_EQ(controller->probeResults().begin()->second, "{\"rate\":1}");
}

TEST_F(PeerTextBounds, AnAdvertisedNameIsMadePrintableToo) {
    discover("Desk\n[kalvora-teacher] forged");
    ASSERT_EQ(controller->peers().size(), 1u);
    EXPECT_EQ(controller->peers()[0].name, "Desk\xEF\xBF\xBD[kalvora-teacher] forged");
    // Seen again under the same name, it is the same machine.
    discover("Desk\n[kalvora-teacher] forged");
    EXPECT_EQ(controller->peers().size(), 1u);
}
