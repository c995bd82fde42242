// Pieces of the URL parser shared by url.cpp and url_host.cpp; nothing else
// includes this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qlm::url_detail {

// The percent-encode sets of the URL Standard, each a superset of the one
// before it (the special-query set adds "'" to the query set).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends `byte`, percent-encoded when the set holds it. Every byte of a
// multi-byte UTF-8 sequence is encoded, as the standard encodes code points.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);

// The host parser: "[…]" as IPv6, domains of special schemes through
// percent-decoding, IDNA and the IPv4 number forms, other schemes' hosts as
// opaque hosts. Returns the serialised host, or nullopt where the standard
// fails.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace qlm::url_detail
