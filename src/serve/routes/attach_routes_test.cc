// The composer routes: attachments, dropped paths and line completion.
#include "serve/routes/attach_routes.h"

#include <fmt/format.h>

#include "hash/base64.h"
#include "serve/hub/tree_test.h"
#include "testing/temp_dir.h"

namespace qm::serve {
namespace {

using namespace panetest;

// A 1x1 PNG.
const std::string kPNG =
    hash::Base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
        .value();

class ComposerTest : public PaneTest {};

// The accepted bodies come first: bare data is stored as an image, a typed and named PDF as a
// plain file, and a path is read from disk. The refusals follow, compared to the last byte because
// front ends see these texts as they are.
TEST_F(ComposerTest, AttachmentsAreStoredAsImagesOrFiles) {
  makeHub(a_);
  auto image = callJSON("POST", "/attachments", fmt::format(R"({{"data":"{}"}})", hash::Base64Encode(kPNG)));
  // callJSON keeps the order of the keys, so this pins "image" as the first member of the answer
  // and not just as a present one.
  EXPECT_EQ(image.begin().key(), "image");
  EXPECT_EQ(image["image"], true);
  std::string path = image["path"];
  EXPECT_TRUE(path.starts_with(".quillmot/attachments/") && path.ends_with(".png")) << path;
  EXPECT_EQ(image["ref"], "@" + path);
  EXPECT_EQ(testing::ReadFile(a_ / path), kPNG);

  auto pdf = callJSON("POST", "/attachments",
                      fmt::format(R"({{"mime":"application/pdf","name":"spec.pdf","data":"{}"}})",
                                  hash::Base64Encode("%PDF-1.4 body")));
  EXPECT_EQ(pdf["image"], false);
  EXPECT_TRUE(pdf["path"].get<std::string>().ends_with(".pdf")) << pdf.dump();

  testing::WriteFile(a_ / "docs" / "notes.txt", "from disk");
  // The data is not valid Base64, yet the call succeeds: a given path wins and the data is not
  // decoded. The blanks around the path must be trimmed before the file is opened.
  auto named = callJSON("POST", "/attachments",
                        fmt::format(R"({{"name":"notes.txt","path":" {} ","data":"!!not base64"}})",
                                    (a_ / "docs" / "notes.txt").string()));
  EXPECT_EQ(testing::ReadFile(a_ / named["path"].get<std::string>()), "from disk");

  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"data":"!!not base64"})", "attachment data must be base64\n"},
      // Without a name it goes to the image store whatever the type says.
      {fmt::format(R"({{"mime":"application/pdf","data":"{}"}})", hash::Base64Encode(kPNG)),
       "unsupported image type: application/pdf\n"},
      // A named file declared as an image is held to the image rules.
      {fmt::format(R"({{"mime":"image/png","name":"x.png","data":"{}"}})", hash::Base64Encode("text")),
       "pasted data is not a supported image\n"},
      {fmt::format(R"({{"path":"{}"}})", (a_ / "docs").string()), "attachment path is not a regular file\n"},
      {fmt::format(R"({{"path":"{}"}})", (a_ / "none").string()),
       fmt::format("read attachment: stat {}: No such file or directory\n", (a_ / "none").string())},
      {R"({"data":1})", R"({"code":"request.bad_body","error":"the request body could not be read"})"
                        "\n"},
  };
  // Every case is a 400, so only the text tells the causes apart. The answers are plain text with
  // a newline, except the last, where data of the wrong JSON type gives the coded JSON refusal.
  for (const auto& c : cases) {
    auto got = call("POST", "/attachments", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, c.answer) << c.body;
  }
  // 25 MiB of Base64 and the other keys fit; one byte more does not.
  std::string over(26214400 / 3 * 4 + 1024 + 1, ' ');
  // The length is 8738133 * 4 + 1024 + 1 = 34953557 bytes. The braces make the blanks a
  // well-formed empty object, so the refusal must come from the size and not from a parse error.
  over.front() = '{';
  over.back() = '}';
  EXPECT_EQ(call("POST", "/attachments", over).body,
            R"({"code":"request.bad_body","error":"the request body could not be read"})"
            "\n");
}

// Over the network a path may only name a file of the workspace; the desktop's
// own window may attach any file its user picks.
TEST_F(ComposerTest, AListeningServerAttachesNoFileFromOutsideTheWorkspace) {
  testing::WriteFile(dir() / "secret.txt", "private");
  fs::create_directories(a_ / "docs");
  // The link lies inside the workspace but its target does not, so a check on the spelling of the
  // path alone would let it through.
  fs::create_symlink(dir() / "secret.txt", a_ / "docs" / "link.txt");
  const std::string refusal =
      R"({"code":"attachment.path_outside_workspace","error":"attachment path is outside the workspace; send the )"
      R"(file's contents as data instead"})"
      "\n";
  makeHub(a_);
  // The four paths are a plain outside file, the link, a way out through "..", and an outside file
  // that does not exist. The last gets the same 403 as the others, so the answer does not tell
  // whether an outside file exists.
  for (const fs::path& p : {dir() / "secret.txt", a_ / "docs" / "link.txt", a_ / ".." / "secret.txt",
                            dir() / "missing.txt"}) {
    auto got = call("POST", "/attachments", fmt::format(R"({{"name":"s.txt","path":"{}"}})", p.string()));
    EXPECT_EQ(got.status, 403) << p;
    EXPECT_EQ(got.body, refusal) << p;
  }
  EXPECT_FALSE(fs::exists(a_ / ".quillmot" / "attachments")) << "nothing was copied";
  // The first hub is shut down and released before makeHub builds another over the same workspace
  // with the "desktop" setting.
  hub_->Shutdown();
  hub_.reset();

  makeHub(a_, "desktop");
  auto named = callJSON("POST", "/attachments",
                        fmt::format(R"({{"name":"s.txt","path":"{}"}})", (dir() / "secret.txt").string()));
  // The same file that was refused above is now copied into the workspace, and the returned path
  // is relative to it.
  EXPECT_EQ(testing::ReadFile(a_ / named["path"].get<std::string>()), "private");
}

// This calls attachmentBytes directly, without a hub, and checks both sides of the limit: 25 *
// 1024 * 1024 = 26214400 bytes pass and 26214401 do not.
TEST_F(ComposerTest, AFileOfExactlyTheLimitIsRead) {
  fs::path file = dir() / "big.bin";
  testing::WriteFile(file, "");
  // Resizing the empty file extends it with zero bytes, so the test need not build 25 MiB of
  // content to write.
  fs::resize_file(file, 26214400);
  auto read = attachmentBytes(file.string(), "");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->size(), 26214400u);
  fs::resize_file(file, 26214401);
  auto refused = attachmentBytes(file.string(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "attachment file is 26214401 bytes; the limit is 25 MB (26214400 bytes)");
}

TEST_F(ComposerTest, Drops) {
  makeHub(a_);
  testing::WriteFile(a_ / "src" / "my file.png", "x");
  testing::WriteFile(dir() / "outside" / "o.txt", "o");
  // One request mixes a workspace file, a missing path and a file outside the workspace. The
  // answer has one row per path in the order sent, and the missing one fails only its own row.
  auto got = callJSON("POST", "/drop",
                      fmt::format(R"({{"paths":["{}","{}","{}"]}})", (a_ / "src" / "my file.png").string(),
                                  (dir() / "nowhere").string(), (dir() / "outside" / "o.txt").string()));
  ASSERT_EQ(got.size(), 3u);
  // The space is escaped with one backslash in the ref, which JSON doubles, while "path" stays
  // unescaped. The file holds just "x", so the image flag cannot come from its content.
  EXPECT_EQ(got[0].dump(), R"({"ref":"@src/my\\ file.png","path":"src/my file.png","image":true})");
  EXPECT_EQ(got[1]["image"], false);
  EXPECT_FALSE(got[1].contains("ref"));
  EXPECT_FALSE(got[1]["error"].get<std::string>().empty());
  EXPECT_EQ(got[2]["image"], false);
  EXPECT_TRUE(got[2]["ref"].get<std::string>().starts_with("@")) << got[2].dump();

  EXPECT_EQ(call("POST", "/drop", R"({"paths":[]})").body, "[]\n");
  // The same path 64 times gives 64 rows: duplicates count towards the limit and are not folded.
  // The 65th refuses the whole drop instead of cutting the list short.
  std::vector<std::string> many(64, (a_ / "src" / "my file.png").string());
  EXPECT_EQ(callJSON("POST", "/drop", nlohmann::json({{"paths", many}}).dump()).size(), 64u);
  many.push_back(many.front());
  auto refused = call("POST", "/drop", nlohmann::json({{"paths", many}}).dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"code":"drop.too_many_paths","error":"too many paths in one drop","params":{"count":65,"limit":64}})"
            "\n");
  EXPECT_EQ(call("POST", "/drop", R"({"paths":"x"})").status, 400);
  // The path alone is 1 MiB, so the body with its key and brackets is larger still. The request is
  // refused as a whole, unlike the missing path above, which became a row with an error.
  EXPECT_EQ(call("POST", "/drop", R"({"paths":[")" + std::string(1048576, 'a') + R"("]})").status, 400);
}

TEST_F(ComposerTest, CompletionCountsUTF16Units) {
  makeHub(a_);
  const std::string emoji = "@\xF0\x9F\x98\x80";  // "@" and U+1F600: 5 bytes, 3 units
  // A file whose name is the character itself gives the query something to match.
  testing::WriteFile(a_ / "\xF0\x9F\x98\x80.md", "n");
  // An empty cursor leaves the parameter out altogether, which is how the loop below tests a
  // request without one.
  auto url = [](std::string line, std::string cursor) {
    return "/complete?line=" + url::QueryEscape(line) + (cursor.empty() ? "" : "&cursor=" + cursor);
  };
  // Cursor 2 is inside the two units of the character: byte 5, the query is the character.
  for (std::string cursor : {"2", "3", "99", ""}) {
    // Cursor 3 is the end of the line, 99 lies past it and a missing cursor means the end, so all
    // of them see the same query as 2.
    auto got = callJSON("GET", url(emoji, cursor));
    EXPECT_EQ(got["kind"], "ref") << cursor;
    EXPECT_EQ(got.value("query", ""), "\xF0\x9F\x98\x80") << cursor << " " << got.dump();
    EXPECT_EQ(got["from"], 0);
    // Counting bytes would give 5 here. The end is that of the line and not of the cursor, so it
    // is 3 for cursor 2 as well.
    EXPECT_EQ(got["to"], 3) << "the end of the line in units";
  }
  // Cursor 1 is right after "@": nothing typed yet.
  auto at1 = callJSON("GET", url(emoji, "1"));
  EXPECT_EQ(at1["kind"], "ref");
  // An empty query is left out of the answer rather than sent as an empty string.
  EXPECT_FALSE(at1.contains("query")) << at1.dump();
  EXPECT_EQ(at1["to"], 3);

  auto slash = callJSON("GET", url("/mod", ""));
  EXPECT_EQ(slash["kind"], "slash") << slash.dump();
  EXPECT_EQ(slash["from"], 0);
  EXPECT_EQ(slash["to"], 4);
  EXPECT_EQ(call("GET", url("plain words", "")).body, R"({"kind":"","from":0,"to":0,"items":[]})"
                                                      "\n");
  // A negative cursor is still a number, so there is no 400. It is not taken as the end of the
  // line either, since that would complete "@not" as a ref.
  auto ref = callJSON("GET", url("see @not", "-5"));
  EXPECT_EQ(ref["kind"], "");

  auto bad = call("GET", url("x", "x"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(
      bad.body,
      R"({"code":"request.bad_value","error":"cursor must be a number","params":{"field":"cursor","allowed":["a number"]}})"
      "\n");
  // 8192 characters is the last accepted length, and one more gives 413 rather than a plain 400.
  EXPECT_EQ(call("GET", url(std::string(8192, 'a'), "")).status, 200);
  auto longLine = call("GET", url(std::string(8193, 'a'), ""));
  EXPECT_EQ(longLine.status, 413);
  EXPECT_EQ(longLine.body, R"({"code":"complete.line_too_long","error":"that line is too long to complete"})"
                           "\n");
}

}  // namespace
}  // namespace qm::serve
