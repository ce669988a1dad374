/*
 * Gives the controller's reference resolution its access to MCP servers, the memory set, folder
 * instructions and outside folders. Documents are handed out as bare path and body pairs, while
 * rendering needs the full instruction documents; each hand-out therefore also stores the full
 * document under its path, and the block renderer looks it up again. That map is shared between
 * calls and guarded by a mutex. A separate function finds the MCP host behind a controller.
 */
#include "boot/controller_services.h"

#include <map>
#include <mutex>

#include "control/controller.h"
#include "control/services/mcp_manager.h"
#include "instruction/document.h"

namespace qm::boot {

namespace {

class runtimeRefs final : public control::ReferenceServices {
 public:
  runtimeRefs(plugin::HostPtr host, memory::SetPtr memory, tool::builtin::PathResolverPtr paths)
      : host_(std::move(host)), memory_(std::move(memory)), paths_(std::move(paths)) {}

  std::vector<std::string> ServerNames() override { return host_->ServerNames(); }

  Result<std::string> ReadResource(const Context& ctx, std::string_view server, std::string_view uri) override {
    if (!host_) return Fail(Error::New("no MCP servers connected"));
    return host_->ReadResource(ctx, server, uri);
  }

  std::optional<std::pair<std::vector<control::RefInstructionDoc>, std::string>> CurrentMemory() override {
    // No memory set gives nullopt, which a caller can tell apart from a set that holds no
    // documents.
    if (!memory_) return std::nullopt;
    return std::pair{keep(memory_->Docs), memory_->UserDir};
  }

  std::pair<std::vector<control::RefInstructionDoc>, std::vector<std::string>> ResolveInstructions(
      std::string_view root, std::string_view target, std::string_view user_dir) override {
    instruction::Resolved r = instruction::Resolve(root, target, user_dir);
    std::vector<std::string> messages;
    for (const auto& d : r.diagnostics) messages.push_back(d.Message);
    return {keep(r.docs), std::move(messages)};
  }

  // The block renders whole documents (scope and folder name each section),
  // so the documents handed out are kept by path.
  std::string InstructionBlock(const std::vector<control::RefInstructionDoc>& docs) override {
    std::vector<instruction::Document> full;
    {
      std::lock_guard lock(mu_);
      for (const auto& d : docs) {
        auto it = known_.find(d.Path);
        // The path alone is not enough, because a later hand-out for the same path replaces the
        // stored document. If the bodies differ, the caller's text wins and is rendered with its
        // path and body only.
        if (it != known_.end() && it->second.Body == d.Body) {
          full.push_back(it->second);
        } else {
          instruction::Document doc;
          doc.Path = d.Path;
          doc.Body = d.Body;
          full.push_back(std::move(doc));
        }
      }
    }
    return instruction::Block(full);
  }

  void RegisterOutsideFolder(std::string_view token, std::string_view folder) override {
    paths_->RegisterReadRoot(token, folder);
  }

 private:
  // Takes the lock itself, so a caller must not hold it: the mutex is not recursive. Input order
  // is preserved in the result.
  std::vector<control::RefInstructionDoc> keep(const std::vector<instruction::Document>& docs) {
    std::vector<control::RefInstructionDoc> out;
    std::lock_guard lock(mu_);
    for (const auto& d : docs) {
      known_[d.Path] = d;
      out.push_back({d.Path, d.Body});
    }
    return out;
  }

  plugin::HostPtr host_;
  memory::SetPtr memory_;
  tool::builtin::PathResolverPtr paths_;
  std::mutex mu_;
  std::map<std::string, instruction::Document, std::less<>> known_;
};

}  // namespace

plugin::HostPtr mcpHostOf(const control::Controller& controller) {
  const auto mcp = controller.services().MCP.get();
  return mcp ? control::MCPHostOf(*mcp) : nullptr;
}

std::shared_ptr<control::ReferenceServices> newReferenceServices(plugin::HostPtr host, memory::SetPtr memory,
                                                                 tool::builtin::PathResolverPtr paths) {
  return std::make_shared<runtimeRefs>(std::move(host), std::move(memory), std::move(paths));
}

}  // namespace qm::boot
