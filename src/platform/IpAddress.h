#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the IPv4
// address it carries, so a peer on a dual-stack socket compares equal to its IPv4 form.
struct TIpAddress {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{}; // IPv4: the first four

    // Dotted IPv4 or any textual IPv6 form (inet_pton); nullopt for anything else.
    static std::optional<TIpAddress> Parse(std::string_view Text);
    // An AF_INET or AF_INET6 socket address; nullopt for another family.
    static std::optional<TIpAddress> From(const sockaddr* Address);

    std::string ToString() const;
    int Bits() const { return V6 ? 128 : 32; }

    bool operator==(const TIpAddress& Other) const {
        return V6 == Other.V6 && Bytes == Other.Bytes;
    }
    bool operator<(const TIpAddress& Other) const {
        return V6 != Other.V6 ? V6 < Other.V6 : Bytes < Other.Bytes;
    }
};

// An address with a prefix length: "10.0.1.0/24", "fd00::/8", or a single address.
struct TIpRange {
    TIpAddress Base;
    int Prefix = 0;

    // Host bits set in the base ("10.0.1.7/24") are read as the range that holds it.
    static std::optional<TIpRange> Parse(std::string_view Text);
    bool Contains(const TIpAddress& Address) const;
};
