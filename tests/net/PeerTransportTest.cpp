#include <gtest/gtest.h>

#include "net/PeerTransport.hpp"
#include "protocol/ClassroomAuth.hpp"
#include "runtime/ProcessArguments.hpp"

using namespace kalvora::net;

TEST(PeerTransport, EndpointFromHostTextAndPort) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool tls;
        std::string text;
    };
    const Case cases[] = {
        {" 10.0.0.5 \n", 0, false, "ws://10.0.0.5:4477/"},
        {"10.0.0.5", 0, true, "wss://10.0.0.5:4477/"},
        {"fe80::1", 5000, false, "ws://[fe80::1]:5000/"},
        {"[fe80::1]", 5000, false, "ws://[fe80::1]:5000/"},
        {"student-07.local", 4478, false, "ws://student-07.local:4478/"},
        {"bad host", 4477, false, "bad host:4477"},
        {"", 4477, false, ":4477"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(endpointText(PeerTransport::endpoint(c.host, c.port, c.tls)), c.text) << c.host;
    }
    const auto v6 = std::get<UrlEndpoint>(PeerTransport::endpoint("fe80::1", 5000, false));
    EXPECT_EQ(v6.bareHost(), "fe80::1");
}

TEST(PeerTransport, ParametersCarryTlsOnlyWithAPin) {
    kalvora::runtime::setProcessArguments({"test", "--enable-tls"});
    EXPECT_FALSE(PeerTransport::webSocketParameters().useTLS);
    kalvora::runtime::setProcessArguments({"test", "--classroom-pin", "2580"});
    const auto withPin = PeerTransport::webSocketParameters();
    EXPECT_TRUE(withPin.useTLS);
    EXPECT_EQ(withPin.preSharedKey, kalvora::protocol::ClassroomAuth::derivedKeyData("2580"));
    kalvora::runtime::setProcessArguments({"test", "--classroom-pin", "2580", "--disable-tls"});
    EXPECT_FALSE(PeerTransport::webSocketParameters().useTLS);
    kalvora::runtime::setProcessArguments({"test"});
}

TEST(ServiceEndpoint, TextNamesInstanceTypeDomainAndInterface) {
    const ServiceEndpoint e{"Room 101 PC 7", "_classroom-ctrl._tcp", "local", 3, "veth0"};
    EXPECT_EQ(e.text(), "Room 101 PC 7._classroom-ctrl._tcp.local.%veth0");
}
