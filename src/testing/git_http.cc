/*
 * Turns each HTTP request into one run of git http-backend: request fields become CGI variables,
 * the body becomes standard input, and the output is split into headers and body for the
 * ResponseWriter. The handler holds its own copies of projectRoot and prefix, so it does not
 * depend on the caller's strings. Output is gathered whole before it is parsed, so the client
 * receives nothing until the command has ended.
 */
#include "testing/git_http.h"

#include <map>

#include "platform/process.h"

namespace qm::testing {

Handler GitHTTPBackend(std::string projectRoot, std::string prefix) {
  return [projectRoot, prefix](const Request& req, ResponseWriter& w) {
    std::string pathInfo = req.path;
    // With the prefix "/git", "/git/a.git/info/refs" becomes "/a.git/info/refs", which the backend
    // looks up below GIT_PROJECT_ROOT. A path without the prefix goes through unchanged.
    if (!prefix.empty() && pathInfo.starts_with(prefix)) pathInfo.erase(0, prefix.size());
    auto cmd = platform::Command::Create(Background(), "git", {"http-backend"});
    // GIT_HTTP_EXPORT_ALL serves repositories that lack git's export marker file. HOME and
    // GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of the test. The length is taken
    // from the received body, since a chunked request has no Content-Length header to copy.
    std::vector<std::string> env = {"GIT_PROJECT_ROOT=" + projectRoot,
                                    "GIT_HTTP_EXPORT_ALL=1",
                                    "REQUEST_METHOD=" + req.method,
                                    "PATH_INFO=" + pathInfo,
                                    "QUERY_STRING=" + req.query,
                                    "CONTENT_TYPE=" + req.Header("Content-Type"),
                                    "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                                    "REMOTE_ADDR=127.0.0.1",
                                    "GIT_CONFIG_NOSYSTEM=1",
                                    "HOME=" + projectRoot,
                                    "PATH=/usr/bin:/bin"};
    if (const std::string proto = req.Header("Git-Protocol"); !proto.empty()) env.push_back("GIT_PROTOCOL=" + proto);
    // Git clients may compress a request body; it is passed on as received, and the backend needs
    // this variable to unpack it.
    if (const std::string enc = req.Header("Content-Encoding"); !enc.empty()) env.push_back("HTTP_CONTENT_ENCODING=" + enc);
    cmd->Env = env;
    cmd->Stdin = req.body;
    std::string out;
    cmd->Stdout = [&out](std::string_view b) { out.append(b); };
    // A failed run counts as a server error only when it wrote nothing; otherwise its output is
    // still parsed as a reply.
    if (Error e = cmd->Run(); e && out.empty()) {
      w.Status(500);
      w.Body(e.Message());
      return;
    }
    // CGI: headers, a blank line, the body.
    size_t end = out.find("\r\n\r\n");
    // skip is the length of the separator found: 4 for two CRLF pairs, 2 for two bare newlines.
    size_t skip = 4;
    if (end == std::string::npos) {
      end = out.find("\n\n");
      skip = 2;
    }
    if (end == std::string::npos) {
      w.Status(500);
      w.Body("malformed CGI output");
      return;
    }
    int status = 200;
    std::string head = out.substr(0, end);
    size_t at = 0;
    while (at < head.size()) {
      size_t nl = head.find('\n', at);
      std::string line = head.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? head.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // CGI gives the status as a field such as "404 Not Found", whose first three characters are
      // the code. It is not sent as a header, and without it the reply is a 200.
      if (name == "Status") {
        status = std::stoi(value.substr(0, 3));
      } else {
        w.Header(name, value);
      }
    }
    w.Status(status);
    w.Body(std::string_view(out).substr(end + skip));
  };
}

}  // namespace qm::testing
