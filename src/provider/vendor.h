// Vendor recognition from the host of a base URL and from the model id. The
// host of a URL is its host without port, lower-cased; a URL that does not
// parse matches nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "url/vendor_hosts.h"

namespace qm::provider {

// url::HostOf: the trimmed URL's lower-cased host without port, or "".
std::string vendorHost(std::string_view url);

// The host is one of hosts, or ends with "." + domain.
bool matchesVendorHost(std::string_view url, std::string_view domain, std::initializer_list<std::string_view> hosts);
// DeepSeek's API host or a host under DeepSeek's domain.
bool IsDeepSeekHost(std::string_view url);
bool IsMiniMaxHost(std::string_view url);
bool IsLongCatHost(std::string_view url);
bool IsOllamaHost(std::string_view url);
bool IsZhipu(std::string_view url);
bool IsOpenAI(std::string_view url);
bool IsGeminiAPI(std::string_view url);
bool IsTokenRhythm(std::string_view url);
bool IsKimiAPI(std::string_view url);
bool usesKimiK3Contract(std::string_view protocol, std::string_view url, std::string_view model);
// The model (trimmed, any case) is one of DeepSeek's image models.
bool DeepSeekTakesImages(std::string_view model);
bool usesGeminiThoughtSignatures(std::string_view base_url, std::string_view model);
// The model trimmed; on the Gemini API host also without a leading "models/".
std::string normalizeModelID(std::string_view base_url, std::string_view model);
// The chat URL on DeepSeek's API with the path "/beta/chat/completions" and
// no query or fragment; "" when there is none.
std::string deepSeekPrefixChatURL(std::string_view chat_url);

}  // namespace qm::provider
