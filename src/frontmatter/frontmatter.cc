/*
 * Separates a Markdown text into its YAML header and body, then reads the header either leniently
 * into a flat map or into a typed record with errors reported. Both entry points share the same
 * line scanner and the same loader. The loader parses the header twice: first as a stream of
 * events that only counts nodes and depth, then, if the bounds held, into a node tree. Code that
 * walks the tree relies on that first pass for its limits on recursion and size.
 */
#include "frontmatter/frontmatter.h"

#include <sstream>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace qm::frontmatter {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Parts {
  bool has_header = false;
  std::string header;
  std::string body;
};

// Drops the "\r" of each "\r\n" pair, then looks for a first line that trims to "---" and for the
// next such line after it. If either is missing, the whole normalised text becomes the body and
// has_header stays false.
Parts SplitParts(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm.push_back(text[i]);
  }
  Parts p;
  const size_t first_end = norm.find('\n');
  std::string_view first = std::string_view(norm).substr(0, first_end);
  // A text that is just "---" without a line end also counts as body, since no header line can
  // follow it.
  if (Trim(first) != "---" || first_end == std::string::npos) {
    p.body = std::move(norm);
    return p;
  }
  size_t line_start = first_end + 1;
  while (true) {
    const size_t end = norm.find('\n', line_start);
    std::string_view line =
        std::string_view(norm).substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
    if (Trim(line) == "---") {
      p.has_header = true;
      // The length leaves out the line end before the closing marker. For "---\nname: x\n---",
      // first_end is 3 and line_start is 12, giving 12 - 3 - 2 = 7 characters, "name: x". When the
      // closing marker directly follows the opening one the subtraction would wrap, hence the 0.
      p.header = norm.substr(first_end + 1, line_start > first_end + 1 ? line_start - first_end - 2 : 0);
      p.body = end == std::string::npos ? std::string() : norm.substr(end + 1);
      return p;
    }
    if (end == std::string::npos) break;
    line_start = end + 1;
  }
  p.body = std::move(norm);
  return p;
}

// Thrown from the event handlers to abandon the parse midway. It does not derive from
// YAML::Exception, so Load catches it on its own and passes the message on without a line number.
struct Refused {
  std::string message;
};

// Walks the parse events once to bound nesting and alias expansion before a
// node tree is built and walked: an alias repeats its anchor's whole subtree.
class Bounds : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor whose collection is still on the stack is being defined right now, so an alias to
    // it would expand forever. Its size is not in sizes_ yet either, because Close records it.
    for (const Frame& f : stack_) {
      if (f.anchor == anchor) throw Refused{"yaml: anchor '" + NameOf(anchor) + "' value contains itself"};
    }
    auto it = sizes_.find(anchor);
    Add(it == sizes_.end() ? 1 : it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }
  void OnAnchor(const YAML::Mark&, const std::string& name) override { names_.push_back(name); }

 private:
  struct Frame {
    YAML::anchor_t anchor;
    size_t size;
  };

  // yaml-cpp numbers anchors from 1 in the order they appear, and OnAnchor stores names in that
  // order, so anchor n is found at index n - 1. Anything outside that range is shown as its
  // number.
  std::string NameOf(YAML::anchor_t anchor) const {
    return anchor >= 1 && anchor <= names_.size() ? names_[anchor - 1] : std::to_string(anchor);
  }
  // Counts n more nodes of the expanded document inside the open collection.
  void Add(size_t n) {
    // An alias adds its anchor's full size at once. A list of ten scalars has size 11, a list of
    // ten aliases to it 1 + 10 * 11 = 111, the next level 1111. Since the limit is checked after
    // every addition, the sums stay small and cannot overflow.
    total_ += n;
    if (total_ > kMaxExpandedNodes) throw Refused{"yaml: document contains excessive aliasing"};
    if (!stack_.empty()) stack_.back().size += n;
  }
  void Leaf(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
    Add(1);
  }
  void Open(YAML::anchor_t anchor) {
    // The check runs before the push, so 64 open collections are accepted and the 65th is refused.
    // The root collection counts as one of them.
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      throw Refused{"yaml: exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    // The collection node itself: counted in the total now, in its parent's
    // size when it closes.
    if (++total_ > kMaxExpandedNodes) throw Refused{"yaml: document contains excessive aliasing"};
    stack_.push_back({anchor, 1});
  }
  // Hands the finished size up to the parent. total_ is left alone, because the nodes inside were
  // already added to it as they arrived.
  void Close() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) sizes_[f.anchor] = f.size;
    if (!stack_.empty()) stack_.back().size += f.size;
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
  std::vector<std::string> names_;
  size_t total_ = 0;
};

std::string LineMessage(const YAML::Mark& mark, const std::string& msg) {
  if (mark.is_null() || mark.line < 0) return "yaml: " + msg;
  return "yaml: line " + std::to_string(mark.line + 1) + ": " + msg;
}

// Parses one document within the bounds; the root node or the reader's error.
Result<YAML::Node> Load(const std::string& header) {
  try {
    {
      // This pass must finish before YAML::Load runs; Bounds builds no nodes and throws as soon as
      // a limit is passed.
      std::istringstream in(header);
      YAML::Parser parser(in);
      Bounds bounds;
      parser.HandleNextDocument(bounds);
    }
    return YAML::Load(header);
  } catch (const Refused& r) {
    return Fail(Error::New(r.message));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(LineMessage(e.mark, e.msg)));
  }
}

// Nulls, sequences and mappings all yield an empty string, which the callers treat as nothing to
// store.
std::string ScalarText(const YAML::Node& n) {
  if (!n.IsScalar()) return {};
  return std::string(Trim(n.Scalar()));
}

// Writes into one map for all levels: the key of a nested mapping is dropped and its pairs land
// beside the others. A later value replaces an earlier one under the same lower-cased key, but an
// empty value is skipped and leaves the earlier one standing.
void AddPairs(const YAML::Node& mapping, std::map<std::string, std::string>& out) {
  for (const auto& kv : mapping) {
    if (!kv.first.IsScalar()) continue;
    std::string key = Lower(Trim(kv.first.Scalar()));
    if (key.empty()) continue;
    const YAML::Node& value = kv.second;
    if (value.IsMap()) {
      AddPairs(value, out);
    } else if (value.IsSequence()) {
      std::string joined;
      for (const auto& item : value) {
        std::string t = ScalarText(item);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ", ";
        joined += t;
      }
      if (joined.empty()) continue;
      // YAML reads a hint such as [file, mode] as a sequence, so the brackets are put back to
      // restore the text as written.
      if (key == "argument-hint") joined = "[" + joined + "]";
      out[key] = std::move(joined);
    } else {
      std::string t = ScalarText(value);
      if (!t.empty()) out[key] = std::move(t);
    }
  }
}

std::string KindName(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsScalar()) return "!!str `" + n.Scalar() + "`";
  return "!!map";
}

}  // namespace

// Never reports a header error: an unreadable header or a root that is no mapping gives empty
// fields, while the body is still the text after the closing marker.
SplitResult Split(std::string_view markdown) {
  Parts parts = SplitParts(markdown);
  SplitResult out;
  out.body = std::move(parts.body);
  if (!parts.has_header || Trim(parts.header).empty()) return out;
  Result<YAML::Node> root = Load(parts.header);
  if (!root || !root->IsMap()) return out;
  try {
    AddPairs(*root, out.fields);
  } catch (const YAML::Exception&) {
    // The walk may have stored some pairs before it threw; clearing them keeps a half-read header
    // from being returned.
    out.fields.clear();
  }
  return out;
}

// Unlike Split, compares keys exactly as written, without trimming or lower-casing. The shape of
// the root and, when strict, the key names are checked before FromYAML runs, so those errors leave
// dest unchanged.
Result<std::string> Decode(std::string_view markdown, Record& dest, bool strict) {
  Parts parts = SplitParts(markdown);
  if (!parts.has_header || Trim(parts.header).empty()) return std::move(parts.body);
  QM_ASSIGN_OR_RETURN(YAML::Node root, Load(parts.header));
  // A header holding only YAML comments is not blank but parses to null; it is treated like a
  // missing one.
  if (root.IsNull()) return std::move(parts.body);
  const int line = root.Mark().line + 1;
  if (!root.IsMap()) {
    return Failf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", line, KindName(root),
                 dest.TypeName());
  }
  if (strict) {
    // Collects every unknown key first, so that one error lists them all, each with its own line.
    std::string unknown;
    for (const auto& kv : root) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      bool known = false;
      for (std::string_view f : dest.KnownFields()) known = known || f == key;
      if (!known) {
        unknown +=
            fmt::format("\n  line {}: field {} not found in type {}", kv.first.Mark().line + 1, key, dest.TypeName());
      }
    }
    if (!unknown.empty()) return Fail(Error::New("yaml: unmarshal errors:" + unknown));
  }
  try {
    QM_TRY(dest.FromYAML(root));
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(LineMessage(e.mark, e.msg)));
  }
  return std::move(parts.body);
}

}  // namespace qm::frontmatter
