// Theme packs for the desktop front end: colour, length and font tokens for a
// light and a dark mode, optional background and sky settings, and up to two
// images. Packs are built in (compiled into the program) or the user's own
// folders under the state root's "themes"; a user pack replaces the built-in
// pack of its id. Nothing is cached: every call reads the files again.
//
//   auto packs = theme::List();                 // usable packs, by id
//   auto img = theme::Asset("official-noir-gold", "preview");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::theme {

struct Background {
  bool Image = false;  // a background image exists
  double FocusX = 0.5;
  double FocusY = 0.5;
  std::string SafeArea;  // "left", "right", "center" or empty
  double HomeOpacity = 1;
  double TaskOpacity = 0.2;
  double OverlayStrength = 0.65;
};

struct Sky {
  std::string Ray, Cloud, CloudLit;  // colours, empty when not given as one
  double RayAlpha = 0.85;
  double CloudAlpha = 0.4;
};

struct Pack {
  std::string ID;  // from where the pack lies, never from its manifest
  std::string Name;
  std::string Author;
  std::string Description;
  // "light" and "dark", each token name to its value as written.
  std::map<std::string, std::map<std::string, std::string>> Tokens;
  std::optional<theme::Background> Background;
  std::optional<theme::Sky> Sky;
  bool HasPreview = false;
  std::vector<std::string> Warnings;  // one per dropped token, sorted
};

struct Image {
  std::string Bytes;
  std::string ContentType;
};

// The largest user image served, and the largest manifest read.
inline constexpr int64_t kMaxImageBytes = 8388608;
inline constexpr int64_t kMaxManifestBytes = 1048576;

// The user packs' folder: the state root joined with "themes"; "" when the
// state root does not resolve.
std::string Dir();
// Every usable pack, built-in and user, sorted by id.
std::vector<Pack> List();
// One pack: the user's, else the built-in of that id.
Result<Pack> Load(std::string_view id);
// kind: "background" or "preview".
Result<Image> Asset(std::string_view id, std::string_view kind);

// The pack's JSON form as the routes pass it on (without "active").
nlohmann::ordered_json ToJSON(const Pack& p, bool active = false);

// ---- steps, reachable by tests and the fuzz harness ----
Error validID(std::string_view id);
// Decodes manifest bytes into the pack of that id (images looked up by id).
Result<Pack> decode(std::string_view bytes, std::string_view id);
bool isColour(std::string_view v);
bool isLength(std::string_view v);
bool isFontStack(std::string_view v);

}  // namespace qm::theme
