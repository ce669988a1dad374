#include "config/toml_bounds.h"

#include <vector>

#include <fmt/format.h>

#include "config/decode.h"

namespace qm::config {

namespace {

Error Refuse(std::string_view text, size_t at, std::string description) {
  TOMLParseError e;
  e.Line = 1;
  e.Column = 1;
  for (size_t k = 0; k < at && k < text.size(); k++) {
    if (text[k] == '\n') {
      e.Line++;
      e.Column = 1;
    } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      e.Column++;
    }
  }
  e.Offset = static_cast<int64_t>(at);
  e.Length = at < text.size() ? 1 : 0;
  e.Description = std::move(description);
  std::string msg = fmt::format("line {} column {}: {}", e.Line, e.Column, e.Description);
  return Error::Typed(std::move(e), std::move(msg));
}

// The end of the string that starts at text[at] (a quote), past its closing
// quote, or text.size() when it does not close.
size_t SkipString(std::string_view text, size_t at) {
  const char q = text[at];
  const bool multi = text.substr(at, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
  size_t k = at + (multi ? 3 : 1);
  while (k < text.size()) {
    const char c = text[k];
    if (c == '\\' && q == '"') {
      k += 2;
      continue;
    }
    if (!multi && c == '\n') return k;
    if (c == q) {
      if (!multi) return k + 1;
      if (text.substr(k, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
        k += 3;
        while (k < text.size() && text[k] == q) k++;  // up to two quotes of the content
        return k;
      }
    }
    k++;
  }
  return text.size();
}

}  // namespace

Result<> CheckTOMLBounds(std::string_view text) {
  if (text.size() > kMaxTOMLBytes)
    return Fail(Refuse(text, 0, fmt::format("file is larger than {} bytes, the loader's limit", kMaxTOMLBytes)));
  auto too_many_parts = [&](size_t at) {
    return Fail(Refuse(text, at, fmt::format("a key has more than {} parts, the loader's limit", kMaxTOMLKeyParts)));
  };
  auto too_deep = [&](size_t at) {
    return Fail(Refuse(text, at, fmt::format("values nest more than {} deep, the loader's limit", kMaxTOMLDepth)));
  };
  // One frame per open array or inline table, with the depth of what it holds.
  struct Frame {
    char open;
    int depth;
  };
  std::vector<Frame> stack;
  int header = 0;   // parts of the table header in force
  bool key = true;  // reading a key: at a line's start, or after "{" or "," of an inline table
  bool line_start = true;
  int parts = 1;        // parts of the key being read
  int value_depth = 0;  // depth of the value being read
  for (size_t k = 0; k < text.size(); k++) {
    const char c = text[k];
    if (c == '#') {
      while (k + 1 < text.size() && text[k + 1] != '\n') k++;
      continue;
    }
    if (c == '"' || c == '\'') {
      k = SkipString(text, k) - 1;
      line_start = false;
      continue;
    }
    if (c == '\n') {
      if (stack.empty()) {
        key = true;
        parts = 1;
        line_start = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (line_start && stack.empty() && c == '[') {
      // A table header: its parts stay in force for the keys below it.
      size_t j = k + 1;
      int n = 1;
      for (; j < text.size() && text[j] != ']' && text[j] != '\n'; j++) {
        if (text[j] == '"' || text[j] == '\'') {
          j = SkipString(text, j) - 1;
        } else if (text[j] == '.' && ++n > kMaxTOMLKeyParts) {
          return too_many_parts(j);
        }
      }
      header = n;
      k = j;
      while (k + 1 < text.size() && text[k + 1] == ']') k++;
      line_start = false;
      key = false;
      continue;
    }
    line_start = false;
    const int base = stack.empty() ? header : stack.back().depth;
    if (key) {
      if (c == '.') {
        if (++parts > kMaxTOMLKeyParts) return too_many_parts(k);
      } else if (c == '=') {
        key = false;
        value_depth = base + parts;
        if (value_depth > kMaxTOMLDepth) return too_deep(k);
      } else if (c == '}' && !stack.empty() && stack.back().open == '{') {
        stack.pop_back();  // an empty inline table, or a trailing comma
        key = false;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      const int depth = value_depth + 1;
      if (depth > kMaxTOMLDepth) return too_deep(k);
      stack.push_back({c, depth});
      value_depth = depth;
      if (c == '{') {
        key = true;
        parts = 1;
      }
    } else if ((c == ']' || c == '}') && !stack.empty()) {
      stack.pop_back();
      if (!stack.empty()) value_depth = stack.back().depth;
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().open == '{') {
        key = true;
        parts = 1;
      } else {
        value_depth = stack.back().depth;
      }
    }
  }
  return Ok();
}

}  // namespace qm::config
