// The desktop's look and first-run pages through the real `quillmot serve`:
// the wallpaper uploaded and read back, the appearance settings and their
// bounds, the theme packs (built in and the user's own) with their entity
// tag, the surface placements and the welcome flag.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hash/base64.h"
#include "hash/hash.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::readAll;
using servetest::bodyOf;
using nlohmann::json;

// Two real 2x2 PNG images, different in colour.
const std::string kBluePNG = *hash::Base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12M0TjvDwMDAxMDAwMDAAAAQTQFplbpTkgAAAABJRU5ErkJggg==");
const std::string kOrangePNG = *hash::Base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12M8k2bMwMDAxMDAwMDAAAARfwFpHOUlPwAAAABJRU5ErkJggg==");

// The value of one header of a reply (the head is lower-cased).
std::string header(const servetest::Reply& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = r.headers.find(key);
  if (at == std::string::npos) return "";
  const size_t end = r.headers.find("\r\n", at + key.size());
  return r.headers.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::string upload(const std::string& mime, const std::string& bytes) {
  return json({{"mime", mime}, {"data", hash::Base64Encode(bytes)}}).dump();
}

class SettingsPages : public servetest::ServeFixture {
 protected:
  json userConfigAppearance() {
    auto r = call(port_, "GET", "/appearance");
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r);
  }
};

TEST_F(SettingsPages, AWallpaperIsStoredByItsDigestAndOnlyThatNameIsServed) {
  auto r = call(port_, "POST", "/appearance/wallpaper", upload("image/png", kBluePNG));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = hash::Sha256Hex(kBluePNG).substr(0, 16) + ".png";
  json view = bodyOf(r);
  EXPECT_EQ(view["wallpaper"]["url"], "/appearance/wallpaper/" + name);
  EXPECT_EQ(view["wallpaper"]["opacity"], 0.5);
  EXPECT_EQ(view["wallpaper"]["dim"], 0.55);
  EXPECT_EQ(view["wallpaper"]["focusX"], 0.5);
  EXPECT_EQ(readAll(home_ / "appearance" / name), kBluePNG);

  auto img = call(port_, "GET", "/appearance/wallpaper/" + name);
  ASSERT_EQ(img.status, 200);
  EXPECT_EQ(img.body, kBluePNG);
  EXPECT_EQ(header(img, "content-type"), "image/png");
  EXPECT_EQ(header(img, "cache-control"), "private, max-age=31536000, immutable");

  // The user's own opacity stays through a second upload, which drops the first file.
  ASSERT_EQ(call(port_, "POST", "/appearance", json({{"opacity", 0.8}, {"dim", 0.3}}).dump()).status, 200);
  r = call(port_, "POST", "/appearance/wallpaper", upload("IMAGE/PNG", kOrangePNG));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = hash::Sha256Hex(kOrangePNG).substr(0, 16) + ".png";
  EXPECT_EQ(bodyOf(r)["wallpaper"]["opacity"], 0.8);
  EXPECT_EQ(call(port_, "GET", "/appearance/wallpaper/" + name).status, 404);
  // The upload is staged under a name of its own, and the first file goes
  // after the answer: soon nothing but the new image stays.
  auto storedNames = [&] {
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(home_ / "appearance")) stored.push_back(e.path().filename().string());
    return stored;
  };
  for (int i = 0; i < 500 && storedNames().size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(storedNames(), std::vector<std::string>{second});
  // Another image, then this one again at once: the removal of its old copy
  // is over before it is stored again, so that copy stays.
  r = call(port_, "POST", "/appearance/wallpaper", upload("image/png", kBluePNG));
  ASSERT_EQ(r.status, 200) << r.body;
  r = call(port_, "POST", "/appearance/wallpaper", upload("image/png", kOrangePNG));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(call(port_, "GET", "/appearance/wallpaper/" + second).body, kOrangePNG);
  for (int i = 0; i < 500 && storedNames().size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(storedNames(), std::vector<std::string>{second});

  struct Refusal {
    std::string body;
    int status;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {upload("image/bmp", kBluePNG), 422, "wallpaper.unsupported_type"},
      {upload("image/png", ""), 422, "wallpaper.empty"},
      {upload("image/png", std::string(12 * 1024 * 1024 + 1, 'x')), 422, "wallpaper.too_large"},
      {json({{"mime", "image/png"}, {"data", "not base64!"}}).dump(), 400, "wallpaper.not_base64"},
      {json({{"mime", 7}}).dump(), 400, "request.bad_body"},
      {R"({"mime":"image/png","data":7})", 400, "request.bad_body"},
      {R"(["image/png"])", 400, "request.bad_body"},
  };
  for (const auto& c : refusals) {
    auto got = call(port_, "POST", "/appearance/wallpaper", c.body);
    EXPECT_EQ(got.status, c.status) << c.code;
    EXPECT_EQ(bodyOf(got).value("code", ""), c.code) << got.body;
    if (c.code == "wallpaper.too_large") {
      EXPECT_EQ(bodyOf(got)["params"], json({{"limit", 12}}));
    }
  }
  EXPECT_EQ(userConfigAppearance()["wallpaper"]["url"], "/appearance/wallpaper/" + second);
  // Escapes in the data are resolved, and what follows the object is not read.
  std::string escaped = upload("image/png", kOrangePNG);
  escaped.replace(escaped.find("\"iVBOR"), 2, "\"\\u0069");
  r = call(port_, "POST", "/appearance/wallpaper", escaped + " trailing");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r)["wallpaper"]["url"], "/appearance/wallpaper/" + second);
  EXPECT_EQ(readAll(home_ / "appearance" / second), kOrangePNG);

  // A configured name of any other form reaches nothing, even a file that is there.
  std::ofstream(home_ / "appearance" / "notes.png") << "not a wallpaper";
  std::string cfg = readAll(home_ / "config.toml");
  const size_t at = cfg.find(second);
  ASSERT_NE(at, std::string::npos) << cfg;
  cfg.replace(at, second.size(), "notes.png");
  std::ofstream(home_ / "config.toml", std::ios::trunc) << cfg;
  auto hidden = call(port_, "GET", "/appearance/wallpaper/notes.png");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(bodyOf(hidden)["params"], json({{"kind", "wallpaper"}, {"name", "notes.png"}}));

  ASSERT_EQ(call(port_, "DELETE", "/appearance/wallpaper").status, 204);
  EXPECT_FALSE(userConfigAppearance().contains("wallpaper"));
  EXPECT_TRUE(fs::exists(home_ / "appearance" / "notes.png"));  // not a name the program made
}

// An image of a few megabytes is decoded and written a piece at a time; text
// with line breaks goes the whole way, and a fault in any piece is refused as
// before with no partial file left behind.
TEST_F(SettingsPages, ALargeWallpaperIsStoredWholeAndABrokenOneLeavesNothing) {
  std::string image(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 11);
  const std::string name = hash::Sha256Hex(image).substr(0, 16) + ".png";
  const std::string text = hash::Base64Encode(image);
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ / "appearance")) out.push_back(e.path().filename().string());
    return out;
  };
  std::string lines;
  for (size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
  for (const std::string& data : {text, lines}) {
    auto r = call(port_, "POST", "/appearance/wallpaper", json({{"mime", "image/png"}, {"data", data}}).dump());
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(bodyOf(r)["wallpaper"]["url"], "/appearance/wallpaper/" + name);
    EXPECT_TRUE(readAll(home_ / "appearance" / name) == image) << (data.size() == text.size() ? "plain" : "lines");
    EXPECT_EQ(files(), std::vector<std::string>{name});
  }

  struct Broken {
    const char* what;
    size_t at;  // where the text is spoilt
    std::string with;
  };
  const Broken broken[] = {
      {"padding ending the first piece", (1u << 20) - 2, "=="},
      {"a stray byte in the third piece", (2u << 20) + 17, "*"},
      {"padding inside the last piece", text.size() - 40, "="},
  };
  for (const Broken& b : broken) {
    std::string bad = text;
    bad.replace(b.at, b.with.size(), b.with);
    auto r = call(port_, "POST", "/appearance/wallpaper", json({{"mime", "image/png"}, {"data", bad}}).dump());
    EXPECT_EQ(r.status, 400) << b.what;
    EXPECT_EQ(bodyOf(r).value("code", ""), "wallpaper.not_base64") << b.what;
    EXPECT_EQ(files(), std::vector<std::string>{name}) << b.what;
  }
  EXPECT_EQ(userConfigAppearance()["wallpaper"]["url"], "/appearance/wallpaper/" + name);
}

// An upload of megabytes is decoded while it arrives, yet answers exactly as
// the same body read whole first (the pane's own path, which the server reads
// before its route starts): the same status, words, byte offsets and stored
// image, and no temporary file left behind. A client that leaves midway
// changes nothing.
TEST_F(SettingsPages, AnUploadDecodedAsItArrivesAnswersAsTheSameBodyReadWhole) {
  auto runtimes = bodyOf(call(port_, "GET", "/runtimes"));
  ASSERT_TRUE(runtimes.is_array() && !runtimes.empty()) << runtimes.dump();
  const std::string whole = "/rt/" + runtimes[0]["id"].get<std::string>() + "/appearance/wallpaper";
  auto image = [](size_t n, unsigned seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(((i + seed) * 2654435761u) >> 11);
    return b;
  };
  const std::string a = hash::Base64Encode(image(3 * 1024 * 1024 + 1, 1));
  const std::string b = hash::Base64Encode(image(2 * 1024 * 1024, 2));
  std::string escaped = a;
  escaped.replace(escaped.find('/', 2 << 20), 1, "\\/");
  const std::string tooLarge = hash::Base64Encode(std::string(12 * 1024 * 1024 + 1, 'x'));
  // The folder once the previous image, removed after the answer, is gone.
  auto files = [&] {
    auto list = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(home_ / "appearance")) out.push_back(e.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    auto seen = list();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto again = list();
      if (again == seen) break;
      seen = std::move(again);
    }
    return seen;
  };
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"the usual body", R"({"mime":"image/png","data":")" + a + R"("})"},
      {"the type after the image", R"({"data":")" + b + R"(","mime":"image/png"})"},
      {"the image named twice", R"({"mime":"image/png","data":")" + a + R"(","data":")" + b + R"("})"},
      {"an escape in the image", R"({"mime":"image/png","data":")" + escaped + R"("})"},
      {"text after the object", R"(  {"mime":"image/png", "data" : ")" + a + R"("} and more)"},
      {"broken after the image", R"({"mime":"image/png","data":")" + b + R"(",})"},
      {"broken inside the image", R"({"mime":"image/png","data":")" + a.substr(0, 1 << 20) + "\x01" + a.substr(1 << 20) + R"("})"},
      {"not base64", R"({"mime":"image/png","data":")" + a.substr(0, a.size() - 3) + R"(*=="})"},
      {"a bare line break late in the image",
       R"({"mime":"image/png","data":")" + a.substr(0, a.size() - 8) + "\r\n" + a.substr(a.size() - 8) + R"("})"},
      {"an unsupported type", R"({"mime":"image/bmp","data":")" + a + R"("})"},
      {"a type that is not text", R"({"mime":7,"data":")" + a + R"("})"},
      {"too large", R"({"mime":"image/png","data":")" + tooLarge + R"("})"},
  };
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    auto read = call(port_, "POST", whole, body);
    const auto afterRead = files();
    auto arriving = call(port_, "POST", "/appearance/wallpaper", body);
    EXPECT_EQ(arriving.status, read.status) << read.body.substr(0, 300);
    EXPECT_EQ(arriving.body, read.body);
    EXPECT_EQ(files(), afterRead);
    for (const auto& f : files()) EXPECT_EQ(f.find(".upload-"), std::string::npos) << f;
  }
  // An upload sent by hand, its body in parts with a pause after each (only
  // the first sendOnly parts when given); the connection, open for the answer.
  auto sendInParts = [&](const std::string& body, size_t parts, std::chrono::milliseconds pause, size_t sendOnly = SIZE_MAX) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto sendAll = [&](std::string_view bytes) {
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    };
    sendAll(fmt::format("POST /appearance/wallpaper HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\nConnection: close\r\n\r\n",
                        body.size()));
    const size_t step = body.size() / parts + 1;
    for (size_t at = 0, n = 0; at < body.size() && n < sendOnly; at += step, ++n) {
      sendAll(std::string_view(body).substr(at, step));
      std::this_thread::sleep_for(pause);
    }
    return fd;
  };
  // A slow client: each part lands well after the decode of the last has
  // caught up, and the image is stored as from a fast one.
  {
    const std::string slow = image(3 << 20, 4);
    const int fd = sendInParts(json({{"mime", "image/png"}, {"data", hash::Base64Encode(slow)}}).dump(), 8,
                               std::chrono::milliseconds(15));
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
    const std::string name = hash::Sha256Hex(slow).substr(0, 16) + ".png";
    EXPECT_EQ(readAll(home_ / "appearance" / name), slow);
    EXPECT_EQ(userConfigAppearance()["wallpaper"]["url"], "/appearance/wallpaper/" + name);
  }
  // The client leaves halfway through a good upload: nothing is stored or named.
  const auto before = files();
  const std::string configured = userConfigAppearance().dump();
  {
    const std::string body = json({{"mime", "image/png"}, {"data", hash::Base64Encode(image(3 << 20, 3))}}).dump();
    // Half of it, then the client is gone.
    const int fd = sendInParts(body, 2, std::chrono::milliseconds(100), 1);
    ::close(fd);
  }
  for (int i = 0; i < 100 && files() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(userConfigAppearance().dump(), configured);
}

TEST_F(SettingsPages, AppearanceSettingsAreBoundedAndAMissingKeyClearsItsSetting) {
  auto r = call(port_, "POST", "/appearance",
                json({{"language", "en"}, {"zoom", 1.2}, {"readSize", 14}, {"fontUi", "Inter"}, {"opacity", 0.4}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The comment written beside the setting gives the range the route keeps.
  EXPECT_NE(servetest::readAll(home_ / "config.toml").find("zoom = 1.2   # whole-interface scale, 0.7..1.8\n"),
            std::string::npos)
      << servetest::readAll(home_ / "config.toml");
  r = call(port_, "POST", "/appearance", json({{"language", "ZH"}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r), json({{"language", "zh"}}));
  EXPECT_EQ(userConfigAppearance(), json({{"language", "zh"}}));

  struct Case {
    json body;
    json want;
  };
  const std::string chinese(67, 'x');  // padding so the cut lands inside a character
  std::string cjk = chinese;
  for (int i = 0; i < 60; ++i) cjk += "黑";  // 3 bytes each: 247 bytes in all
  const std::vector<Case> cases = {
      {{{"zoom", 0.5}}, {{"zoom", 0.7}}},
      {{{"zoom", 2}}, {{"zoom", 1.8}}},
      {{{"zoom", -1}}, json::object()},
      {{{"readSize", 30}}, {{"readSize", 26}}},
      {{{"fontUi", "Inter; color: red"}}, json::object()},
      {{{"fontMono", "a{b}"}}, json::object()},
      {{{"fontUi", std::string(300, 'a')}}, {{"fontUi", std::string(200, 'a')}}},
      {{{"fontUi", cjk}}, {{"fontUi", cjk.substr(0, 199)}}},
  };
  for (const auto& c : cases) {
    auto got = call(port_, "POST", "/appearance", c.body.dump());
    ASSERT_EQ(got.status, 200) << c.body.dump() << got.body;
    EXPECT_EQ(bodyOf(got), c.want) << c.body.dump();
    // What was written reads back: the file still parses.
    EXPECT_EQ(userConfigAppearance(), c.want) << c.body.dump();
  }
  auto big = call(port_, "POST", "/appearance", json({{"fontUi", std::string(70000, 'a')}}).dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(bodyOf(big).value("code", ""), "request.bad_body");
}

TEST_F(SettingsPages, ThemePacksListWithAnEntityTagAndTheChoiceIsChecked) {
  // The user's own pack, with a preview image.
  fs::create_directories(home_ / "themes" / "mine");
  std::ofstream(home_ / "themes" / "mine" / "theme.json")
      << R"({"schemaVersion":1,"name":"Mine","tokens":{"light":{"bg":"#fff"},"dark":{"bg":"#000","radiusMd":"65px"}}})";
  std::ofstream(home_ / "themes" / "mine" / "preview.png", std::ios::binary) << kBluePNG;

  auto r = call(port_, "GET", "/themes");
  ASSERT_EQ(r.status, 200) << r.body;
  json list = bodyOf(r);
  ASSERT_EQ(list.size(), 10u) << r.body;
  json mine;
  for (const auto& p : list)
    if (p["id"] == "mine") mine = p;
  EXPECT_EQ(mine["hasPreview"], true);
  EXPECT_EQ(mine["warnings"], json::array({R"(dark: "65px" is not a valid length value for "radiusMd")"}));
  const std::string tag = header(r, "etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(call(port_, "GET", "/themes", "", "", "If-None-Match: " + tag).status, 304);

  auto missing = call(port_, "POST", "/themes", json({{"id", "x"}}).dump());
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(bodyOf(missing)["code"], "theme.unreadable");
  EXPECT_EQ(bodyOf(missing)["error"], R"(theme: no pack "x")");
  ASSERT_EQ(call(port_, "POST", "/themes", json({{"id", " mine "}}).dump()).status, 204);
  auto after = call(port_, "GET", "/themes", "", "", "If-None-Match: " + tag);
  ASSERT_EQ(after.status, 200);  // the active pack changed the list
  for (const auto& p : bodyOf(after)) EXPECT_EQ(p.value("active", false), p["id"] == "mine") << p["id"];
  ASSERT_EQ(call(port_, "POST", "/themes", json({{"id", ""}}).dump()).status, 204);
  for (const auto& p : bodyOf(call(port_, "GET", "/themes"))) EXPECT_FALSE(p.contains("active"));

  auto preview = call(port_, "GET", "/themes/mine/preview");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, kBluePNG);
  EXPECT_EQ(header(preview, "content-type"), "image/png");
  auto builtin = call(port_, "GET", "/themes/official-noir-gold/background");
  ASSERT_EQ(builtin.status, 200);
  EXPECT_EQ(header(builtin, "content-type"), "image/webp");
  auto icon = call(port_, "GET", "/themes/mine/icon");
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(bodyOf(icon)["params"], json({{"kind", "asset"}, {"name", "icon"}}));
  auto none = call(port_, "GET", "/themes/official-cloudsea-gilt/preview");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(bodyOf(none)["params"]["kind"], "theme");
}

TEST_F(SettingsPages, SurfacePlacementsAreBoundedAndNoneIsLostToAConcurrentEdit) {
  // Edits that run at once each hold the user file from load to save.
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([this, i] {
      auto r = call(port_, "POST", "/surfaces",
                    json({{"surface", "s" + std::to_string(i)}, {"slot", "left"}}).dump());
      EXPECT_EQ(r.status, 204) << r.body;
    });
  }
  for (auto& t : writers) t.join();
  auto r = call(port_, "GET", "/surfaces");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r)["slots"].size(), 16u) << r.body;

  for (int i = 16; i < 64; ++i) {
    ASSERT_EQ(call(port_, "POST", "/surfaces", json({{"surface", "s" + std::to_string(i)}, {"slot", "top"}}).dump())
                  .status,
              204);
  }
  auto full = call(port_, "POST", "/surfaces", json({{"surface", "s64"}, {"slot", "top"}}).dump());
  EXPECT_EQ(full.status, 422);
  EXPECT_EQ(bodyOf(full)["code"], "surface.too_many_slots");
  EXPECT_EQ(bodyOf(full)["params"], json({{"limit", 64}}));
  // Moving or clearing one of the 64 still works; clearing one never placed too.
  EXPECT_EQ(call(port_, "POST", "/surfaces", json({{"surface", "s3"}, {"slot", "right"}}).dump()).status, 204);
  EXPECT_EQ(call(port_, "POST", "/surfaces", json({{"surface", "s4"}, {"slot", ""}}).dump()).status, 204);
  EXPECT_EQ(call(port_, "POST", "/surfaces", json({{"surface", "never"}, {"slot", " "}}).dump()).status, 204);
  json slots = bodyOf(call(port_, "GET", "/surfaces"))["slots"];
  EXPECT_EQ(slots.size(), 63u);
  EXPECT_EQ(slots["s3"], "right");

  for (const json& bad : {json({{"surface", ""}, {"slot", "x"}}), json({{"surface", std::string(129, 's')}}),
                          json({{"surface", "a"}, {"slot", std::string(65, 'x')}})}) {
    auto got = call(port_, "POST", "/surfaces", bad.dump());
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(bodyOf(got)["params"], json({{"field", "surface"}})) << bad.dump();
  }
  const std::string tag = header(r = call(port_, "GET", "/surfaces"), "etag");
  EXPECT_EQ(call(port_, "GET", "/surfaces", "", "", "If-None-Match: " + tag).status, 304);
}

TEST_F(SettingsPages, TheWelcomeFlagIsNeverCachedAndStaysSet) {
  auto r = call(port_, "GET", "/welcome");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "cache-control"), "no-store");
  EXPECT_EQ(bodyOf(r), json({{"seen", false}}));
  ASSERT_EQ(call(port_, "POST", "/welcome").status, 204);
  EXPECT_EQ(bodyOf(call(port_, "GET", "/welcome")), json({{"seen", true}}));
  EXPECT_NE(readAll(home_ / "config.toml").find("welcomed = true"), std::string::npos);
}

}  // namespace
}  // namespace qm
