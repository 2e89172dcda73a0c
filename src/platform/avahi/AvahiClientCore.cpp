/*
 * Helpers for the Avahi discovery code: converting TXT records to and from Avahi string lists,
 * naming interfaces, formatting addresses with an IPv6 zone, choosing the default domain, and
 * telling a lost daemon connection apart from a real failure.
 */
#include "platform/avahi/AvahiClientCore.hpp"

namespace kalvora::platform::avahi {

StringListHandle toStringList(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt) {
        // The value is added as raw bytes with its length, so it may hold any byte. For {a:1,
        // b:2}: adding a gives [a], adding b gives [b, a], reversing gives [a, b].
        list = avahi_string_list_add_pair_arbitrary(
            list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    // Adding prepends; keep the wire order the map's.
    return StringListHandle(avahi_string_list_reverse(list));
}

TxtRecord fromStringList(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        const std::string_view entry(
            reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
            avahi_string_list_get_size(item));
        // An entry without '=' is a key with an empty value; only the first '=' splits, so "x=1=2"
        // gives key x and value "1=2".
        const auto equals = entry.find('=');
        const auto key = entry.substr(0, equals);
        // An entry without a key carries nothing (RFC 6763, 6.4); of repeated keys the first
        // counts.
        if (key.empty())
            continue;
        txt.emplace(std::string(key), equals == std::string_view::npos
                                          ? std::string()
                                          : std::string(entry.substr(equals + 1)));
    }
    return txt;
}

std::string interfaceName(AvahiIfIndex index) {
    // Non-positive indexes, such as AVAHI_IF_UNSPEC, have no name; an index the system cannot name
    // falls back to its decimal number.
    if (index <= 0)
        return {};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(index), name) != nullptr)
        return name;
    return std::to_string(index);
}

std::string addressText(const AvahiAddress& address, AvahiIfIndex index) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    std::string result = text;
    // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
    const bool linkLocalV6 = address.proto == AVAHI_PROTO_INET6 &&
                             address.data.ipv6.address[0] == 0xfe &&
                             (address.data.ipv6.address[1] & 0xc0) == 0x80;
    // A link-local address means nothing without the interface it was seen on.
    if (linkLocalV6) {
        const std::string name = interfaceName(index);
        if (!name.empty())
            result += "%" + name;
    }
    return result;
}

const char* domainOrDefault(const std::string& domain) {
    // A null domain lets Avahi use its default domain.
    return domain.empty() ? nullptr : domain.c_str();
}

bool connectionGone(AvahiClient* client) {
    // No client at all counts as a lost connection.
    if (client == nullptr)
        return true;
    const AvahiClientState state = avahi_client_get_state(client);
    return state == AVAHI_CLIENT_FAILURE || state == AVAHI_CLIENT_CONNECTING ||
           avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED;
}

}  // namespace kalvora::platform::avahi
