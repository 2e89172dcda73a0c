// A second process for the classroom-PIN tests: reads one encoded control message on stdin,
// decodes it under this process's own PIN (taken from its command line and settings, as every
// node does) and writes it back encoded. Exit status 1 when the message is refused.
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/CommandMessage.hpp"
#include "runtime/DiagLog.hpp"
#include "runtime/ProcessArguments.hpp"

int main(int argc, char** argv) {
    kalvora::runtime::setProcessArguments(argc, argv);
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto message = kalvora::protocol::CommandMessage::decode(kalvora::runtime::asBytes(input));
    kalvora::runtime::DiagLog::flush();
    if (!message) {
        std::cout << "refused\n";
        return 1;
    }
    const auto bytes = message->encoded();
    if (!bytes) return 2;
    std::cout << kalvora::runtime::asText(*bytes);
    return 0;
}
