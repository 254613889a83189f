/*
 * Brings addresses from text and from sockets into one stored form and tests them against prefix
 * ranges. Both ways in pass IPv6 bytes through FromV6Bytes, which turns mapped addresses into
 * IPv4, so comparing and range tests need no special case for them.
 */
#include "platform/IpAddress.h"

#include <algorithm>

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool IsV4Mapped(const std::uint8_t* B) {
    static constexpr std::uint8_t Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(B, Prefix, sizeof Prefix) == 0;
}

TIpAddress FromV6Bytes(const std::uint8_t* B) {
    TIpAddress Address;
    if (IsV4Mapped(B)) {
        std::memcpy(Address.Bytes.data(), B + 12, 4);
    } else {
        Address.V6 = true;
        std::memcpy(Address.Bytes.data(), B, 16);
    }
    return Address;
}

} // namespace

std::optional<TIpAddress> TIpAddress::Parse(std::string_view Text) {
    if (Text.empty() || Text.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string Terminated(Text);
    TIpAddress Address;
    if (::inet_pton(AF_INET, Terminated.c_str(), Address.Bytes.data()) == 1)
        return Address;
    std::uint8_t V6[16];
    if (::inet_pton(AF_INET6, Terminated.c_str(), V6) == 1)
        return FromV6Bytes(V6);
    return std::nullopt;
}

std::optional<TIpAddress> TIpAddress::From(const sockaddr* Address) {
    if (Address->sa_family == AF_INET) {
        TIpAddress Result;
        const auto* V4 = reinterpret_cast<const sockaddr_in*>(Address);
        std::memcpy(Result.Bytes.data(), &V4->sin_addr, 4);
        return Result;
    }
    if (Address->sa_family == AF_INET6)
        return FromV6Bytes(reinterpret_cast<const sockaddr_in6*>(Address)->sin6_addr.s6_addr);
    return std::nullopt;
}

std::string TIpAddress::ToString() const {
    char Text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes.data(), Text, sizeof Text);
    return Text;
}

std::optional<TIpRange> TIpRange::Parse(std::string_view Text) {
    const size_t Slash = Text.find('/');
    const auto Base = TIpAddress::Parse(Text.substr(0, Slash));
    if (!Base)
        return std::nullopt;
    // Without a slash the prefix covers every bit, so the range holds just the one address.
    TIpRange Range{*Base, Base->Bits()};
    if (Slash != std::string_view::npos) {
        const std::string_view Length = Text.substr(Slash + 1);
        // Digits only: "-0" or "+8" is a typing error, never /0.
        if (Length.empty() || Length.size() > 3 ||
            !std::all_of(Length.begin(), Length.end(), [](char C) { return C >= '0' && C <= '9'; }))
            return std::nullopt;
        const auto [End, Error] =
            std::from_chars(Length.data(), Length.data() + Length.size(), Range.Prefix);
        // The limit follows the stored form: a mapped base counts as IPv4, so its prefix may be at
        // most 32.
        if (Length.empty() || Error != std::errc() || End != Length.data() + Length.size() ||
            Range.Prefix < 0 || Range.Prefix > Base->Bits())
            return std::nullopt;
    }
    return Range;
}

bool TIpRange::Contains(const TIpAddress& Address) const {
    if (Address.V6 != Base.V6)
        return false;
    const int Whole = Prefix / 8;
    if (std::memcmp(Address.Bytes.data(), Base.Bytes.data(), static_cast<size_t>(Whole)) != 0)
        return false;
    const int Rest = Prefix % 8;
    // This must return before the lookup below: for /128 Whole is 16, one past the last byte.
    if (Rest == 0)
        return true;
    const auto Mask = static_cast<std::uint8_t>(0xff << (8 - Rest));
    return (Address.Bytes[Whole] & Mask) == (Base.Bytes[Whole] & Mask);
}
