// The desktop program itself, under an Xvfb the test starts: its page (the
// test's own, in frontend-next/dist of the workspace) drives a real turn of
// the scripted model through the in-process bridge and paints the answer;
// the screenshot is read pixel by pixel.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "desktop_hands_test.h"
#include "serve_fixture_test.h"
#include "platform/process_tree.h"
#include "testing/sanitizer_build.h"
#include "testing/xvfb.h"
#include "testing_dbus/session_bus.h"

namespace qm::servetest {
namespace {

constexpr const char* kReply = "Kestry says hello";

// The page: reads /status, posts /submit, follows qm:event:r1 until
// "turn_done", then paints the answer and a block, green when the answer is
// the expected one (red on any failure). Once painted it closes the window
// when the test puts close.txt beside it.
std::string page() {
  return fmt::format(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; background: #ffffff; width: 100%; height: 100%; overflow: hidden; }}
#reply {{ position: absolute; left: 40px; top: 40px; font: bold 56px sans-serif; color: #000000; }}
#block {{ position: absolute; left: 40px; top: 200px; width: 400px; height: 300px; display: none; }}
</style></head><body><div id="reply"></div><div id="block"></div><script>
const expected = {};
const paint = (text, ok) => {{
  document.getElementById('reply').textContent = text;
  const b = document.getElementById('block');
  b.style.background = ok ? '#00ff00' : '#ff0000';
  b.style.display = 'block';
}};
const closeWhenAsked = async () => {{
  for (;;) {{
    const r = await fetch('/close.txt', {{ cache: 'no-store' }});
    if (r.ok) {{ await qm.call('CloseWindow'); return; }}
    await new Promise((res) => setTimeout(res, 250));
  }}
}};
(async () => {{
  try {{
    const status = await fetch('/status');
    if (status.status !== 200) throw new Error('status ' + status.status);
    await status.json();
    let text = '';
    const done = new Promise((resolve) => qm.on('qm:event:r1', (raw) => {{
      const ev = JSON.parse(raw);
      if (ev.kind === 'text' && ev.text) text += ev.text;
      if (ev.kind === 'turn_done') resolve();
    }}));
    const sent = await fetch('/submit', {{ method: 'POST', headers: {{ 'Content-Type': 'application/json' }},
                                          body: JSON.stringify({{ input: 'hello', format: '' }}) }});
    if (sent.status !== 202) throw new Error('submit ' + sent.status + ' ' + await sent.text());
    await done;
    paint(text, text === expected);
  }} catch (e) {{
    paint(String(e), false);
  }}
  closeWhenAsked();
}})();
</script></body></html>
)HTML",
                     nlohmann::json(kReply).dump());
}

struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};

bool isGreen(const unsigned char* p) { return p[0] < 40 && p[1] > 215 && p[2] < 40; }
bool isRed(const unsigned char* p) { return p[0] > 215 && p[1] < 40 && p[2] < 40; }

class DesktopWindow : public ServeFixture {
 protected:
  void SetUp() override {
    // A token set for `quillmot serve` never locks the window out: no socket serves it.
    writeHome("[serve]\nauth_mode = \"token\"\ntoken = \"for-the-listener-only\"\n\n");
    fs::create_directories(ws_ / "frontend-next" / "dist");
    std::ofstream(ws_ / "frontend-next" / "dist" / "index.html") << page();
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    xvfb_ = std::make_unique<qm::testing::Xvfb>();
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    display_ = xvfb_->Display();
  }
  void TearDown() override {
    for (pid_t p : {first_, second_}) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
    xvfb_.reset();
    if (HasFailure()) {
      for (const char* name : {"a.log", "b.log", "c.log"}) {
        std::ifstream in(tmp_.Path() / name);
        std::stringstream text;
        text << in.rdbuf();
        ADD_FAILURE() << name << ":\n" << text.str();
      }
    }
  }

  // The desktop program in the workspace, its output in the named log.
  pid_t launch(const std::string& log, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"QUILLMOT_HOME", home_.string()},
                                              {"QUILLMOT_STATE_HOME", home_.string()},
                                              {"HOME", home_.string()},
                                              {"DISPLAY", display_},
                                              {"XDG_RUNTIME_DIR", runtime_.string()},
                                              {"GDK_BACKEND", "x11"},
                                              {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                              {"NO_AT_BRIDGE", "1"}};
    if constexpr (qm::testing::kSanitizerBuild) {
      // Debian's GLib and GTK keep no frame pointers: only the slow unwinder
      // gives the whole stack of a block they allocate, which the leak
      // suppressions of their start-up blocks match.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string given = asan ? asan : "";
      env["ASAN_OPTIONS"] = given + (given.empty() ? "" : ":") + "fast_unwind_on_malloc=0";
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string key = kv.substr(0, kv.find('='));
      if (!env.contains(key) && key != "QUILLMOT_DEV" && key != "WAYLAND_DISPLAY") envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string bin = QM_QUILLMOT_DESKTOP_BIN;
    std::vector<char*> argv = {bin.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string path = (tmp_.Path() / log).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, ws_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The exit code, or -1 when the process did not end in time.
  int waitExit(pid_t& pid, std::chrono::seconds limit) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::optional<Image> screenshot() {
    const std::string file = (tmp_.Path() / "shot.png").string();
    const std::string cmd = "import -display " + display_ + " -window root png24:" + file + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    Image img;
    int n = 0;
    unsigned char* data = stbi_load(file.c_str(), &img.w, &img.h, &n, 3);
    if (!data) return std::nullopt;
    img.rgb.assign(data, data + static_cast<size_t>(img.w) * img.h * 3);
    stbi_image_free(data);
    return img;
  }

  // The page painted its green block: the turn ended well.
  bool answerPainted() {
    auto shot = screenshot();
    if (!shot) return false;
    int greens = 0;
    for (int y = 0; y < shot->h; ++y)
      for (int x = 0; x < shot->w; ++x) greens += isGreen(shot->at(x, y));
    return greens > 100000;
  }

  std::string logOf(const char* name) {
    std::ifstream in(tmp_.Path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path runtime_ = tmp_.Path() / "run";
  std::string display_;
  std::unique_ptr<qm::testing::Xvfb> xvfb_;
  pid_t first_ = -1;
  pid_t second_ = -1;
};

TEST_F(DesktopWindow, ThePageDrivesATurnThroughTheBridgeAndASecondLaunchRaisesTheWindow) {
  provider_.Enqueue(ScriptedTurn().TextDeltas({"Kestry says ", "hello"}));
  first_ = launch("a.log");

  // The painted answer: a green block of the page's size, text above it.
  int left = -1, top = -1, greens = 0, reds = 0;
  std::optional<Image> shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot();
        if (!shot) return false;
        greens = reds = 0;
        left = top = -1;
        for (int y = 0; y < shot->h; ++y) {
          for (int x = 0; x < shot->w; ++x) {
            const unsigned char* p = shot->at(x, y);
            if (isGreen(p)) {
              if (greens++ == 0) left = x, top = y;
            } else if (isRed(p)) {
              ++reds;
            }
          }
        }
        return greens > 0 || reds > 1000;
      },
      std::chrono::seconds(120)))
      << "no block was painted";
  ASSERT_EQ(reds, 0) << "the page painted its failure";
  EXPECT_GT(greens, 400 * 300 * 9 / 10);
  // The answer's text in the 160 rows above the block: dark glyphs on the white page.
  int dark = 0, white = 0;
  for (int y = std::max(0, top - 170); y < top - 10; ++y) {
    for (int x = left; x < std::min(shot->w, left + 700); ++x) {
      const unsigned char* p = shot->at(x, y);
      if (p[0] < 90 && p[1] < 90 && p[2] < 90) ++dark;
      if (p[0] > 240 && p[1] > 240 && p[2] > 240) ++white;
    }
  }
  EXPECT_GT(dark, 500) << "no text above the block";
  EXPECT_GT(white, 20000) << "the text area is not the page";

  // A second launch hands over and exits 0; the first raises its window.
  second_ = launch("b.log");
  EXPECT_EQ(waitExit(second_, std::chrono::seconds(60)), 0) << logOf("b.log");
  EXPECT_TRUE(eventually([&] { return logOf("a.log").find("kestry: raised the window") != std::string::npos; }));

  // With QUILLMOT_DEV a launch opens a window of its own, with a session of
  // its own, and runs its turn beside the first.
  provider_.Enqueue(ScriptedTurn().Text(kReply));
  second_ = launch("c.log", {{"QUILLMOT_DEV", "1"}});
  EXPECT_TRUE(provider_.WaitForRequests(2, std::chrono::seconds(120)));

  // Both pages close their windows: one hub shut-down each, exit 0.
  std::ofstream(ws_ / "frontend-next" / "dist" / "close.txt") << "close\n";
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
  EXPECT_EQ(waitExit(second_, std::chrono::seconds(120)), 0) << logOf("c.log");
  EXPECT_EQ(logOf("c.log").find("handed over"), std::string::npos);
  const std::string a = logOf("a.log");
  size_t shutdowns = 0;
  for (size_t at = 0; (at = a.find("kestry: closing", at)) != std::string::npos; ++at) ++shutdowns;
  EXPECT_EQ(shutdowns, 1u) << a;

  // The transcripts hold the answers, and no lease is left.
  int transcripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".lease.json")) << e.path();
    if (!name.ends_with(".jsonl")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      if (m.is_object() && m.contains("role") && m["role"] == "assistant" && m.contains("content") &&
          m["content"] == kReply) {
        ++transcripts;
        break;
      }
    }
  }
  EXPECT_EQ(transcripts, 2);
}

bool isPageBackground(const unsigned char* p) { return p[0] == 0x11 && p[1] == 0x14 && p[2] == 0x18; }
bool isAccent(const unsigned char* p) { return p[0] == 0x4f && p[1] == 0x7c && p[2] == 0xff; }

// With no front end on disk the window shows the built-in page, served by its
// own pane; a token set for `quillmot serve` asks nothing of it. A user types
// a prompt, allows the tool the turn asks for, and opens the window's own
// settings, whose controls reach the window's methods.
TEST_F(DesktopWindow, WithoutAFrontEndTheBuiltInPageRunsATurnAndReachesTheWindowsMethods) {
  fs::remove_all(ws_ / "frontend-next");
  writeHome("[serve]\nauth_mode = \"token\"\ntoken = \"for-the-listener-only\"\n\n[permissions]\nask = [\"Bash\"]\n\n");
  provider_.Enqueue(
      ScriptedTurn().ToolUse("b1", "bash", {R"({"command":"touch made-by-bash.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text(kReply));
  DesktopHands hands(display_);
  ASSERT_TRUE(hands.Ok());
  first_ = launch("a.log");

  std::optional<DesktopHands::Found> win;
  std::optional<Image> shot;
  auto pixels = [&](const std::function<bool(const unsigned char*)>& is) {
    int n = 0;
    for (int y = 0; shot && y < shot->h; ++y)
      for (int x = 0; x < shot->w; ++x) n += is(shot->at(x, y)) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually(
      [&] {
        win = hands.Find("Quillmot Kestry");
        shot = screenshot();
        return win && pixels(isPageBackground) > 100000;
      },
      std::chrono::seconds(120)))
      << "the built-in page did not show";
  // The page's scripts run before its first paint; its requests need no token.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  hands.Focus(*win);
  hands.Click(win->x + win->width / 2, win->y + win->height - 30);  // the composer
  std::this_thread::sleep_for(std::chrono::milliseconds(500));      // its focus settles before the first key
  hands.Type("make the file");
  hands.Press("Return");

  auto asked = [&](std::string_view text) {
    for (const auto& r : provider_.Requests()) {
      if (r.path.ends_with("/chat/completions") && r.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return asked("make the file"); }, std::chrono::seconds(60)))
      << "the typed prompt never reached the model: " <<
      [&] {
        std::string all;
        for (const auto& r : provider_.Requests())
          all += r.path + " " + r.body.substr(std::min(r.body.size(), r.body.rfind("\"role\":\"user\"")), 400) + "\n";
        return all;
      }();

  // The approval reaches the page through its event stream: its "Allow once"
  // button is the first button-wide run of accent colour, a few rows high,
  // above the composer (the card's border is one row, and wider).
  int bandY = -1, bandX = -1;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot();
        if (!shot) return false;
        const int limit = std::min(shot->h, win->y + win->height - 90);
        int rows = 0;
        for (int y = std::max(0, win->y + 60); y < limit; ++y) {
          int best = 0, bestEnd = 0;
          for (int x = win->x, run = 0; x < std::min(shot->w, win->x + win->width); ++x) {
            run = isAccent(shot->at(x, y)) ? run + 1 : 0;
            if (run > best) best = run, bestEnd = x;
          }
          rows = best >= 60 && best <= 300 ? rows + 1 : 0;
          if (rows == 6) {
            bandY = y;
            bandX = bestEnd - best / 2;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)))
      << "no approval showed in the page";
  hands.Click(bandX, bandY);
  EXPECT_TRUE(eventually([&] { return fs::exists(ws_ / "made-by-bash.txt"); }, std::chrono::seconds(60)))
      << "the allowed tool did not run";
  EXPECT_TRUE(eventually([&] { return provider_.Requests().size() >= 2 && provider_.PendingTurns() == 0; },
                         std::chrono::seconds(60)));

  // The window's settings (Ctrl+,) open on the folder picker: the system's
  // folder dialog, titled by the window's catalog, comes up and is cancelled.
  hands.Focus(*win);
  hands.Press("comma", true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  hands.Press("Return");
  std::optional<DesktopHands::Found> dialog;
  ASSERT_TRUE(
      eventually([&] { return bool(dialog = hands.Find("Choose a working folder")); }, std::chrono::seconds(30)))
      << "the folder picker did not open";
  hands.Focus(*dialog);
  hands.Press("Escape");
  EXPECT_TRUE(eventually([&] { return !hands.Find("Choose a working folder"); }, std::chrono::seconds(30)));

  // The next control is the tray icon's switch: turned off, the user file says so.
  hands.Focus(*win);
  hands.Press("Tab");
  hands.Press("space");
  auto userFile = [&] {
    std::ifstream in(home_ / "config.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(
      eventually([&] { return userFile().find("tray = \"off\"") != std::string::npos; }, std::chrono::seconds(30)))
      << userFile();
  EXPECT_NE(userFile().find("for-the-listener-only"), std::string::npos) << "the [serve] settings were lost";

  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
  EXPECT_NE(logOf("a.log").find("kestry: the window shows the built-in page"), std::string::npos) << logOf("a.log");
  // The transcript holds the answer that followed the allowed tool.
  int answers = 0;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (!e.path().filename().string().ends_with(".jsonl")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto m = nlohmann::json::parse(line, nullptr, false);
      answers += m.is_object() && m.contains("content") && m["content"].is_string() && m["content"] == kReply &&
                 m.value("role", "") == "assistant";
    }
  }
  EXPECT_EQ(answers, 1);
}

// The page of the storage move: after a turn it moves the state root into
// target through the window's routes, waits for the move to end, and paints
// green when nothing is left behind and the session reads back from target.
std::string movePage(const std::string& target) {
  return fmt::format(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body {{ margin: 0; background: #ffffff; width: 100%; height: 100%; overflow: hidden; }}
#reply {{ position: absolute; left: 40px; top: 20px; right: 40px; font: 18px sans-serif; color: #000000; word-break: break-all; }}
#block {{ position: absolute; left: 40px; top: 300px; width: 400px; height: 300px; display: none; }}
</style></head><body><div id="reply"></div><div id="block"></div><script>
const target = {}, expected = {};
const paint = (text, ok) => {{
  document.getElementById('reply').textContent = text;
  const b = document.getElementById('block');
  b.style.background = ok ? '#00ff00' : '#ff0000';
  b.style.display = 'block';
}};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const post = (path, body) => fetch(path, {{ method: 'POST', headers: {{ 'Content-Type': 'application/json' }}, body: JSON.stringify(body) }});
const read = async (path) => (await fetch(path, {{ cache: 'no-store' }})).json();
(async () => {{
  try {{
    const done = new Promise((resolve) => qm.on('qm:event:r1', (raw) => {{
      if (JSON.parse(raw).kind === 'turn_done') resolve();
    }}));
    const sent = await post('/submit', {{ input: 'hello', format: '' }});
    if (sent.status !== 202) throw new Error('submit ' + sent.status);
    await done;
    const plan = await (await post('/storage/plan', {{ root: 'state', dir: target }})).json();
    if (!plan.ok) throw new Error('plan ' + JSON.stringify(plan));
    let moved;
    for (let i = 0; i < 100; i++) {{
      moved = await post('/storage/move', {{ root: 'state', dir: target }});
      if (moved.status !== 409) break;  // the turn may still be landing
      await sleep(100);
    }}
    if (moved.status !== 200) throw new Error('move ' + moved.status + ' ' + await moved.text());
    let view = {{}};
    for (let i = 0; i < 1200 && !(view.move && view.move.done); i++) {{
      await sleep(100);
      view = await read('/storage');
    }}
    if (!view.move || !view.move.done || view.move.err || view.move.detail || view.leftBehind || view.pending) {{
      throw new Error('storage ' + JSON.stringify(view));
    }}
    const status = await read('/status');
    if (!(status.sessionPath || '').startsWith(target + '/')) throw new Error('session at ' + status.sessionPath);
    const history = await read('/history');
    if (!history.some((m) => m.role === 'assistant' && m.content === expected)) throw new Error('history ' + JSON.stringify(history));
    paint('moved', true);
  }} catch (e) {{
    paint(String(e), false);
  }}
}})();
</script></body></html>
)HTML",
                     nlohmann::json(target).dump(), nlohmann::json(kReply).dump());
}

// From the window, the user moves the folder that holds the sessions into
// another one: the move ends with nothing for the user to clean up, the
// session reads back from the new folder, and the old one is gone.
TEST_F(DesktopWindow, FromTheWindowTheSessionsFolderMovesAndTheSessionReadsBackFromIt) {
  const fs::path target = tmp_.Path() / "moved-state";
  std::ofstream(ws_ / "frontend-next" / "dist" / "index.html") << movePage(target.string());
  // Each build has something to say: the rebuild after the move says it too.
  writeHome("[serve]\nauth_mode = \"token\"\ntoken = \"for-the-listener-only\"\n\n"
            "[agent]\nsystem_prompt_file = \"missing-prompt.md\"\n\n");
  provider_.Enqueue(ScriptedTurn().Text(kReply));
  // The state root lives in the home root, where no variable pins it.
  first_ = launch("a.log", {{"QUILLMOT_STATE_HOME", ""}});
  std::optional<Image> shot;
  int greens = 0, reds = 0;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot();
        greens = reds = 0;
        for (int y = 0; shot && y < shot->h; ++y)
          for (int x = 0; x < shot->w; ++x) greens += isGreen(shot->at(x, y)), reds += isRed(shot->at(x, y));
        return greens > 100000 || reds > 100000;
      },
      std::chrono::seconds(180)))
      << "the page painted nothing";
  ASSERT_GT(greens, 100000) << "the page painted its failure, the storage view it read above the red block";

  // The transcript is in the new folder alone, and config.toml says where it went.
  std::vector<fs::path> transcripts;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".jsonl") || name.ends_with(".wire.jsonl") || name.ends_with(".events.jsonl")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(kReply) != std::string::npos) transcripts.push_back(e.path());
  }
  EXPECT_EQ(transcripts.size(), 1u) << [&] {
    std::string all;
    for (const auto& t : transcripts) all += t.string() + "\n";
    return all;
  }();
  for (const char* owned : {"projects", "sessions", "archive", "stats"}) EXPECT_FALSE(fs::exists(home_ / owned)) << owned;
  std::ifstream in(home_ / "config.toml");
  std::stringstream config;
  config << in.rdbuf();
  EXPECT_NE(config.str().find("state = " + nlohmann::json(target.string()).dump()), std::string::npos) << config.str();
  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
}

// The window is frameless: the built-in page's header is its title bar, and
// dragging its bare background moves the window.
TEST_F(DesktopWindow, DraggingTheHeaderOfTheBuiltInPageMovesTheWindow) {
  fs::remove_all(ws_ / "frontend-next");
  DesktopHands hands(display_);
  ASSERT_TRUE(hands.Ok());
  first_ = launch("a.log");
  std::optional<DesktopHands::Found> win;
  ASSERT_TRUE(eventually(
      [&] {
        win = hands.Find("Quillmot Kestry");
        auto shot = screenshot();
        int page = 0;
        for (int y = 0; shot && y < shot->h; ++y)
          for (int x = 0; x < shot->w; ++x) page += isPageBackground(shot->at(x, y));
        return win && page > 100000;
      },
      std::chrono::seconds(120)))
      << "the built-in page did not show";
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its scripts have run
  const DesktopHands::Found before = *win;
  // The header's spacer, between the session's state and the model picker.
  hands.Drag(before.x + before.width * 3 / 10, before.y + 18, -120, 90);
  EXPECT_TRUE(eventually(
      [&] {
        win = hands.Find("Quillmot Kestry");
        return win && std::abs(win->x - (before.x - 120)) <= 8 && std::abs(win->y - (before.y + 90)) <= 8;
      },
      std::chrono::seconds(20)))
      << "the window stayed at " << before.x << "," << before.y << ": now " << (win ? win->x : -1) << ","
      << (win ? win->y : -1);
  // A press on a control of the header moves nothing.
  const DesktopHands::Found moved = *win;
  hands.Drag(moved.x + moved.width - 20, moved.y + 18, 100, 100);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  win = hands.Find("Quillmot Kestry");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->x, moved.x);
  EXPECT_EQ(win->y, moved.y);
  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
}

// The single-instance socket lives in the runtime folder, whatever its length
// (a socket's path holds 108 bytes).
TEST_F(DesktopWindow, UnderALongRuntimeFolderASecondLaunchRaisesTheRunningWindow) {
  const fs::path longRun = tmp_.Path() / std::string(120, 'r');
  fs::create_directories(longRun);
  ::chmod(longRun.c_str(), 0700);
  DesktopHands hands(display_);
  ASSERT_TRUE(hands.Ok());
  first_ = launch("a.log", {{"XDG_RUNTIME_DIR", longRun.string()}});
  ASSERT_TRUE(eventually([&] { return bool(hands.Find("Quillmot Kestry")); }, std::chrono::seconds(120)))
      << "no window";
  second_ = launch("b.log", {{"XDG_RUNTIME_DIR", longRun.string()}});
  EXPECT_EQ(waitExit(second_, std::chrono::seconds(60)), 0) << logOf("b.log");
  EXPECT_TRUE(eventually([&] { return logOf("a.log").find("kestry: raised the window") != std::string::npos; }))
      << logOf("a.log");
  ASSERT_EQ(::kill(first_, SIGTERM), 0);
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
}

TEST_F(DesktopWindow, WithoutADisplayEachStartExitsOneAndFiveCrashLogsStay) {
  for (int i = 0; i < 6; ++i) {
    first_ = launch("a.log", {{"QUILLMOT_DEV", "1"}, {"DISPLAY", ":4099"}});
    ASSERT_EQ(waitExit(first_, std::chrono::seconds(120)), 1) << logOf("a.log");
  }
  const std::string want = "quillmot-next: window: cannot open the display";
  EXPECT_NE(logOf("a.log").find(want), std::string::npos);
  const fs::path logs = home_ / "logs";
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::regex name(R"(kestry-\d{8}-\d{6}-\d+\.log)");
  int count = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    const std::string n = e.path().filename().string();
    ASSERT_TRUE(std::regex_match(n, name)) << n;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(want), std::string::npos) << n;
    ++count;
  }
  EXPECT_EQ(count, 5);
}

// Closing to the tray needs a tray: with no session bus no icon can bring a
// hidden window back, so closing quits whatever the configuration says.
TEST_F(DesktopWindow, WithoutASessionBusClosingQuitsEvenWhenClosingToTheTrayIsOn) {
  writeHome("[desktop]\nclose_behavior = \"background\"\n\n");
  provider_.Enqueue(ScriptedTurn().Text(kReply));
  first_ = launch("a.log", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_.Path() / "no-bus").string()}});
  ASSERT_TRUE(eventually([&] { return answerPainted(); }, std::chrono::seconds(120))) << "the turn did not end well";
  std::ofstream(ws_ / "frontend-next" / "dist" / "close.txt") << "close\n";
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
  EXPECT_NE(logOf("a.log").find("kestry: closing"), std::string::npos);
}

// SIGTERM, or SIGHUP of a closed terminal, ends the program as closing its
// window does: the pane saves its session and gives its lease back, and the
// exit is clean.
TEST_F(DesktopWindow, ATerminationRequestClosesAsTheWindowDoesAndLeavesNoLease) {
  auto leases = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.path().filename().string().ends_with(".lease.json")) out.push_back(e.path().string());
    }
    return out;
  };
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGHUP");
    const char* log = sig == SIGTERM ? "a.log" : "b.log";
    provider_.Enqueue(ScriptedTurn().Text(kReply));
    first_ = launch(log);
    ASSERT_TRUE(eventually([&] { return answerPainted(); }, std::chrono::seconds(120))) << "the turn did not end well";
    ASSERT_FALSE(leases().empty()) << "the running pane holds no lease";
    ASSERT_EQ(::kill(first_, sig), 0);
    EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf(log);
    EXPECT_NE(logOf(log).find("kestry: closing"), std::string::npos) << logOf(log);
    EXPECT_EQ(leases(), std::vector<std::string>{});
  }
}

// Each fatal signal leaves a report; the next start keeps the ten newest.
TEST_F(DesktopWindow, TwelveCrashesLeaveTheTenNewestReports) {
  // A page that paints at once: the program is up, its crash capture installed.
  std::ofstream(ws_ / "frontend-next" / "dist" / "index.html")
      << "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>";
  const fs::path reports = home_ / "cli-crash-reports";
  auto names = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reports, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto upAndPainted = [&] {
    auto shot = screenshot();
    if (!shot) return false;
    int greens = 0;
    for (int y = 0; y < shot->h; y += 4)
      for (int x = 0; x < shot->w; x += 4) greens += isGreen(shot->at(x, y));
    return greens > 10000;
  };
  std::vector<std::string> all;
  for (size_t i = 0; i < 12; ++i) {
    first_ = launch("a.log");
    ASSERT_TRUE(eventually(upAndPainted, std::chrono::seconds(120))) << i;
    ASSERT_EQ(::kill(first_, SIGSEGV), 0);
    EXPECT_EQ(waitExit(first_, std::chrono::seconds(60)), 128 + SIGSEGV) << i;
    // This start kept at most ten, and the crash added its own.
    const std::vector<std::string> now = names();
    ASSERT_EQ(now.size(), std::min<size_t>(i, 10) + 1) << i;
    for (const auto& n : now)
      if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
  }
  EXPECT_EQ(all.size(), 12u);
  first_ = launch("a.log");
  ASSERT_TRUE(eventually([&] { return names().size() == 10; }, std::chrono::seconds(120))) << names().size();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names(), std::vector<std::string>(all.begin() + 2, all.end()));
}

}  // namespace
}  // namespace qm::servetest

// ---- the tray, the notifications and the renderer's recovery ----

namespace qm::servetest {
namespace {

// A page that runs one turn whose approval it grants once the test puts
// approve.txt beside it, paints green when the turn ends, and closes the
// window when close.txt appears.
std::string approvingPage() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: #ffffff; width: 100%; height: 100%; overflow: hidden; }
#block { position: absolute; left: 40px; top: 200px; width: 400px; height: 300px; display: none; }
</style></head><body><div id="block"></div><script>
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const waitFor = async (file) => {
  for (;;) {
    const r = await fetch(file, { cache: 'no-store' });
    if (r.ok) return;
    await sleep(250);
  }
};
const paint = (ok) => {
  const b = document.getElementById('block');
  b.style.background = ok ? '#00ff00' : '#ff0000';
  b.style.display = 'block';
};
const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                          body: JSON.stringify(body) });
(async () => {
  try {
    const asked = new Set();
    const done = new Promise((resolve) => qm.on('qm:event:r1', async (raw) => {
      const ev = JSON.parse(raw);
      if (ev.kind === 'approval_request' && ev.approval && !asked.has(ev.approval.id)) {
        asked.add(ev.approval.id);
        await waitFor('/approve.txt');
        await post('/approve', { id: ev.approval.id, allow: true, session: false });
      }
      if (ev.kind === 'turn_done') resolve(ev);
    }));
    const sent = await post('/submit', { input: 'make the file', format: '' });
    if (sent.status !== 202) throw new Error('submit ' + sent.status);
    const ev = await done;
    paint(!ev.error && asked.size === 1);
  } catch (e) {
    paint(false);
  }
  await waitFor('/close.txt');
  await qm.call('CloseWindow');
})();
</script></body></html>
)HTML";
}

// A page that paints a block in the colour that colour.txt names when it loads.
std::string colourPage() {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: #ffffff; width: 100%; height: 100%; overflow: hidden; }
#block { position: absolute; left: 40px; top: 200px; width: 400px; height: 300px; }
</style></head><body><div id="block"></div><script>
fetch('/colour.txt', { cache: 'no-store' }).then((r) => r.text()).then((c) => {
  document.getElementById('block').style.background = c.trim();
});
</script></body></html>
)HTML";
}

class DesktopShell : public DesktopWindow {
 protected:
  void SetUp() override {
    DesktopWindow::SetUp();
    ASSERT_FALSE(bus_.Address().empty()) << "no dbus-daemon";
  }
  pid_t launchOnBus(const std::string& log) {
    return launch(log, {{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()}, {"QUILLMOT_DEV", "1"}});
  }
  void writePage(const std::string& html) {
    std::ofstream(ws_ / "frontend-next" / "dist" / "index.html") << html;
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(ws_ / "frontend-next" / "dist" / name) << text;
  }
  // Pixels of the screen in a colour.
  int count(const std::function<bool(const unsigned char*)>& is) {
    auto shot = screenshot();
    if (!shot) return -1;
    int n = 0;
    for (int y = 0; y < shot->h; ++y) {
      for (int x = 0; x < shot->w; ++x) n += is(shot->at(x, y)) ? 1 : 0;
    }
    return n;
  }
  // The tooltip's text (its title), without the picture beside it.
  std::string tooltip(const std::string& item) {
    auto t = bus_.Property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
    if (!t) return t.error().Message();
    std::smatch m;
    static const std::regex title(R"(\], '([^']*)', '[^']*'\)$)");
    return std::regex_search(*t, m, title) ? std::string(m[1]) : "no title";
  }
  bool amber(const std::string& item) {
    auto px = bus_.IconPixmap(item);
    if (!px) return false;
    for (size_t i = 0; i + 3 < px->ARGB.size(); i += 4) {
      if (px->ARGB[i] == 255) return px->ARGB[i + 1] == 0xAD && px->ARGB[i + 2] == 0x72 && px->ARGB[i + 3] == 0x27;
    }
    return false;
  }
  int menuItem(const std::string& item, const std::string& label) {
    auto layout = bus_.Call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "(0, -1, @as [])");
    if (!layout) return 0;
    const std::regex entry(R"(<\((\d+), \{'label': <')" + label + "'>");
    std::smatch m;
    return std::regex_search(*layout, m, entry) ? std::stoi(m[1]) : 0;
  }
  bool click(const std::string& item, int id) {
    return bool(bus_.Call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          "(" + std::to_string(id) + ", 'clicked', <''>, uint32 0)"));
  }
  std::string userFile() {
    std::ifstream in(home_ / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The web processes the desktop started (below it in the process tree).
  std::vector<pid_t> webProcesses(pid_t top) {
    std::vector<pid_t> out;
    for (const auto& p : platform::HostProcessTree(static_cast<uint32_t>(top)).value_or(std::vector<platform::ProcessEntry>{})) {
      if (p.exe.starts_with("webkitwebproces")) out.push_back(static_cast<pid_t>(p.pid));
    }
    return out;
  }

  qm::testing::SessionBus bus_;
};

bool isMagenta(const unsigned char* p) { return p[0] > 200 && p[1] < 40 && p[2] > 200; }
bool isBlue(const unsigned char* p) { return p[0] < 40 && p[1] < 40 && p[2] > 215; }
bool isYellow(const unsigned char* p) { return p[0] > 215 && p[1] > 215 && p[2] < 40; }

TEST_F(DesktopShell, TheTrayShowsAWaitingApprovalNotifiesAndItsMenuKeepsTheProgramRunningThenQuits) {
  writeHome("[notifications]\nenabled = true\n\n[permissions]\nask = [\"Bash\"]\n\n");
  writePage(approvingPage());
  provider_.Enqueue(ScriptedTurn().ToolUse("b1", "bash", {R"({"command":"touch made-by-bash.txt"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("made"));
  first_ = launchOnBus("a.log");

  ASSERT_TRUE(bus_.WaitForItems(1, std::chrono::seconds(120))) << "no tray item registered";
  const std::string item = bus_.Items()[0];
  // The approval waits: amber, and the tooltip counts the waiting pane as running too.
  EXPECT_TRUE(eventually([&] {
    return tooltip(item).find("Quillmot Kestry — 1 waiting for you · 1 running") != std::string::npos;
  }, std::chrono::seconds(120))) << tooltip(item);
  EXPECT_TRUE(amber(item));
  ASSERT_TRUE(bus_.WaitForNotifications(1));
  EXPECT_EQ(bus_.Notifications()[0].App, "Quillmot");
  EXPECT_EQ(bus_.Notifications()[0].Summary, "Quillmot");
  EXPECT_EQ(bus_.Notifications()[0].Body, "Approval needed");

  put("approve.txt", "yes\n");
  ASSERT_TRUE(bus_.WaitForNotifications(2));
  EXPECT_EQ(bus_.Notifications()[1].Body, "Turn finished");
  EXPECT_TRUE(eventually([&] { return count(isGreen) > 100000; }, std::chrono::seconds(60))) << "the turn did not end well";
  EXPECT_TRUE(fs::exists(ws_ / "made-by-bash.txt"));
  EXPECT_TRUE(eventually([&] { return tooltip(item).find("Quillmot Kestry — Nothing running") != std::string::npos; }))
      << tooltip(item);

  // Keep running when the window is closed: written, and a close hides the window.
  const int stay = menuItem(item, "Keep running when the window is closed");
  ASSERT_GT(stay, 0);
  ASSERT_TRUE(click(item, stay));
  EXPECT_TRUE(eventually([&] { return userFile().find("close_behavior = \"background\"") != std::string::npos; }))
      << userFile();
  put("close.txt", "close\n");
  EXPECT_TRUE(eventually([&] { return count(isGreen) == 0; }, std::chrono::seconds(60))) << "the window stayed";
  int status = 0;
  EXPECT_EQ(::waitpid(first_, &status, WNOHANG), 0) << "the program ended instead of hiding";

  // Quit from the menu: every pane saves, exit 0.
  const int quit = menuItem(item, "Quit Quillmot");
  ASSERT_GT(quit, 0);
  ASSERT_TRUE(click(item, quit));
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
  EXPECT_NE(logOf("a.log").find("kestry: closing"), std::string::npos);
}

TEST_F(DesktopShell, WithTheTrayOffNoItemStartsAndClosingQuits) {
  writeHome("[desktop]\ntray = \"off\"\nclose_behavior = \"background\"\n\n");
  provider_.Enqueue(ScriptedTurn().Text(kReply));
  first_ = launchOnBus("a.log");
  EXPECT_TRUE(eventually([&] { return count(isGreen) > 100000; }, std::chrono::seconds(120)));
  EXPECT_TRUE(bus_.Items().empty());
  put("close.txt", "close\n");
  EXPECT_EQ(waitExit(first_, std::chrono::seconds(120)), 0) << logOf("a.log");
  EXPECT_TRUE(bus_.Items().empty());
  EXPECT_TRUE(bus_.Notifications().empty()) << "notifications are off by default";
}

TEST_F(DesktopShell, AKilledWebProcessReloadsThePageButNotTwiceWithinThirtySeconds) {
  writePage(colourPage());
  put("colour.txt", "#0000ff\n");
  first_ = launchOnBus("a.log");
  ASSERT_TRUE(eventually([&] { return count(isBlue) > 100000; }, std::chrono::seconds(120))) << "no page";

  put("colour.txt", "#ff00ff\n");
  auto web = webProcesses(first_);
  ASSERT_FALSE(web.empty()) << "no web process below the desktop";
  const auto firstCrash = std::chrono::steady_clock::now();
  for (pid_t p : web) ::kill(p, SIGKILL);
  EXPECT_TRUE(eventually([&] { return count(isMagenta) > 100000; }, std::chrono::seconds(60)))
      << "the page was not reloaded";

  // A second crash at once: no reload, so the new colour never shows. "At
  // once" is within the program's 30 s of the first reload, which started at
  // the first crash; a machine that took most of that to paint the reloaded
  // page cannot show it.
  const auto painted = std::chrono::steady_clock::now() - firstCrash;
  if (painted > std::chrono::seconds(20)) {
    GTEST_SKIP() << "the reloaded page took " << std::chrono::duration_cast<std::chrono::seconds>(painted).count()
                 << " s to paint: too near the 30 s after which a reload is allowed again (needs a quieter machine)";
  }
  put("colour.txt", "#ffff00\n");
  EXPECT_TRUE(eventually([&] { return !webProcesses(first_).empty(); }));
  for (pid_t p : webProcesses(first_)) ::kill(p, SIGKILL);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(count(isYellow), 0) << "reloaded again within 30 s";
  int status = 0;
  EXPECT_EQ(::waitpid(first_, &status, WNOHANG), 0) << "the program ended";
}

}  // namespace
}  // namespace qm::servetest
