// The controller's memory control: each operation is its memory services'.
#include "control/controller.h"

namespace qm::control {

// The forwards here dereference services_.Memory directly, so the memory services must be set
// before one is called. Arguments and results pass through unchanged, errors included.
Error Controller::ForgetMemory(std::string_view reference) { return services_.Memory->ForgetMemory(reference); }
memory::RecallResult Controller::LastMemoryRecall() const { return services_.Memory->LastMemoryRecall(); }
memory::SetPtr Controller::Memory() const { return services_.Memory->Memory(); }
std::vector<memory::Memory> Controller::MemoryRevisions(std::string_view reference) const {
  return services_.Memory->MemoryRevisions(reference);
}
// Returns nothing, so a caller learns no outcome from it.
void Controller::QueueMemory(std::string_view note) { services_.Memory->QueueMemory(note); }
Result<std::string> Controller::QuickAdd(std::string_view scope, std::string_view text) {
  return services_.Memory->QuickAdd(scope, text);
}
// Finds the memory by its archive path, whereas RestoreMemory takes a reference and a revision
// number.
Result<memory::Memory> Controller::RestoreArchivedMemory(std::string_view archive_path) {
  return services_.Memory->RestoreArchivedMemory(archive_path);
}
Result<memory::Memory> Controller::RestoreMemory(std::string_view reference, int64_t revision) {
  return services_.Memory->RestoreMemory(reference, revision);
}
Result<std::string> Controller::SaveDoc(std::string_view path, std::string_view text) {
  return services_.Memory->SaveDoc(path, text);
}
// Takes a whole memory record, while SaveDoc takes a path and plain text.
Result<std::string> Controller::SaveMemory(const memory::Memory& fact) { return services_.Memory->SaveMemory(fact); }

}  // namespace qm::control
