// Vendor recognition from the host of a base URL and from the model id. The
// host of a URL is its host without port, lower-cased; a URL that does not
// parse matches nothing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::provider {

// The vendors' API hosts and domains; each API host lies under its domain.
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";
inline constexpr std::string_view kMiniMaxAPIHost = "api.minimax.io";
inline constexpr std::string_view kMiniMaxDomain = "minimax.io";
// MiniMax's Chinese platform speaks the same dialect.
inline constexpr std::string_view kMiniMaxCNAPIHost = "api.minimaxi.com";
inline constexpr std::string_view kMiniMaxCNDomain = "minimaxi.com";
inline constexpr std::string_view kLongCatAPIHost = "api.longcat.chat";
inline constexpr std::string_view kLongCatDomain = "longcat.chat";
inline constexpr std::string_view kOllamaDomain = "ollama.com";
inline constexpr std::string_view kZhipuAPIHost = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuDomain = "bigmodel.cn";
inline constexpr std::string_view kZhipuIntlAPIHost = "api.z.ai";
inline constexpr std::string_view kZhipuIntlDomain = "z.ai";
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kGeminiAPIHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kTokenRhythmAPIHost = "api.tokenrhythm.com";
inline constexpr std::string_view kMoonshotAPIHost = "api.moonshot.ai";
inline constexpr std::string_view kMoonshotCNAPIHost = "api.moonshot.cn";

// The lower-cased host without port, or "" when the URL does not parse.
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
