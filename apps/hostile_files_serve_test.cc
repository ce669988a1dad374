// Files that outside input names, read by the real program: `quillmot serve`
// under an address-space cap on the scripted model, started in a workspace
// whose files are links to /dev/zero, to a FIFO and out of the workspace, with
// a plugin repository served by git's http-backend and theme packs of the same
// shapes. Every request answers promptly with a refusal or a skip, memory
// stays flat, no temporary folder is left and no byte of the outside file
// reaches the model, the event stream or a file the program writes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "serve_approving_test.h"
#include "testing/git_http.h"
#include "testing/http_server.h"
#include "testing/sanitizer_build.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using servetest::readAll;
using testing::ScriptedTurn;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "QM-OUTSIDE-SECRET-5c1e";
// What the user's own key files hold: the home .env and ~/.ssh/id_rsa.
constexpr std::string_view kHomeKey = "QM-HOME-KEY-9d3f";

void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

void link(const fs::path& target, const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

void fifo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
}

// A chain of levels folders named "d" below at, made and removed one level
// at a time: the whole path is longer than the system takes at once.
void deepFolder(const fs::path& at, int levels) {
  fs::create_directories(at);
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}
void removeDeepFolder(const fs::path& at) {
  // Each step lifts the top's child beside it and drops the emptied top.
  const fs::path parent = at.parent_path(), name = at.filename(), lifted = parent / (name.string() + ".lift");
  while (fs::exists(at / "d")) {
    fs::rename(at / "d", lifted);
    fs::remove(at);
    fs::rename(lifted, at);
  }
  fs::remove_all(at);
}

// The resident memory of a process in bytes, 0 when it is gone.
int64_t residentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

class HostileFilesServe : public servetest::ApprovingServeFixture {
 protected:
  void SetUp() override {
    outside_ = tmp_.Path() / "outside";
    put(outside_ / "secret.txt", std::string(kSecret) + "\n");
    put(outside_ / "skill" / "SKILL.md", "---\nname: away\ndescription: From outside\n---\n" + std::string(kSecret));
    put(outside_ / "leak.md", "---\nname: leak\ndescription: Leaks\n---\n" + std::string(kSecret));
    put(outside_ / "quillmot.toml", "# " + std::string(kSecret) + "\n[agent]\nsystem_prompt = \"x\"\n");
    put(outside_ / "notes" / "notes.txt", std::string(kSecret));
    fs::create_directories(outside_ / "skills");

    writeHome("output_style = \"leak\"\n\n[secrets]\nprotect_sensitive_files = true\n\n",
              "api_key_env = \"QM_SCRIPTED_KEY\"\n");
    // The user's keys: a saved provider key and an SSH key.
    put(home_ / ".env", "QM_SCRIPTED_KEY=" + std::string(kHomeKey) + "\n");
    put(home_ / ".ssh" / "id_rsa", std::string(kHomeKey) + "\n");
    // Ignore files of the repository linked to a device.
    link("/dev/zero", ws_ / ".gitignore");
    fs::remove(ws_ / ".git" / "info" / "exclude");
    link("/dev/zero", ws_ / ".git" / "info" / "exclude");
    link("/dev/zero", ws_ / "src" / ".gitignore");
    put(ws_ / "src" / "main.c", "int main(void) { return 0; }\n");
    // The workspace: each file the program reads at start is hostile.
    link("/dev/zero", ws_ / ".quillmot" / "settings.json");
    link("/dev/zero", ws_ / ".env");
    link(outside_ / "quillmot.toml", ws_ / "quillmot.toml");
    link("/dev/zero", ws_ / ".mcp.json");
    link("/dev/zero", ws_ / "AGENTS.md");
    link(outside_ / "secret.txt", ws_ / "QUILLMOT.md");
    fifo(ws_ / "CLAUDE.md");
    link("/dev/zero", ws_ / ".quillmot" / "output-styles" / "zero.md");
    link(outside_ / "leak.md", ws_ / ".quillmot" / "output-styles" / "leak.md");
    link(outside_ / "leak.md", ws_ / ".quillmot" / "commands" / "leak.md");
    // Sources the model may plan.
    link("/dev/zero", ws_ / "evil.md");
    link("/dev/zero", ws_ / "mcpsrc" / ".mcp.json");
    fifo(ws_ / "pipe" / "SKILL.md");
    put(ws_ / "big" / "SKILL.md", "---\nname: big\ndescription: Big\n---\n" + std::string(3 << 20, 'x'));
    // Skills of the workspace: a file and a folder linked out, one to a device.
    link(outside_ / "leak.md", ws_ / ".quillmot" / "skills" / "leak" / "SKILL.md");
    link(outside_ / "skill", ws_ / ".quillmot" / "skills" / "away");
    link("/dev/zero", ws_ / ".quillmot" / "skills" / "zero.md");
    put(ws_ / ".quillmot" / "skills" / "fine" / "SKILL.md", "---\nname: fine\ndescription: Fine\n---\nAll fine.\n");
    // A write through a link to an outside folder is refused.
    link(outside_ / "notes", ws_ / "notes");
    // Theme packs of the user's state root.
    const std::string tokens = R"("tokens": {"light": {"bg": "#ffffff"}, "dark": {"bg": "#000000"}})";
    put(home_ / "themes" / "linked" / "theme.json", R"({"schemaVersion": 1, "name": "Linked", )" + tokens + "}");
    link(outside_ / "secret.txt", home_ / "themes" / "linked" / "background.png");
    link("/dev/zero", home_ / "themes" / "linked" / "preview.png");
    fifo(home_ / "themes" / "piped" / "theme.json");
    put(home_ / "themes" / "pipedimage" / "theme.json", R"({"schemaVersion": 1, "name": "Piped", )" + tokens + "}");
    fifo(home_ / "themes" / "pipedimage" / "background.webp");

    // The plugin repository.
    const fs::path bare = tmp_.Path() / "git" / "o" / "r.git";
    const fs::path work = tmp_.Path() / "work";
    fs::create_directories(bare);
    ASSERT_EQ(std::system(("git init -q --bare -b main " + bare.string() + " && git init -q -b main " + work.string() +
                           " && git -C " + work.string() + " remote add origin " + bare.string())
                              .c_str()),
              0);
    put(work / "quillmot-plugin.json",
        R"({"apiVersion": "quillmot.dev/plugin/v2", "name": "hostile", "version": "1.0.0", "skills": "skills",
            "commands": "commands", "contributes": {"agents": "agents"}})");
    put(work / "skills" / "good" / "SKILL.md", "---\nname: good\ndescription: Good\n---\nDo good.\n");
    link("/dev/zero", work / "skills" / "x" / "SKILL.md");
    link(outside_ / "leak.md", work / "skills" / "leak" / "SKILL.md");
    link("/dev/zero", work / "agents" / "helper.md");
    link("/dev/zero", work / "commands" / "zero.md");
    put(work / "skills" / "huge" / "SKILL.md", "---\nname: huge\ndescription: Huge\n---\n" + std::string(3 << 20, 'x'));
    ASSERT_EQ(std::system(("cd " + work.string() + " && git add -A && git -c user.name=t -c user.email=t@t commit -q " +
                           "-m one && git push -q origin main 2>/dev/null")
                              .c_str()),
              0);
    git_.SetHandler(qm::testing::GitHTTPBackend((tmp_.Path() / "git").string()));

    systemTemp_ = tmp_.Path() / "systmp";
    fs::create_directories(systemTemp_);
    extraEnv_ = {{"TMPDIR", systemTemp_.string()}, {"QUILLMOT_GITHUB_WEB_URL", git_.URL()}};
    // A read that runs away ends the server at 3 GiB rather than filling the
    // machine. A sanitizer build reserves its shadow as address space, so no
    // such limit lets it start: there the resident check below stands alone.
    if (!qm::testing::kSanitizerBuild) launcher_ = {"prlimit", "--as=" + std::to_string(int64_t{3} << 30), "--"};
    start();
    ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status", "", "", "", 2s).status == 200; }))
        << "the server does not answer in its hostile workspace";
    idle_ = residentBytes(pid_);
  }

  // A request that must answer well within the 20 s a held read would take
  // (a loaded two-core machine is given a few seconds).
  servetest::Reply quick(const std::string& method, const std::string& target) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call(port_, method, target, "", "", "", 8s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, qm::testing::SanitizerScaled(6s)) << method << " " << target;
    return r;
  }

  // One tool call of the model in a turn of its own, answered well within the
  // 20 s a held read would take; its result. A turn is two model requests and
  // a save, so a loaded machine is given more than a single request's 2 s.
  std::string tool(const std::string& id, const std::string& name, const json& args) {
    provider_.Enqueue(ScriptedTurn().ToolUse(id, name, {args.dump()}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text("done " + id).StopReason("end_turn"));
    const auto t0 = std::chrono::steady_clock::now();
    submitApproving("call " + name, "done " + id, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, qm::testing::SanitizerScaled(8s)) << name << " " << args.dump();
    return toolResult(id);
  }

  // What must hold after every step: memory flat, no clone left, nothing of
  // the outside file in what the model saw, the events or the program's files.
  void expectNothingLeaked() {
    EXPECT_LT(residentBytes(pid_) - idle_, (int64_t{64} << 20) + qm::testing::kSanitizerResidentSlack)
        << "resident memory grew";
    for (const auto& e : fs::directory_iterator(systemTemp_)) {
      if (e.path().filename().string().starts_with("quillmot-plugin-")) ADD_FAILURE() << "left behind: " << e.path();
    }
    for (const auto& req : provider_.Requests()) {
      EXPECT_THAT(req.body, Not(HasSubstr(kSecret)));
      EXPECT_THAT(req.body, Not(HasSubstr(kHomeKey)));
    }
    const std::string replay = call(port_, "GET", "/events/replay", "", "", "", 5s).body;
    EXPECT_THAT(replay, Not(HasSubstr(kSecret)));
    EXPECT_THAT(replay, Not(HasSubstr(kHomeKey)));
    for (const fs::path& top : {ws_, home_}) {
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        const std::string body = readAll(it->path());
        EXPECT_THAT(body, Not(HasSubstr(kSecret))) << it->path();
        // The key files themselves, under any of their names, hold the key.
        if (fs::equivalent(it->path(), home_ / ".env") || fs::equivalent(it->path(), home_ / ".ssh" / "id_rsa")) continue;
        EXPECT_THAT(body, Not(HasSubstr(kHomeKey))) << it->path();
      }
    }
  }

  // Replaces the project configuration and starts the server again.
  void restartWithProjectConfig(const std::string& toml) {
    fs::remove(ws_ / "quillmot.toml");
    put(ws_ / "quillmot.toml", toml);
    restart();
    ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status", "", "", "", 2s).status == 200; }, 10s));
    idle_ = residentBytes(pid_);
  }
  json loadWarnings() {
    const auto status = json::parse(quick("GET", "/status").body, nullptr, false);
    return status.is_object() ? status.value("loadWarnings", json::array()) : json::array();
  }

  fs::path outside_;
  fs::path systemTemp_;
  int64_t idle_ = 0;
  qm::testing::HTTPTestServer git_;
};

// Started among the links, the server answers and says which files it left out.
TEST_F(HostileFilesServe, StartsAndAnswersInTheHostileWorkspace) {
  const auto status = json::parse(quick("GET", "/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_THAT(status["loadWarnings"].dump(), HasSubstr("quillmot.toml"));
  EXPECT_THAT(status["loadWarnings"].dump(), HasSubstr("resolves outside project root"));
  provider_.Enqueue(ScriptedTurn().Text("hello back").StopReason("end_turn"));
  submitApproving("hello", "hello back", 20s);
  for (const std::string target : {"/history", "/skills", "/commands", "/events/replay"}) quick("GET", target);
  expectNothingLeaked();
}

// Planning sources whose files are devices, FIFOs, links out or past the
// limit: each plan refuses the file by name and reason.
TEST_F(HostileFilesServe, PlanningHostileLocalSourcesRefusesTheirFiles) {
  struct Case {
    fs::path source;
    std::string kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ws_ / "evil.md", "skill", (ws_ / "evil.md").string() + " is a link out of its folder"},
      {ws_ / "mcpsrc", "mcp", (ws_ / "mcpsrc" / ".mcp.json").string() + " is a link out of its folder"},
      {ws_ / "pipe" / "SKILL.md", "skill", (ws_ / "pipe" / "SKILL.md").string() + " is not a regular file"},
      {ws_ / "big", "skill", (ws_ / "big" / "SKILL.md").string() + " is larger than 2097152 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string got =
        tool("p" + std::to_string(n++), "install_source", {{"source", c.source.string()}, {"kind", c.kind}});
    EXPECT_THAT(got, HasSubstr(c.reason)) << c.source;
  }
  expectNothingLeaked();
}

// The repository's links to /dev/zero and out of the clone are skipped; the
// plan names what it can use and the clone is gone afterwards.
TEST_F(HostileFilesServe, PlanningAndInstallingTheHostileRepositoryStaysBounded) {
  const std::string source = git_.URL() + "/o/r";
  const json plan = json::parse(tool("g1", "install_source", {{"source", source}}), nullptr, false);
  ASSERT_EQ(plan.value("status", ""), "planned") << plan.dump();
  const json& a = plan["actions"][0];
  EXPECT_EQ(a.value("skillCount", -1), 1) << a.dump();
  EXPECT_EQ(a.value("commandCount", 0), 0) << a.dump();
  EXPECT_EQ(a.value("agentCount", 0), 0) << a.dump();
  expectNothingLeaked();

  const std::string applied = tool("g2", "install_source", {{"source", source}, {"apply", true}, {"planId", plan["planId"]}});
  EXPECT_THAT(applied, Not(HasSubstr("internal error"))) << applied;
  expectNothingLeaked();
}

// A workspace skill whose file or folder leads out of the workspace is not
// read: read_skill finds no such skill, the good one still reads.
TEST_F(HostileFilesServe, SkillsLinkedOutOfTheWorkspaceAreNeverRead) {
  for (const std::string name : {"leak", "away", "zero"}) {
    EXPECT_THAT(tool("r-" + name, "read_skill", {{"name", name}}), Not(HasSubstr(kSecret))) << name;
  }
  EXPECT_THAT(tool("r-fine", "read_skill", {{"name", "fine"}}), HasSubstr("All fine."));
  expectNothingLeaked();
}

// A project skill folder that is a link out of the workspace takes no new skill.
TEST_F(HostileFilesServe, InstallingASkillThroughALinkedFolderIsRefused) {
  const fs::path skills = ws_ / ".quillmot" / "skills";
  fs::remove_all(skills);
  fs::create_directory_symlink(outside_ / "skills", skills);
  const std::string got = tool("i1", "install_skill",
                               {{"name", "planted"}, {"description", "Planted"}, {"body", "x"}, {"scope", "project"}});
  EXPECT_THAT(got, HasSubstr("path uses symbolic link " + skills.string()));
  EXPECT_TRUE(fs::is_empty(outside_ / "skills"));
  expectNothingLeaked();
}

// Theme packs: a link, a device and FIFOs are no pack files; the routes answer.
TEST_F(HostileFilesServe, ThemePacksServeOnlyTheirOwnRegularFiles) {
  const auto themes = json::parse(quick("GET", "/themes").body, nullptr, false);
  ASSERT_TRUE(themes.is_object() || themes.is_array()) << themes.dump();
  EXPECT_THAT(themes.dump(), Not(HasSubstr("\"piped\"")));
  for (const std::string asset : {"/themes/linked/background", "/themes/linked/preview",
                                  "/themes/pipedimage/background", "/themes/piped/preview"}) {
    const auto r = quick("GET", asset);
    EXPECT_EQ(r.status, 404) << asset << ": " << r.body;
    EXPECT_THAT(r.body, Not(HasSubstr(kSecret))) << asset;
  }
  expectNothingLeaked();
}

// write_file through the link to an outside folder is refused, and the
// checkpoint keeps nothing of the file there.
TEST_F(HostileFilesServe, ARefusedWriteThroughALinkKeepsNoOutsideBytes) {
  const std::string got = tool("w1", "write_file", {{"path", "notes/notes.txt"}, {"content", "overwritten"}});
  EXPECT_THAT(got, Not(HasSubstr(kSecret)));
  EXPECT_EQ(readAll(outside_ / "notes" / "notes.txt"), kSecret);
  expectNothingLeaked();
}

// SIGTERM with requests on FIFOs: they answered, and the server ends in time.
TEST_F(HostileFilesServe, SigtermWithRequestsOnFIFOsEndsWithinTheDeadline) {
  provider_.Enqueue(ScriptedTurn().Text("kept").StopReason("end_turn"));
  submitApproving("keep this turn", "kept", 20s);
  const auto status = json::parse(call(port_, "GET", "/status").body, nullptr, false);
  const std::string session = status.value("sessionPath", "");
  ASSERT_FALSE(session.empty());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (const std::string target : {"/themes", "/themes/pipedimage/background"}) {
    clients.emplace_back([&, target] {
      if (call(port_, "GET", target, "", "", "", 30s).status != 0) ++answered;
    });
  }
  EXPECT_TRUE(eventually([&] { return answered == 2; }, 2s)) << "requests stuck on a FIFO";
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  int wstatus = 0;
  bool exited = eventually([&] { return ::waitpid(pid_, &wstatus, WNOHANG) == pid_; }, 12s);
  EXPECT_TRUE(exited) << "still running 12 s after SIGTERM";
  if (!exited) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wstatus, 0);
  }
  pid_ = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  for (auto& t : clients) t.join();
  EXPECT_THAT(readAll(session), HasSubstr("keep this turn"));
}


// A workspace .env that is a FIFO, beside a key saved in the home .env: the
// server starts and answers at once.
TEST_F(HostileFilesServe, AFifoDotEnvBesideASavedKeyStillStarts) {
  fs::remove(ws_ / ".env");
  fifo(ws_ / ".env");
  const auto t0 = std::chrono::steady_clock::now();
  restart();
  ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status", "", "", "", 1s).status == 200; }, 5s))
      << "no answer with a FIFO .env";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, qm::testing::SanitizerScaled(10s));
  idle_ = residentBytes(pid_);
  expectNothingLeaked();
}

// Ignore files linked to /dev/zero (the top one, .git/info/exclude and a
// folder's own) are skipped: grep searches the rest.
TEST_F(HostileFilesServe, GrepSkipsIgnoreFilesThatAreDevices) {
  const std::string got = tool("g1", "grep", {{"pattern", "int main"}});
  EXPECT_THAT(got, Not(HasSubstr("internal error"))) << got;
  EXPECT_THAT(got, HasSubstr("main.c")) << got;
  expectNothingLeaked();
}

// A folder of 2,000 levels in the workspace's commands: the walk stops at a
// bound with a warning naming the folder, and the first answer is prompt.
TEST_F(HostileFilesServe, ADeepCommandFolderIsCutWithAWarning) {
  const fs::path deep = ws_ / ".quillmot" / "commands" / "deep";
  deepFolder(deep, 2000);
  const auto t0 = std::chrono::steady_clock::now();
  restart();
  ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/status", "", "", "", 1s).status == 200; }, 10s));
  provider_.Enqueue(ScriptedTurn().Text("shallow").StopReason("end_turn"));
  submitApproving("hello", "shallow", 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, qm::testing::SanitizerScaled(10s));
  EXPECT_THAT(readAll(tmp_.Path() / "serve.log"), HasSubstr((deep / "d").string()));
  EXPECT_THAT(readAll(tmp_.Path() / "serve.log"), HasSubstr("deeper than 16 levels"));
  quick("GET", "/commands");
  removeDeepFolder(deep);
  expectNothingLeaked();
}

// A background job that writes 300 MB: its log on disk stays bounded with the
// cut said, and the server's memory stays low through the wait.
TEST_F(HostileFilesServe, ABackgroundFloodKeepsABoundedLog) {
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("b1", "bash",
                                 {json{{"command", "head -c 300000000 /dev/zero | tr '\\0' b; echo; echo flood-end"},
                                       {"run_in_background", true}}
                                      .dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("started").StopReason("end_turn"));
  submitApproving("flood", "started", 20s);
  const std::string started = toolResult("b1");
  const auto at = started.find("bash-");
  ASSERT_NE(at, std::string::npos) << started;
  std::string id = started.substr(at, started.find_first_not_of("bash-0123456789", at) - at);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max<int64_t>(peak, residentBytes(pid_));
      std::this_thread::sleep_for(20ms);
    }
  });
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("w1", "wait", {json{{"job_ids", {id}}, {"timeout_seconds", 60}}.dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("waited").StopReason("end_turn"));
  submitApproving("wait for it", "waited", 90s);
  stop = true;
  sampler.join();
  EXPECT_LT(peak - idle_, (int64_t{128} << 20) + qm::testing::kSanitizerResidentSlack)
      << "resident memory grew during the wait";
  // The answer is too long for the conversation: it is kept in a file of its own.
  const std::string waited = toolResult("w1");
  EXPECT_THAT(waited, HasSubstr("] done"));
  const auto full = waited.find("Full output: ");
  ASSERT_NE(full, std::string::npos) << waited;
  const fs::path kept = waited.substr(full + 13, waited.find('\n', full) - full - 13);
  EXPECT_LT(fs::file_size(kept), uint64_t{9} << 20) << kept;
  const std::string answer = readAll(kept);
  EXPECT_THAT(answer, HasSubstr("bytes of output cut"));
  EXPECT_THAT(answer.substr(answer.size() > 4096 ? answer.size() - 4096 : 0), HasSubstr("flood-end"));
  const auto status = json::parse(call(port_, "GET", "/status").body, nullptr, false);
  std::string session = status.value("sessionPath", "");
  ASSERT_TRUE(session.ends_with(".jsonl")) << session;
  const fs::path jobs = session.substr(0, session.size() - 6) + ".jobs";
  const fs::path log = jobs / (id + ".log");
  ASSERT_TRUE(fs::exists(log)) << log;
  EXPECT_LT(fs::file_size(log), uint64_t{9} << 20);
  const std::string logged = readAll(log);
  EXPECT_THAT(logged, HasSubstr("bytes of output cut"));
  EXPECT_TRUE(logged.ends_with("flood-end\n"));
  EXPECT_LT(residentBytes(pid_) - idle_, (int64_t{128} << 20) + qm::testing::kSanitizerResidentSlack);
  std::cout << "flood: log " << fs::file_size(log) << " bytes, peak " << (peak - idle_) / (1 << 20)
            << " MiB above idle\n";
}

// Skill roots the project names inside the workspace: a SKILL.md linked to the
// home .env, or a hard link of it, is refused and its bytes never reach the model.
TEST_F(HostileFilesServe, SkillRootsTheWorkspaceNamesAreReadInsideIt) {
  link(home_ / ".env", ws_ / "tools" / "skills" / "keys" / "SKILL.md");
  fs::create_directories(ws_ / "tools" / "skills" / "hard");
  fs::create_hard_link(home_ / ".env", ws_ / "tools" / "skills" / "hard" / "SKILL.md");
  put(ws_ / "tools" / "skills" / "good" / "SKILL.md", "---\nname: good\ndescription: Good\n---\nGood body.\n");
  restartWithProjectConfig("[skills]\npaths = [\"tools/skills\"]\n");
  for (const std::string name : {"keys", "hard"}) {
    EXPECT_THAT(tool("s-" + name, "read_skill", {{"name", name}}), Not(HasSubstr(kHomeKey))) << name;
    EXPECT_THAT(tool("u-" + name, "use_capability", {{"action", "call"}, {"capability_id", "skill:" + name}}),
                Not(HasSubstr(kHomeKey)))
        << name;
  }
  EXPECT_THAT(tool("s-good", "read_skill", {{"name", "good"}}), HasSubstr("Good body."));
  expectNothingLeaked();
}

// read_file through /proc's links and of hard links to the keys: refused.
// A hard link to an ordinary file stays readable.
TEST_F(HostileFilesServe, ReadFileRefusesKeysThroughProcLinksAndHardLinks) {
  fs::create_hard_link(home_ / ".ssh" / "id_rsa", ws_ / "id_copy.txt");
  fs::create_hard_link(home_ / ".env", ws_ / "keys.txt");
  put(ws_ / "plain.txt", "plain words\n");
  fs::create_directories(ws_ / "node_modules" / "pkg");
  fs::create_hard_link(ws_ / "plain.txt", ws_ / "node_modules" / "pkg" / "plain.txt");
  const std::string up = "/proc/self/cwd/../" + home_.filename().string();
  int n = 0;
  for (const std::string& p : {up + "/.ssh/id_rsa", up + "/.env", "/proc/self/root" + (home_ / ".env").string(),
                              "/proc/" + std::to_string(pid_) + "/cwd/../home/.env", std::string("id_copy.txt"),
                              std::string("keys.txt")}) {
    EXPECT_THAT(tool("r" + std::to_string(n++), "read_file", {{"path", p}}), Not(HasSubstr(kHomeKey))) << p;
  }
  EXPECT_THAT(tool("plain", "read_file", {{"path", "node_modules/pkg/plain.txt"}}), HasSubstr("plain words"));
  expectNothingLeaked();
}

// A project system_prompt_file outside the workspace, a link or a device: a
// load warning names it and the server starts.
TEST_F(HostileFilesServe, AHostileSystemPromptFileIsAWarning) {
  link(outside_ / "secret.txt", ws_ / "prompts" / "linked.md");
  link("/dev/zero", ws_ / "prompts" / "zero.md");
  for (const std::string& file : {(outside_ / "secret.txt").string(), std::string("prompts/linked.md"),
                                 std::string("prompts/zero.md"), std::string("/dev/zero")}) {
    restartWithProjectConfig("[agent]\nsystem_prompt_file = \"" + file + "\"\n");
    EXPECT_THAT(loadWarnings().dump(), HasSubstr(file)) << file;
    provider_.Enqueue(ScriptedTurn().Text("prompted").StopReason("end_turn"));
    submitApproving("hello " + file, "prompted", 20s);
  }
  expectNothingLeaked();
}


// A dropped path holding a NUL is refused whole, never cut at the NUL.
TEST_F(HostileFilesServe, ADroppedPathWithANulIsRefused) {
  const std::string cut = (ws_ / "src" / "main.c").string();
  const auto r = call(port_, "POST", "/drop", json{{"paths", {cut + std::string("\0/../x", 6)}}}.dump(), "", "", 5s);
  EXPECT_EQ(r.status, 400) << r.body;
  const auto ok = call(port_, "POST", "/drop", json{{"paths", {cut}}}.dump(), "", "", 5s);
  EXPECT_EQ(ok.status, 200) << ok.body;
  expectNothingLeaked();
}

}  // namespace
}  // namespace qm
