// The origin of a URL as text: the one function the page bridge and the
// permission check both judge callers by.
#pragma once

#include <string>
#include <string_view>

namespace qlm::net {

// "scheme://host[:port]" of a URL with an authority, as the URL parser
// normalises it (default ports dropped); empty for a URL without one
// ("about:blank", "data:…") or text that does not parse.
std::string origin_of(std::string_view url);

}  // namespace qlm::net
