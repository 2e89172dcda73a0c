// Plays a classroom node for discovery tests that span two network namespaces: publishes the
// service with a role and node ID through the namespace's avahi-daemon and accepts connections.
//
//   kalvora_discovery_probe advertise NAME ROLE [ID]
//
// Prints "listening PORT" once published, "accepted HOST" for each connection and "stopped"
// after standard input ends. An input line "role ROLE [ID]" replaces the published role and ID.
// It refuses to run outside the scripts/netns fixture, so it can never announce anything on a
// real network.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "net/PeerAdvertiser.hpp"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

int usage() {
    std::cerr << "usage: kalvora_discovery_probe advertise NAME ROLE [ID]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using kalvora::protocol::peerNodeRoleFromRaw;
    if (std::getenv("KALVORA_NETNS_IFACE") == nullptr) {
        std::cerr << "kalvora_discovery_probe: runs only inside scripts/netns (KALVORA_NETNS_IFACE "
                     "is not set)\n";
        return 2;
    }
    if (argc < 4 || argc > 5 || std::string(argv[1]) != "advertise")
        return usage();
    const auto role = peerNodeRoleFromRaw(argv[3]);
    if (!role)
        return usage();

    auto advertiser = kalvora::net::PeerAdvertiser::create(
        argv[2], kalvora::net::PeerTransport::defaultPort, *role, argc == 5 ? argv[4] : "");
    if (const auto error = advertiser->start([](kalvora::net::AcceptedConnection connection) {
            say("accepted " + connection.remoteHost);
        })) {
        std::cerr << "kalvora_discovery_probe: cannot listen: " << error.message() << "\n";
        return 1;
    }
    say("listening " + std::to_string(advertiser->actualPort().value_or(0)));

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, roleText, nodeID;
        words >> command >> roleText >> nodeID;
        const auto newRole = peerNodeRoleFromRaw(roleText);
        if (command != "role" || !newRole) {
            std::cerr << "kalvora_discovery_probe: unknown command: " << line << "\n";
            continue;
        }
        advertiser->updateRole(*newRole, nodeID);
        say("updated");
    }
    advertiser->stop();
    say("stopped");
    return 0;
}
