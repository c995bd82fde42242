// Host parsing as the URL Standard defines it; WebKit follows the same
// algorithm, so a host we accept is the host the engine navigates to.
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/utf8.h"
#include "net/form.h"
#include "net/url_detail.h"

namespace qlm::url_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// --- IPv4 -------------------------------------------------------------------

// Numbers past 2^32 fail whatever their part, so they saturate there.
constexpr uint64_t kIpv4Saturation = uint64_t{1} << 32;

// "0x" hex, "0" octal or decimal; nullopt for a digit outside the radix.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kIpv4Saturation);
  }
  return value;
}

// A domain whose last label is a number is an IPv4 address or nothing.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

// --- IPv6 -------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4_piece)
            v4_piece = number;
          else if (*v4_piece == 0)
            return std::nullopt;
          else
            v4_piece = *v4_piece * 10 + number;
          if (*v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (unsigned v = a[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xf]);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// --- Domains ----------------------------------------------------------------

std::optional<std::string> idn2_lookup(const std::string& label, int flags, int* error = nullptr) {
  uint8_t* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, flags);
  if (error) *error = rc;
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(reinterpret_cast<const char*>(out));
  idn2_free(out);
  return result;
}

// Code points of right-to-left scripts (Hebrew, Arabic, Syriac, Thaana,
// N'Ko and their presentation forms and supplements).
bool right_to_left(uint32_t cp) {
  return (cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF) ||
         (cp >= 0x10800 && cp <= 0x10FFF) || (cp >= 0x1E800 && cp <= 0x1EFFF);
}

bool has_right_to_left(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    unsigned char b = static_cast<unsigned char>(utf8[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    if (right_to_left(cp)) return true;
    i += len;
  }
  return false;
}

// UTS #46's deviation characters: ß, ς, ZWNJ and ZWJ.
bool has_deviation(std::string_view utf8) {
  for (std::string_view d : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"})
    if (utf8.find(d) != std::string_view::npos) return true;
  return false;
}

// UTS #46 ToASCII of one non-ASCII (or "xn--") label with the standard's
// options: non-transitional, joiners and bidi checked, STD3 rules and DNS
// lengths not applied. libidn2's non-transitional lookup also applies the
// IDNA2008 repertoire, which refuses symbols UTS #46 allows ("☃", "💩");
// for those its transitional lookup gives the standard's answer as long as
// no deviation character is involved, and the bidi rule it then skips
// cannot matter while the domain holds no right-to-left text.
std::optional<std::string> idna_label_to_ascii(const std::string& label, bool domain_right_to_left) {
  int error = IDN2_OK;
  auto ascii = idn2_lookup(label, IDN2_NONTRANSITIONAL, &error);
  if (!ascii && error == IDN2_DISALLOWED && !domain_right_to_left && !has_deviation(label))
    ascii = idn2_lookup(label, IDN2_TRANSITIONAL);
  return ascii;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The labels of a domain, split at "." and at the full stops UTS #46 maps
// to it (U+3002, U+FF0E, U+FF61).
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (size_t i = 0; i < domain.size();) {
    std::string_view three = domain.substr(i, 3);
    size_t sep = domain[i] == '.' ? 1 : (three == "\xE3\x80\x82" || three == "\xEF\xBC\x8E" || three == "\xEF\xBD\xA1") ? 3 : 0;
    if (sep == 0) {
      ++i;
      continue;
    }
    labels.push_back(domain.substr(start, i - start));
    i += sep;
    start = i;
  }
  labels.push_back(domain.substr(start));
  return labels;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool a_label(std::string_view label) { return is_ascii(label) && lower_ascii(label).rfind("xn--", 0) == 0; }

// Right-to-left text anywhere in the domain, A-labels decoded; an A-label
// that does not decode counts as such, so it gets the strict treatment.
bool domain_has_right_to_left(std::string_view domain) {
  for (auto label : split_labels(domain)) {
    if (!a_label(label)) {
      if (has_right_to_left(label)) return true;
      continue;
    }
    char* unicode = nullptr;
    if (idn2_to_unicode_8z8z(lower_ascii(label).c_str(), &unicode, 0) != IDN2_OK) return true;
    bool rtl = has_right_to_left(unicode);
    idn2_free(unicode);
    if (rtl) return true;
  }
  return false;
}

// The standard's "domain to ASCII" (not strict). ASCII labels are only
// lower-cased, the standard's own shortcut; every other label goes through
// libidn2's UTS #46 processing. Labels are processed one by one so that the
// hyphen rules libidn2 applies (and the standard leaves off) never reach
// plain ASCII labels.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<bool> right_to_left;  // worked out when a label needs it
  std::string out;
  bool first = true;
  for (auto label : split_labels(domain)) {
    if (!first) out += '.';
    first = false;
    if (is_ascii(label) && !a_label(label)) {
      out += lower_ascii(label);
      continue;
    }
    if (a_label(label)) {
      // Punycode whose encoded part is empty decodes to nothing or to
      // ASCII only; UTS #46 refuses such labels.
      std::string code = lower_ascii(label).substr(4);
      size_t dash = code.rfind('-');
      if (code.empty() || dash == code.size() - 1) return std::nullopt;
    }
    if (!right_to_left) right_to_left = domain_has_right_to_left(domain);
    auto ascii = idna_label_to_ascii(std::string(label), *right_to_left);
    if (!ascii) return std::nullopt;
    out += *ascii;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (unsigned char c : input) {
    if (forbidden_host_code_point(c)) return std::nullopt;
    append_encoded(out, c, EncodeSet::C0Control);
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(utf8_lossy(qlm::percent_decode(input)));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace qlm::url_detail
