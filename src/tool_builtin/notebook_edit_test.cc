/*
 * Runs the notebook tool on real files in a temporary directory and compares both its reply and
 * the bytes left on disk. The fixture writes a two-cell notebook before each test, and tests that
 * need another shape overwrite it. Together they cover the exact output layout, cell selection and
 * its errors, null and retyped cells, file encodings and the preview. One test hands the result to
 * Python's json module as an independent reader and is skipped where python3 is absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fileutil/encoding/encoding.h"
#include "testing/temp_dir.h"
#include "tool_builtin/builtin_test.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

// Built to expose unwanted normalising: the code cell's metadata has "z" before "a", and
// nbformat_minor is 5.0, which a full decode and encode could reorder or respell. The code cell
// also starts with an output and a count, so that clearing them is visible.
constexpr const char* kNotebook = R"nb({
  "cells": [
    {"cell_type": "code", "id": "c1", "metadata": {"z": 1, "a": 2}, "execution_count": 3,
     "outputs": [{"output_type": "display_data", "data": {"text/html": ["<b>x</b>"]}}], "source": ["print(1)"]},
    {"cell_type": "markdown", "id": "m1", "metadata": {}, "source": ["# T\n", "text"]}
  ],
  "metadata": {"kernelspec": {"name": "python3"}},
  "nbformat": 4, "nbformat_minor": 5.0
})nb";

// The binding allows writes under w_ and forbids its "secret" subdirectory. As w_ is also the
// working directory, tests may pass "n.ipynb" and still expect the full path nb_ in replies.
class NotebookEditTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    w_ = (dir() / "w").string();
    fs::create_directories(w_ + "/secret");
    WriterBinding b;
    b.confine.roots = realRoots({w_});
    b.workDir = w_;
    b.forbidRoots = realRoots({w_ + "/secret"});
    tool_ = NotebookEditTool(b);
    nb_ = w_ + "/n.ipynb";
    WriteFile(nb_, kNotebook);
  }
  // Folds success and failure into one string, so a table row can hold either; the "ERR: " prefix
  // keeps an error from passing as a normal reply.
  std::string Run(nlohmann::json args) {
    auto r = tool_.Execute(Context(), args.dump());
    return r ? *r : "ERR: " + r.error().Message();
  }
  // Parses the file anew on each call, so it shows what was written and not what the tool holds in
  // memory.
  nlohmann::json Cells() { return nlohmann::json::parse(ReadFile(nb_))["cells"]; }
  std::string w_, nb_;
  NotebookEditTool tool_;
};

TEST_F(NotebookEditTest, ReplaceRewritesInGoLayout) {
  EXPECT_EQ(Run({{"path", "n.ipynb"}, {"cell_number", 0}, {"new_source", "a\nb"}}),
            "replaced cell source in " + nb_ + " (cell 0; 2 cells total)");
  // The keys of the top object and of each cell come out sorted, with execution_count before id,
  // while "z" stays ahead of "a" inside metadata and 5.0 keeps its decimal. The untouched markdown
  // cell changes in layout only.
  const std::string want = R"({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c1",
   "metadata": {
    "z": 1,
    "a": 2
   },
   "outputs": [],
   "source": [
    "a\n",
    "b"
   ]
  },
  {
   "cell_type": "markdown",
   "id": "m1",
   "metadata": {},
   "source": [
    "# T\n",
    "text"
   ]
  }
 ],
 "metadata": {
  "kernelspec": {
   "name": "python3"
  }
 },
 "nbformat": 4,
 "nbformat_minor": 5.0
}
)";
  EXPECT_EQ(ReadFile(nb_), want);
}

// The rows share one file and build on each other, so their order matters. Failing rows change
// nothing; the successful ones take the notebook from 2 cells to 2, 3, 4 and back to 3, and later
// rows rely on those counts.
TEST_F(NotebookEditTest, ModesAndSelectors) {
  struct Case {
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {{{"path", "n.ipynb"}, {"cell_id", "m1"}, {"cell_number", 0}, {"content", "x\n"}},
       "replaced cell source in %p (cell 1; 2 cells total)"},
      {{{"path", "n.ipynb"}, {"new_source", "y"}},
       "ERR: cell_number or cell_id is required for replace (notebook has 2 "
       "cells; pass the 0-based cell_number)"},
      {{{"path", "n.ipynb"}, {"cell_number", 2}}, "ERR: cell_number 2 out of range (notebook has 2 cells)"},
      {{{"path", "n.ipynb"}, {"cell_id", "nope"}}, "ERR: no cell with id \"nope\""},
      {{{"path", "n.ipynb"}, {"edit_mode", "Insert"}},
       "ERR: edit_mode must be replace, insert, or delete (got \"Insert\")"},
      {{{"path", "n.ipynb"}, {"edit_mode", "insert"}}, "ERR: cell_type is required for insert"},
      {{{"path", "n.ipynb"}, {"edit_mode", "insert"}, {"cell_type", "code"}, {"cell_number", 2}},
       "ERR: cell_number 2 out of range for insert (notebook has 2 cells; use -1 to prepend)"},
      {{{"path", "n.ipynb"}, {"cell_number", "1"}},
       "ERR: invalid args: json: cannot unmarshal string into Go struct field notebookArgs.cell_number of type int"},
      {{{"path", ""}}, "ERR: path is required"},
      {{{"path", "n.ipynb"}, {"edit_mode", "insert"}, {"cell_type", "code"}, {"cell_id", "m1"}, {"source", "z"}},
       "inserted code cell in %p (cell 0; 3 cells total)"},
      {{{"path", "n.ipynb"}, {"edit_mode", "insert"}, {"cell_type", "markdown"}, {"cell_number", 2}},
       "inserted markdown cell in %p (cell 3; 4 cells total)"},
      {{{"path", "n.ipynb"}, {"edit_mode", "delete"}, {"cell_number", 0}},
       "deleted cell in %p (cell 0; 3 cells total)"},
      {{{"path", "secret/x.ipynb"}, {"cell_number", 0}},
       "ERR: read %w/secret/x.ipynb: open %w/secret/x.ipynb: file does not exist"},
  };
  for (auto& c : cases) {
    std::string want = c.want;
    // The paths are known only at run time, so the table holds %p for the notebook and %w for its
    // directory.
    for (size_t i = want.find("%p"); i != std::string::npos; i = want.find("%p")) want.replace(i, 2, nb_);
    for (size_t i = want.find("%w"); i != std::string::npos; i = want.find("%w")) want.replace(i, 2, w_);
    EXPECT_EQ(Run(c.args), want) << c.args.dump();
  }
  // Traced through the rows: [c1, m1] becomes [new, c1, m1], then [new, c1, m1, markdown], and
  // deleting cell 0 leaves [c1, m1, markdown].
  const nlohmann::json cells = Cells();
  ASSERT_EQ(cells.size(), 3u);
  // The inserted code cell went again; the markdown cell got the replaced source.
  EXPECT_EQ(cells[0]["id"], "c1");
  EXPECT_EQ(cells[1]["cell_type"], "markdown");
  EXPECT_EQ(cells[1]["source"], nlohmann::json::array({"x\n"}));
  EXPECT_FALSE(cells[1].contains("outputs"));
  // Equality with the whole object also proves that an inserted markdown cell has no id, outputs
  // or execution_count, and that a missing new_source gives an empty array.
  EXPECT_EQ(cells[2], nlohmann::json::parse(R"({"cell_type":"markdown","metadata":{},"source":[]})"));
}

TEST_F(NotebookEditTest, RetypeNullCellsAndEscapes) {
  // The input starts with a UTF-8 byte order mark and holds a null cell, a source given as one
  // string instead of an array, and a "<" at the top level.
  WriteFile(nb_,
            "\xEF\xBB\xBF{\"cells\": [null, {\"cell_type\": \"raw\", \"source\": \"a<b>&\\u2028\"}], \"x\": \"<\"}");
  EXPECT_EQ(Run({{"path", nb_}, {"cell_number", 1}, {"new_source", ""}}),
            "replaced cell source in " + nb_ + " (cell 1; 2 cells total)");
  const std::string out = ReadFile(nb_);
  // Editing cell 1 must leave both the byte order mark and the null in cell 0 in place.
  EXPECT_TRUE(out.starts_with("\xEF\xBB\xBF{\n \"cells\": [\n  null,\n")) << out;
  EXPECT_NE(out.find("\"source\": []"), std::string::npos);
  EXPECT_NE(out.find("\"outputs\": []"), std::string::npos);  // a raw cell is treated as code
  // The writer escapes "<" even in a member that the edit didn't touch.
  EXPECT_NE(out.find("\"x\": \"\\u003c\""), std::string::npos) << out;
  // A null cell is replaced as an empty one, and deleted like any other.
  EXPECT_EQ(Run({{"path", nb_}, {"cell_number", 0}, {"new_source", "n"}, {"cell_type", "markdown"}}),
            "replaced cell source in " + nb_ + " (cell 0; 2 cells total)");
  // Only the members that replace sets appear: a cell that started as null gets no metadata,
  // unlike one made by insert.
  EXPECT_EQ(Cells()[0], nlohmann::json::parse(R"({"cell_type":"markdown","source":["n"]})"));

  // Deleting the null leaves one cell, which lets the next call do without a selector.
  WriteFile(nb_, R"({"cells": [null, {"cell_type": "markdown", "source": []}]})");
  EXPECT_EQ(Run({{"path", nb_}, {"cell_number", 0}, {"edit_mode", "delete"}}),
            "deleted cell in " + nb_ + " (cell 0; 1 cells total)");
  EXPECT_EQ(Run({{"path", nb_}, {"new_source", "only"}, {"cell_type", "code"}}),
            "replaced cell source in " + nb_ + " (cell 0; 1 cells total)");
  EXPECT_EQ(Cells()[0]["execution_count"], nullptr);

  struct Bad {
    std::string text, want;
  } bad[] = {
      {"[1]", "not valid notebook JSON: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {R"({"metadata": {}})", "no \"cells\" array — not a notebook"},
      {R"({"cells": ["x"]})", "cells is not an array of objects: "},
  };
  // Only the start of the message is compared, because the row for a non-object cell leaves out
  // the decoder's own wording. The path must come first in each.
  for (const auto& b : bad) {
    WriteFile(nb_, b.text);
    const std::string got = Run({{"path", nb_}, {"cell_number", 0}});
    EXPECT_TRUE(got.starts_with("ERR: " + nb_ + ": " + b.want)) << got;
  }
}

// The text is not ASCII, so its bytes differ between these encodings. Comparing raw bytes catches
// a lost byte order mark or a file that silently became plain UTF-8.
TEST_F(NotebookEditTest, EncodingsStay) {
  const std::string nb = "{\"cells\": [{\"cell_type\": \"markdown\", \"source\": [\"第二\"]}]}";
  for (enc::Kind kind : {enc::Kind::UTF8BOM, enc::Kind::UTF16LE, enc::Kind::UTF16BE, enc::Kind::GB18030}) {
    WriteFile(nb_, enc::Encode(nb, kind));
    ASSERT_EQ(Run({{"path", nb_}, {"new_source", "行"}}),
              "replaced cell source in " + nb_ + " (cell 0; 1 cells total)");
    const std::string want =
        "{\n \"cells\": [\n  {\n   \"cell_type\": \"markdown\",\n   \"source\": [\n    \"行\"\n   ]\n  }\n ]\n}\n";
    EXPECT_EQ(ReadFile(nb_), enc::Encode(want, kind)) << static_cast<int>(kind);
  }
}

// The rewritten notebook, read by Python's json, equals the original but for the edited cell.
TEST_F(NotebookEditTest, PythonReadsTheSameNotebook) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
  const std::string before = w_ + "/before.ipynb";
  WriteFile(before, kNotebook);
  // Cell 1 is the markdown cell on purpose: replacing the code cell would also clear its outputs,
  // and the comparison below allows for a changed source only.
  ASSERT_EQ(Run({{"path", nb_}, {"cell_number", 1}, {"new_source", "new"}}),
            "replaced cell source in " + nb_ + " (cell 1; 2 cells total)");
  // Python makes the same source change to the untouched copy and exits with 0 only if both
  // documents are equal. Its dict comparison ignores key order, so sorting the keys doesn't count
  // as a difference.
  const std::string check =
      "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2])); "
      "a[\"cells\"][1][\"source\"]=[\"new\"]; sys.exit(0 if a==b else 1)' '" +
      before + "' '" + nb_ + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

// The change must carry the resolved path although a relative one was passed, and the file must
// stay byte for byte as the fixture wrote it.
TEST_F(NotebookEditTest, PreviewWritesNothing) {
  auto c =
      tool_.Preview(Context(), nlohmann::json{{"path", "n.ipynb"}, {"cell_number", 1}, {"new_source", "p"}}.dump());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Path, nb_);
  EXPECT_EQ(c->Kind, "modify");
  EXPECT_EQ(ReadFile(nb_), kNotebook);
}

}  // namespace
}  // namespace qm::tool::builtin
