/*
 * Finds theme packs in the user's folder and among the compiled-in files, checks their manifests
 * and hands them out as records, images or JSON. Lookups by id try the user's file first and fall
 * back to the built-in one; listing loads the built-in packs first and lets user packs overwrite
 * them. Both ways end in decode, which refuses a manifest of the wrong shape but only drops and
 * reports single bad tokens. decode also looks on disk for the pack's images, so its result
 * depends on the id and the current files as well as on the bytes.
 */
#include "theme/theme.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "platform/confined_root.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "theme/builtin.h"

namespace qm::theme {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The kind picks the check in validToken and the word that dropReason puts in its message.
enum class tokenKind { colour, length, font };

// The transparent comparator std::less<> lets find take a string_view without building a
// std::string. A name missing here is reported as no theme token, so a new token must be entered
// under its kind.
const std::map<std::string, tokenKind, std::less<>>& tokenTable() {
  static const std::map<std::string, tokenKind, std::less<>> table = [] {
    std::map<std::string, tokenKind, std::less<>> t;
    for (const char* name :
         {"bg", "bgSoft", "bgElev", "panel", "border", "borderSoft", "fg", "fgDim", "fgFaint", "accent", "accentFg"})
      t.emplace(name, tokenKind::colour);
    for (const char* name : {"radiusXs", "radiusSm", "radiusMd"}) t.emplace(name, tokenKind::length);
    for (const char* name : {"fontUi", "fontMono"}) t.emplace(name, tokenKind::font);
    return t;
  }();
  return table;
}

std::string_view kindName(tokenKind k) {
  switch (k) {
    case tokenKind::colour:
      return "colour";
    case tokenKind::length:
      return "length";
    case tokenKind::font:
      return "font";
  }
  return "";
}

// The extension alone decides the content type; the bytes of an image are not inspected.
struct imageType {
  std::string_view ext;
  std::string_view contentType;
};
// Always tried in this order.
constexpr std::array<imageType, 4> kImageTypes = {{
    {".webp", "image/webp"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
}};

const std::vector<builtin::File>& builtinFiles() {
  // The compiled-in set never changes; only the vector of views is built once.
  static const std::vector<builtin::File> files = builtin::Files();
  return files;
}

// The pointer leads into the static vector and stays valid until the program ends. Null means
// there is no such file.
const builtin::File* builtinFile(std::string_view name) {
  for (const auto& f : builtinFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A pack's own file: a regular file inside the pack folder, a link followed
// only while it stays inside. A link out, a device or a FIFO is no pack file.
std::optional<platform::FileInfo> packFile(const fs::path& p) {
  // The pack folder itself is opened as the root and only the bare file name is looked up in it. A
  // missing folder and a missing file both end as nullopt.
  auto root = platform::ConfinedRoot::Open(p.parent_path().string());
  if (!root) return std::nullopt;
  auto info = (*root)->Stat(p.filename().string());
  if (!info || !info->isRegular) return std::nullopt;
  return *info;
}

bool isPlainFile(const fs::path& p) { return packFile(p).has_value(); }

// Read below the pack folder without blocking, at most limit bytes.
Result<std::string> readPackFile(const fs::path& p, int64_t limit) {
  return platform::ReadFileBelow(p.parent_path().string(), p.string(), static_cast<size_t>(limit));
}

bool hasAsset(std::string_view id, std::string_view kind) {
  // An Error tests true when it is set, so this leaves on an invalid id before the id becomes part
  // of a path.
  if (validID(id)) return false;
  const std::string dir = Dir();
  for (const auto& t : kImageTypes) {
    // For "official-noir-gold" and "preview" the first round looks for preview.webp in the user's
    // pack folder, then for the built-in official-noir-gold.preview.webp. A user pack without
    // images therefore still counts the built-in ones of its id, as Asset does.
    const std::string file = std::string(kind) + std::string(t.ext);
    if (!dir.empty() && isPlainFile(fs::path(dir) / std::string(id) / file)) return true;
    if (builtinFile(std::string(id) + "." + file)) return true;
  }
  return false;
}

// Gives the trimmed colour, or an empty text for another type or a bad value. A bad sky colour
// thus counts as not given and does not fail the pack.
std::string colourOr(const nlohmann::json& v) {
  if (!v.is_string()) return {};
  std::string s = text::Trimmed(v.get<std::string>());
  return isColour(s) ? s : std::string();
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The number at key, clamped; false when absent or null. A value of another
// kind is an error of the manifest.
Result<bool> numberAt(const nlohmann::json& obj, const char* key, std::string_view where, double& out) {
  // On an absent or null key out keeps its value, which is how the defaults in Background and Sky
  // survive a partial manifest.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_number()) {
    return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field %s.%s of type float64",
                               std::string(it->type_name()), where, key));
  }
  // Out-of-range numbers are pulled to the nearest bound, not refused: 1.5 becomes 1 and -0.2
  // becomes 0.
  out = clamp01(it->get<double>());
  return true;
}

// One field list per record drives both the manifest's reader and the
// writer of what the page is given: a key, its order and its rule stand once.
template <class V, class B>
void backgroundFields(V& v, B& b) {
  v.flag("image", b.Image);  // never read: the image file decides
  // The order of these calls is the key order in the JSON form, because ordered_json keeps
  // insertion order.
  v.number("focusX", b.FocusX);
  v.number("focusY", b.FocusY);
  v.choice("safeArea", b.SafeArea, {"left", "right", "center"});
  v.number("homeOpacity", b.HomeOpacity);
  v.number("taskOpacity", b.TaskOpacity);
  v.number("overlayStrength", b.OverlayStrength);
}

// S is deduced as Sky for the reader and as const Sky for the writer, so one list serves both.
// Each visitor must offer every method called here with a matching signature.
template <class V, class S>
void skyFields(V& v, S& s) {
  v.colour("ray", s.Ray);
  v.colour("cloud", s.Cloud);
  v.colour("cloudLit", s.CloudLit);
  v.number("rayAlpha", s.RayAlpha);
  v.number("cloudAlpha", s.CloudAlpha);
}

// Reads a manifest object's fields; keeps the first error.
struct manifestReader {
  // Held by reference, so the reader must not outlive the JSON value it was built on.
  const nlohmann::json& obj;
  std::string_view where;
  Error err;
  void flag(const char*, bool&) {}
  void number(const char* key, double& field) {
    // Once an error is set, later numbers are skipped, so the message names the first bad field in
    // list order. Choices and colours never set one.
    if (err) return;
    if (auto r = numberAt(obj, key, where, field); !r) err = r.error();
  }
  void choice(const char* key, std::string& field, std::initializer_list<std::string_view> allowed) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    const std::string s = it->get<std::string>();
    // The match is exact, with no trimming or case folding: "Left" leaves the field as it was.
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) field = s;
  }
  void colour(const char* key, std::string& field) {
    if (auto it = obj.find(key); it != obj.end()) field = colourOr(*it);
  }
};

// Writes the fields in list order; empty texts are left out.
struct manifestWriter {
  ojson o;
  void flag(const char* key, bool v) { o[key] = v; }
  // Numbers are written even when they equal the default, so the page needs no defaults of its own
  // for them.
  void number(const char* key, double v) { o[key] = v; }
  void choice(const char* key, const std::string& v, std::initializer_list<std::string_view>) {
    if (!v.empty()) o[key] = v;
  }
  void colour(const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  }
};

// An image alone is enough for a background, which then has the default numbers. A manifest object
// without an image gives one too, with Image false. Only when both are missing is the result
// empty.
Result<std::optional<Background>> backgroundOf(const nlohmann::json* obj, bool image) {
  if ((!obj || obj->is_null()) && !image) return std::optional<Background>();
  Background b;
  b.Image = image;
  if (obj && !obj->is_null()) {
    if (!obj->is_object()) {
      return Fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.background",
                                 std::string(obj->type_name())));
    }
    manifestReader r{*obj, "background", Error()};
    backgroundFields(r, b);
    if (r.err) return Fail(r.err);
  }
  return std::optional<Background>(b);
}

Result<std::optional<Sky>> skyOf(const nlohmann::json* obj) {
  // An absent or null sky gives none, while an empty object gives a Sky with default alphas and no
  // colours.
  if (!obj || obj->is_null()) return std::optional<Sky>();
  if (!obj->is_object()) {
    return Fail(
        text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.sky", std::string(obj->type_name())));
  }
  Sky s;
  manifestReader r{*obj, "sky", Error()};
  skyFields(r, s);
  if (r.err) return Fail(r.err);
  return std::optional<Sky>(s);
}

bool validToken(std::string_view name, std::string_view value) {
  auto it = tokenTable().find(name);
  if (it == tokenTable().end()) return false;
  switch (it->second) {
    case tokenKind::colour:
      return isColour(value);
    case tokenKind::length:
      return isLength(value);
    case tokenKind::font:
      return isFontStack(value);
  }
  return false;
}

// Expects a pair that validToken has refused. It looks the name up again to tell an unknown token
// from a known one with a bad value.
std::string dropReason(std::string_view mode, std::string_view name, std::string_view value) {
  auto it = tokenTable().find(name);
  if (it == tokenTable().end()) return text::Sprintf("%s: %q is not a theme token", mode, name);
  return text::Sprintf("%s: %q is not a valid %s value for %q", mode, value, kindName(it->second), name);
}

// A value of another type reads like a missing one, so a numeric author is ignored where a numeric
// token value would refuse the pack.
std::string textAt(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A manifest file read and decoded; the read's failure as is.
Result<Pack> load(const fs::path& file, std::string_view id) {
  QM_ASSIGN_OR_RETURN(std::string body, readPackFile(file, kMaxManifestBytes));
  return decode(body, id);
}

std::vector<Pack> listBuiltin() {
  std::vector<Pack> out;
  for (const auto& f : builtinFiles()) {
    if (!f.name.ends_with(".json")) continue;  // the images
    // Cutting the five characters of ".json" leaves the pack id. A built-in manifest that does not
    // decode is left out of the list without a message.
    auto p = decode(f.content, std::string_view(f.name).substr(0, f.name.size() - 5));
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

ojson backgroundJSON(const Background& b) {
  manifestWriter w;
  backgroundFields(w, b);
  // w.o is a member and not a local variable, so a plain return would copy it.
  return std::move(w.o);
}

ojson skyJSON(const Sky& s) {
  manifestWriter w;
  skyFields(w, s);
  return std::move(w.o);
}

}  // namespace

std::string Dir() {
  const std::string state = config::storageRootDir("state");
  // Callers check for this empty result before joining an id. Joining "themes" to an empty path
  // would give a relative one, looked up in the working directory.
  if (state.empty()) return "";
  return (fs::path(state) / "themes").string();
}

// One path element in the strictest sense the product's system has: no
// separator of either kind and no drive prefix, so an id never names a file
// outside its pack folder on any platform.
Error validID(std::string_view raw) {
  // The check works on a trimmed copy and returns only an error, so Load and Asset trim the id
  // themselves before they build paths from it.
  const std::string id = text::Trimmed(raw);
  if (id.empty()) return Error::New("theme: empty id");
  // The character list is a C string and would end at a NUL, so NUL needs its own search.
  const bool separator = id.find_first_of("/\\:") != std::string::npos || id.find('\0') != std::string::npos;
  if (separator || id == "." || id == "..") return text::GoErrorf("theme: %q is not a pack id", id);
  return {};
}

bool isColour(std::string_view raw) {
  const std::string v = text::Trimmed(raw);
  if (v.size() < 2 || v[0] != '#') return false;
  const size_t n = v.size() - 1;
  // Counts the digits after "#": "#abc", "#a0b1c2" and "#a0b1c2ff" pass, while the four digits of
  // "#abcd" do not.
  if (n != 3 && n != 6 && n != 8) return false;
  // The cast is needed because isxdigit is undefined for negative char values, which bytes above
  // 0x7F can be.
  return std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool isLength(std::string_view raw) {
  const std::string v = text::Trimmed(raw);
  if (v == "0") return true;
  // The factor turns the unit into pixels at 16 per rem, so both units share one limit of 64: 4rem
  // is 64 and passes, 4.5rem is 72 and does not.
  double factor = 0;
  std::string_view number;
  if (v.ends_with("px")) {
    factor = 1;
    number = std::string_view(v).substr(0, v.size() - 2);
  } else if (v.ends_with("rem")) {
    factor = 16;
    number = std::string_view(v).substr(0, v.size() - 3);
  } else {
    return false;
  }
  // These three checks must come before std::stod. They leave one to eight characters, digits with
  // at most one point, so it can neither throw nor meet a sign, an exponent or "inf", which it
  // would otherwise accept.
  if (number.empty() || number.size() > 8 || number == ".") return false;
  if (std::count(number.begin(), number.end(), '.') > 1) return false;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return false;
  return std::stod(std::string(number)) * factor <= 64;
}

bool isFontStack(std::string_view raw) {
  const std::string v = text::Trimmed(raw);
  // The limit counts bytes, not characters: at three bytes each, 66 Chinese characters fit.
  if (v.empty() || v.size() > 200) return false;
  for (size_t at = 0; at < v.size();) {
    const auto r = text::DecodeRune(std::string_view(v).substr(at));
    // The size tells a decoding error from an encoded U+FFFD, which takes three bytes and goes on
    // to the letter test.
    if (r.rune == text::kRuneError && r.size <= 1) return false;
    at += r.size;
    const char32_t c = r.rune;
    if (c < 0x80) {
      // Semicolons, colons, brackets and backslashes are not in this list, so a value cannot end
      // its CSS declaration and start another.
      if (c == ' ' || c == '"' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '_' ||
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        continue;
      return false;
    }
    // Outside ASCII only letters pass, so 思源黑体 is accepted and a full-width bracket is not.
    if (!u_isalpha(static_cast<UChar32>(c))) return false;
  }
  return true;
}

Result<Pack> decode(std::string_view bytes, std::string_view id) {
  auto fail = [&](const Error& e) { return text::GoErrorf("theme %s: %w", id, e); };
  auto doc = json::Decode(bytes);
  if (!doc) return Fail(fail(doc.error()));
  if (!doc->is_object()) {
    return Fail(fail(text::GoErrorf("json: cannot unmarshal %s into Go value of type theme.manifest",
                                    std::string(doc->type_name()))));
  }
  // An absent or null version stays 0 and is refused below, so a manifest has to state 1.
  int64_t version = 0;
  if (auto it = doc->find("schemaVersion"); it != doc->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return Fail(fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.schemaVersion of type int",
                                      std::string(it->type_name()))));
    }
    // An unsigned value above INT64_MAX is capped, since the plain cast would make it negative in
    // the message.
    version = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                       : it->get<int64_t>();
  }
  // Tested before the tokens, so a manifest of another version is refused for that reason whatever
  // else it lacks.
  if (version != 1) return Fail(text::GoErrorf("theme %s: unsupported schemaVersion %d", id, version));

  Pack p;
  p.ID = std::string(id);
  const nlohmann::json* tokens = nullptr;
  if (auto it = doc->find("tokens"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.tokens",
                                      std::string(it->type_name()))));
    }
    tokens = &*it;
  }
  // Both modes are required. With "tokens" absent or null, m stays null and the first round
  // reports the light mode.
  for (const char* mode : {"light", "dark"}) {
    const nlohmann::json* m = nullptr;
    if (tokens) {
      if (auto it = tokens->find(mode); it != tokens->end() && !it->is_null()) m = &*it;
    }
    if (!m) return Fail(text::GoErrorf("theme %s: no %s tokens", id, mode));
    if (!m->is_object()) {
      return Fail(fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.tokens of type "
                                      "map[string]string",
                                      std::string(m->type_name()))));
    }
    auto& accepted = p.Tokens[mode];
    for (const auto& [name, value] : m->items()) {
      // The type is checked before the name, so even an unknown token refuses the pack when its
      // value is no string: "glow": 1 is an error, "glow": "1" a warning.
      if (!value.is_string()) {
        return Fail(fail(text::GoErrorf("json: cannot unmarshal %s into Go struct field manifest.tokens of type string",
                                        std::string(value.type_name()))));
      }
      const std::string v = value.get<std::string>();
      if (validToken(name, v)) {
        // The checks trim their own copies; what is stored keeps its spaces, so " 2.5px " stays as
        // written.
        accepted[name] = v;
      } else {
        p.Warnings.push_back(dropReason(mode, name, v));
      }
    }
    if (accepted.empty()) return Fail(text::GoErrorf("theme %s: no usable %s tokens", id, mode));
  }
  // Each warning starts with its mode, so sorting puts those of the dark mode before those of the
  // light one.
  std::sort(p.Warnings.begin(), p.Warnings.end());

  p.Name = text::Trimmed(textAt(*doc, "name"));
  if (p.Name.empty()) p.Name = p.ID;
  p.Author = text::Trimmed(textAt(*doc, "author"));
  p.Description = text::Trimmed(textAt(*doc, "description"));
  const nlohmann::json* bg = nullptr;
  if (auto it = doc->find("background"); it != doc->end()) bg = &*it;
  // Images are looked up by id and not named by the manifest, which is why a background can exist
  // without a "background" key.
  auto background = backgroundOf(bg, hasAsset(id, "background"));
  if (!background) return Fail(fail(background.error()));
  p.Background = std::move(*background);
  const nlohmann::json* sky = nullptr;
  if (auto it = doc->find("sky"); it != doc->end()) sky = &*it;
  auto s = skyOf(sky);
  if (!s) return Fail(fail(s.error()));
  p.Sky = std::move(*s);
  p.HasPreview = hasAsset(id, "preview");
  return p;
}

Result<Pack> Load(std::string_view raw) {
  const std::string id = text::Trimmed(raw);
  if (Error e = validID(id)) return Fail(e);
  if (const std::string dir = Dir(); !dir.empty()) {
    // A user pack that is missing, unreadable or invalid falls through to the built-in one and its
    // error is dropped. Without a built-in of that id the caller only learns that there is no such
    // pack.
    if (auto p = load(fs::path(dir) / id / "theme.json", id)) return p;
  }
  if (const builtin::File* f = builtinFile(id + ".json")) return decode(f->content, id);
  return Fail(text::GoErrorf("theme: no pack %q", id));
}

std::vector<Pack> List() {
  std::map<std::string, Pack> byID;
  for (auto& p : listBuiltin()) {
    // Copied out first, because the call below moves p and its ID with it.
    std::string id = p.ID;
    byID.insert_or_assign(std::move(id), std::move(p));
  }
  if (const std::string dir = Dir(); !dir.empty()) {
    std::error_code ec;
    // With the error_code overloads a missing or unreadable folder ends the loop without throwing,
    // and the built-in packs remain. A failed is_directory skips just that entry, since increment
    // sets ec anew.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec)) continue;
      const std::string id = it->path().filename().string();
      if (validID(id)) continue;
      // A pack that fails to load is passed over, which leaves a built-in pack of the same id in
      // the map.
      if (auto p = load(it->path() / "theme.json", id)) byID.insert_or_assign(id, std::move(*p));
    }
  }
  std::vector<Pack> out;
  out.reserve(byID.size());
  for (auto& [_, p] : byID) out.push_back(std::move(p));
  return out;
}

Result<Image> Asset(std::string_view rawID, std::string_view rawKind) {
  const std::string kind = text::Trimmed(rawKind);
  // kind becomes part of a file name below, so only these two words get through.
  if (kind != "background" && kind != "preview") return Fail(text::GoErrorf("theme: unknown asset %q", kind));
  const std::string id = text::Trimmed(rawID);
  if (Error e = validID(id)) return Fail(e);
  if (const std::string dir = Dir(); !dir.empty()) {
    // All extensions are tried in the user's folder before any built-in file, so the user's .jpeg
    // wins over a built-in .webp.
    for (const auto& t : kImageTypes) {
      const fs::path file = fs::path(dir) / id / (kind + std::string(t.ext));
      auto info = packFile(file);
      if (!info) continue;
      // An image that is too large ends the search with an error instead of giving way to another
      // extension or the built-in image. One that cannot be read is skipped.
      if (info->size > kMaxImageBytes) return Fail(text::GoErrorf("theme %s: %s is %d bytes", id, kind, info->size));
      auto bytes = readPackFile(file, kMaxImageBytes);
      if (!bytes) continue;
      return Image{std::move(*bytes), std::string(t.contentType)};
    }
  }
  for (const auto& t : kImageTypes) {
    if (const builtin::File* f = builtinFile(id + "." + kind + std::string(t.ext)))
      return Image{std::string(f->content), std::string(t.contentType)};
  }
  return Fail(text::GoErrorf("theme %s: no %s image", id, kind));
}

// Optional parts are left out instead of being written as false, null or empty; id, name and
// tokens are always there. Since p.Tokens is a sorted map, "dark" comes before "light".
ojson ToJSON(const Pack& p, bool active) {
  ojson o;
  o["id"] = p.ID;
  o["name"] = p.Name;
  if (!p.Author.empty()) o["author"] = p.Author;
  if (!p.Description.empty()) o["description"] = p.Description;
  if (active) o["active"] = true;
  ojson tokens = ojson::object();
  for (const auto& [mode, values] : p.Tokens) {
    ojson m = ojson::object();
    for (const auto& [k, v] : values) m[k] = v;
    tokens[mode] = std::move(m);
  }
  o["tokens"] = std::move(tokens);
  if (p.Background) o["background"] = backgroundJSON(*p.Background);
  if (p.Sky) o["sky"] = skyJSON(*p.Sky);
  if (p.HasPreview) o["hasPreview"] = true;
  if (!p.Warnings.empty()) o["warnings"] = p.Warnings;
  return o;
}

}  // namespace qm::theme
