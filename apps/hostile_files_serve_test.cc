// Files that outside input names, read by the real program: `quillmot serve`
// under an address-space cap on the scripted model, started in a workspace
// whose files are links to /dev/zero, to a FIFO and out of the workspace, with
// a plugin repository served by git's http-backend and theme packs of the same
// shapes. Every request answers promptly with a refusal or a skip, memory
// stays flat, no temporary folder is left and no byte of the outside file
// reaches the model, the event stream or a file the program writes.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

    writeHome("output_style = \"leak\"\n\n");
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

  // A request that must answer within 2 s.
  servetest::Reply quick(const std::string& method, const std::string& target) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call(port_, method, target, "", "", "", 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << method << " " << target;
    return r;
  }

  // One tool call of the model in a turn of its own, answered within 2 s; its result.
  std::string tool(const std::string& id, const std::string& name, const json& args) {
    provider_.Enqueue(ScriptedTurn().ToolUse(id, name, {args.dump()}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text("done " + id).StopReason("end_turn"));
    const auto t0 = std::chrono::steady_clock::now();
    submitApproving("call " + name, "done " + id, 20s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << name << " " << args.dump();
    return toolResult(id);
  }

  // What must hold after every step: memory flat, no clone left, nothing of
  // the outside file in what the model saw, the events or the program's files.
  void expectNothingLeaked() {
    EXPECT_LT(residentBytes(pid_) - idle_, int64_t{64} << 20) << "resident memory grew";
    for (const auto& e : fs::directory_iterator(systemTemp_)) {
      if (e.path().filename().string().starts_with("quillmot-plugin-")) ADD_FAILURE() << "left behind: " << e.path();
    }
    for (const auto& req : provider_.Requests()) EXPECT_THAT(req.body, Not(HasSubstr(kSecret)));
    EXPECT_THAT(call(port_, "GET", "/events/replay", "", "", "", 5s).body, Not(HasSubstr(kSecret)));
    for (const fs::path& top : {ws_, home_}) {
      for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file()) continue;
        EXPECT_THAT(readAll(it->path()), Not(HasSubstr(kSecret))) << it->path();
      }
    }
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

}  // namespace
}  // namespace qm
