/*
 * Answers private-scheme requests from the compiled-in table. The path is percent-decoded and
 * mapped to a table key, with .html and /index.html fallbacks. The entry's brotli stream is
 * decompressed into a body of the recorded size. HTML pages also get a policy header listing the
 * table's script hashes and the page's own.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <optional>
#include <string>

namespace qlm {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // An escape needs two characters after the percent sign; a trailing "%" or "%4" makes the
    // whole path undecodable.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F" this gives 2*16+15 = 47, a slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string_view content_type(std::string_view key) {
  const auto dot = key.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

const AssetEntry* lookup(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // One trailing slash is dropped, so "/docs/" tries "/docs", "/docs.html" and "/docs/index.html"
  // in that order.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto decoded = percent_decode(path);
  if (decoded) {
    // The decoded text is only ever compared with the table's keys, so dots,
    // slashes and the like cannot reach anything outside the table.
    std::string text = *decoded;
    if (text.empty()) {
      text = "index.html";
    } else if (text.front() == '/') {
      text.erase(0, 1);
    }
    const std::string key = "/" + text;
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
      if (const AssetEntry* e = table.find(candidate)) return e;
    }
  }
  // A broken escape or a path with no matching key falls back to the index page; only a table
  // without "/index.html" yields null here.
  return table.find("/index.html");
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const AssetEntry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::string html_policy(const AssetTable& table, std::string_view csp, std::string_view page_key) {
  std::string value(csp);
  value += "; script-src 'self'";
  // Every script hash of the table is allowed on each page; after them, only the inline hashes
  // listed for this page key are added.
  for (std::string_view h : table.script_hashes) {
    value += ' ';
    value += h;
  }
  for (const PageHashes& page : table.page_hashes) {
    if (page.page != page_key) continue;
    for (std::string_view h : page.hashes) {
      value += ' ';
      value += h;
    }
  }
  return value;
}

platform::AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view request_path) {
  platform::AssetResponse response;
  const AssetEntry* entry = lookup(table, request_path);
  if (!entry) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }

  // Decompressed anew for every request; nothing is cached.
  response.body.resize(entry->size);
  size_t decoded = entry->size;
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &decoded, response.body.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->size) {
    response = {};
    response.status = 500;
    response.content_type = "text/plain";
    return response;
  }

  response.content_type = std::string(content_type(entry->key));
  if (entry->key.ends_with(".html")) {
    response.headers.emplace_back("Content-Security-Policy", html_policy(table, csp, entry->key));
  }
  return response;
}

}  // namespace qlm
