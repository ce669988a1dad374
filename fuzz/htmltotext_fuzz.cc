// The HTML tokenizer and the text conversion on any bytes: every token ends,
// the input is used up, and the text comes out trimmed without runs of
// empty lines.
#include <string>

#include "fuzz.h"
#include "htmltoken/htmltoken.h"
#include "tool_builtin/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view html = FuzzText(data, size);
  qm::htmltoken::Tokenizer z(html);
  size_t tokens = 0;
  while (z.Next().type != qm::htmltoken::TokenType::kError) {
    ++tokens;
    QM_FUZZ_CHECK(tokens <= 2 * size + 1);
  }
  const std::string text = qm::tool::builtin::htmlToText(html);
  QM_FUZZ_CHECK(text.find("\n\n\n") == std::string::npos);
  QM_FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' ' && text.back() != '\n'));
  return 0;
}
