// The scripted provider server as a program, for scripts that run the real
// binary against a model without reaching the network: every request gets a
// short streamed text answer with usage. Writes its base URL to the file
// given as the first argument and serves until SIGINT or SIGTERM. With
// "bash" as the third argument every answer after the first is instead a bash
// tool call, so a turn keeps starting commands until it is stopped. With
// --tool-turn each turn takes three requests: a bash call of `true`, a read
// of README.md, then the text. With "steps" every answer is a step of a turn
// that never ends, in turn: words with a quick command, a
// command of a tenth of a second alone, words with two commands, words with
// a command that prints, a background job whose children leave its group
// and session, words with a command that leaves children running; each
// answer's words are its own.
//
//   qm_provider_server /tmp/url &   # then: base_url = "$(cat /tmp/url)/v1"
//   qm_provider_server /tmp/url 1000 bash
//   qm_provider_server /tmp/url 100000 steps
//   qm_provider_server /tmp/url 1 --tool-turn &
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/signals.h"
#include "testing/provider_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qm_provider_server URL_FILE [TURNS [bash|--tool-turn]]\n");
    return 2;
  }
  qm::Context ctx = qm::platform::WithShutdownSignals(qm::Background());
  int turns = argc > 2 ? std::atoi(argv[2]) : 200;
  const bool bash = argc > 3 && std::string_view(argv[3]) == "bash";
  const bool tools = argc > 3 && std::string_view(argv[3]) == "--tool-turn";
  const bool steps = argc > 3 && std::string_view(argv[3]) == "steps";
  qm::testing::ScriptedProviderServer server;
  for (int i = 0; i < turns; ++i) {
    if (bash && i > 0) {
      std::string call = "{\"command\":\"echo step " + std::to_string(i) + " > step.txt\"}";
      server.Enqueue(qm::testing::ScriptedTurn()
                         .ToolUse("b" + std::to_string(i), "bash", {call})
                         .StopReason("tool_use")
                         .Usage(12, 5));
      continue;
    }
    if (steps) {
      const std::string n = std::to_string(i);
      auto call = [](const std::string& command, bool background = false) {
        return std::vector<std::string>{"{\"command\":\"" + command + "\"" +
                                        (background ? ",\"run_in_background\":true" : "") + "}"};
      };
      qm::testing::ScriptedTurn t;
      switch (i % 6) {
        case 0:
          t.Text("step " + n + " answered").ToolUse("s" + n, "bash", call("echo step " + n + " > step.txt"));
          break;
        case 1: t.ToolUse("s" + n, "bash", call("sleep 0.1; echo step " + n + " > step.txt")); break;
        case 2:
          t.Text("step " + n + " runs two")
              .ToolUse("s" + n, "bash", call("echo a" + n + " > a.txt"))
              .ToolUse("t" + n, "bash", call("echo b" + n + " > b.txt"));
          break;
        case 3: t.Text("step " + n + " prints").ToolUse("s" + n, "bash", call("echo printed " + n)); break;
        case 4:
          t.ToolUse(
              "s" + n, "bash",
              call("setsid sleep 600.1 > /dev/null 2>&1 & nohup sleep 600.2 > /dev/null 2>&1 & sleep 600.3", true));
          break;
        default:
          t.Text("step " + n + " leaves some")
              .ToolUse("s" + n, "bash",
                       call("(sleep 600.4; echo late) > /dev/null 2>&1 & setsid sleep 600.5 > /dev/null 2>&1 & "
                            "echo left " +
                            n));
          break;
      }
      server.Enqueue(t.StopReason("tool_use").Usage(12, 5));
      continue;
    }
    if (tools) {
      const std::string n = std::to_string(i);
      server.Enqueue(qm::testing::ScriptedTurn().ToolUse("sh" + n, "bash", {R"({"command":"true"})"}).Usage(12, 5));
      server.Enqueue(
          qm::testing::ScriptedTurn().ToolUse("rd" + n, "read_file", {R"({"path":"README.md"})"}).Usage(20, 5));
    }
    server.Enqueue(qm::testing::ScriptedTurn().TextDeltas({"Hello ", "from the ", "scripted provider."}).Usage(12, 5));
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp);
    out << server.URL() << "\n";
  }
  std::rename(tmp.c_str(), argv[1]);
  ctx.Wait();
  server.Stop();
  return 0;
}
