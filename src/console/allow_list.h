// Outside https addresses the console and the sign-in may open in the
// browser: the product's own domain and the platforms the console works with.
#pragma once

#include <array>
#include <string_view>

#include "net/url.h"

namespace qlm::console {

// The outside platforms' domains, lower case, without a leading dot; a host
// matches a domain when it equals it or ends in "." and the domain. Changing
// this list changes what a page can hand to the browser: review it as such.
inline constexpr std::array<std::string_view, 27> kPlatformDomains = {
    // Xiaohongshu: the main site, the international brand, and the two
    // short-link services under two top-level domains each.
    "xiaohongshu.com", "rednote.com", "xhslink.com", "xhslink.cn", "xhs.link", "xhs.cn",
    // Douyin: the main site and its sharing host.
    "douyin.com", "iesdouyin.com",
    // WeChat: its host, and its company's domain (which covers the first).
    "weixin.qq.com", "qq.com",
    // Bilibili: the main site and its short links.
    "bilibili.com", "b23.tv",
    // Weibo.
    "weibo.com", "weibo.cn",
    // Kuaishou: the main site and its operator's domain.
    "kuaishou.com", "chenzhongtech.com",
    // Baidu.
    "baidu.com",
    // YouTube: the main site and its short links.
    "youtube.com", "youtu.be",
    // TikTok, Instagram, Facebook.
    "tiktok.com", "instagram.com", "facebook.com",
    // X and Twitter.
    "x.com", "twitter.com",
    // LinkedIn, Pinterest, Threads.
    "linkedin.com", "pinterest.com", "threads.com",
};

// An https URL without user information whose host is `product_domain` or
// one of kPlatformDomains, or a subdomain of one (ASCII case ignored).
bool is_allowed_https_url(const Url& url, std::string_view product_domain);

}  // namespace qlm::console
