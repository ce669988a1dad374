// References against real files: tokens, confinement (links, "..", absolute
// paths), blocks, PDFs through real extractors, outside folders,
// attachments, image data URLs and the turn's images.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "control/turns/image_turn.h"
#include "control/refs/refs.h"
#include "control/refs/refs_internal.h"
#include "event/recording_sink_test.h"
#include "hash/base64.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "testing/temp_dir.h"
#include "turntext/transient_blocks.h"
#include "visionimage/images_test.h"
#include "visionimage/visionimage.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testfakes::FakeExecutor;
using testfakes::OfKind;
using V = std::vector<std::string>;

// The parent folders are made first, so tests can name deep paths directly. The stream is a
// temporary, so it closes at the end of the statement and the bytes are on disk when the function
// returns. An existing file is overwritten, and binary mode keeps the bytes as given.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Records each turn's input and the images in its context.
class ImageRunner : public agent::Runner {
 public:
  // All three vectors grow by one entry per run under the same lock, so index i in each of them
  // belongs to the same turn.
  Error Run(const Context& ctx, std::string_view input) override {
    std::lock_guard l(mu);
    inputs.emplace_back(input);
    user.push_back(turntext::UserImages(ctx));
    candidates.push_back(turntext::SubagentImageCandidates(ctx));
    return Error();
  }
  std::mutex mu;
  V inputs;
  std::vector<V> user, candidates;
};

// Member order matters here. The paths ws and home are built from tmp, so tmp has to come before
// them, and c comes last so that the controller is destroyed first, while the sink, runner, refs
// and temporary folder still exist.
struct RefRig {
  testing::TempDir tmp;
  fs::path ws = tmp.Path() / "ws";
  fs::path home = tmp.Path() / "home";
  platform::ScopedEnv env;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<ImageRunner> runner = std::make_shared<ImageRunner>();
  // Token and folder pairs in the order the controller reported them. Repeats are kept, so a test
  // can count registrations as well as read them.
  std::vector<std::pair<std::string, std::string>> registered;
  std::shared_ptr<FakeRefs> refs = std::make_shared<FakeRefs>();
  ControllerPtr c;

  // Without with_root the workspace folder still exists on disk, but the controller is not told
  // about it. Tests write config.toml after building the rig, so they depend on the configuration
  // being read later than this constructor.
  explicit RefRig(std::string model_ref = "", bool with_root = true) {
    fs::create_directories(ws);
    fs::create_directories(home);
    // The home folder is set before the controller is built, so that nothing it reads while
    // starting comes from the real user's home.
    env.Set("QUILLMOT_HOME", home.string());
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = std::make_shared<FakeExecutor>();
    o.Runner = runner;
    if (with_root) o.WorkspaceRoot = ws.string();
    o.ModelRef = std::move(model_ref);
    // The hook captures this, so a rig must stay where it was built. The views are copied into
    // strings because they need not outlive the call.
    refs->registerOutsideFolder = [this](std::string_view t, std::string_view f) {
      registered.emplace_back(std::string(t), std::string(f));
    };
    o.Services.Refs = refs;
    c = New(std::move(o));
  }
  // A turn still running would use the temporary folder and the hook above, so the rig waits for
  // it before any member is destroyed.
  ~RefRig() { c->Turns().waitTurnsIdle(); }
  // Each reference is flattened to its kind number and path, as in "1:src/a.c". The expected lists
  // below show 1 for plain files and folders and 2 for images in the attachment folder. Tokens
  // that do not resolve are simply absent.
  std::vector<std::string> raws(std::string_view input, bool scoped = false) {
    V out;
    for (const auto& r : c->Refs().detectRefsMode(input, scoped)) out.push_back(std::to_string(r.kind) + ":" + r.path);
    return out;
  }
  V notices() {
    V out;
    for (const auto& e : OfKind(sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
};

// ---- Tokens and confinement ----

TEST(RefTokens, GrammarAndEscaping) {
  // The same token twice is returned once, the comma and full stop after it are trimmed, and a
  // backslash before a space is decoded. The @ in the middle of a mail address also starts a
  // token, so y.com is a candidate until detection looks for such a file.
  EXPECT_EQ(parseRefTokens("see @a\\ b.txt, and @a\\ b.txt. mail x@y.com"), (V{"a b.txt", "y.com"}));
  // A bare @ and one followed by punctuation alone give nothing. A second @ stays inside its
  // token, a backslash before an ordinary letter is kept, and a vertical tab does not end a token
  // although a tab does.
  EXPECT_EQ(parseRefTokens("@ @!?. @x@y @\\q\v@z\t@t)."), (V{"x@y", "\\q\v@z", "t"}));
  // Round trip: whatever the escaper writes, the parser must read back as one token, including a
  // tab and two spaces in a row.
  for (std::string p : {"a b\tc.txt", "plain", "dir with  two/f"})
    EXPECT_EQ(parseRefTokens("@" + EscapeRefPath(p)), V{p});
  // Only the blank gains a backslash. An existing backslash is not doubled, and unescaping
  // likewise removes just the one that stands before a blank.
  EXPECT_EQ(EscapeRefPath("a\\b c"), "a\\b\\ c");
  EXPECT_EQ(UnescapeRefPath("a\\ b\\c"), "a b\\c");
  // Both separators are accepted, but the folder name must match in full: "attachment" without the
  // final s is refused.
  EXPECT_TRUE(isAttachmentRef(".quillmot\\attachments\\x.png"));
  EXPECT_FALSE(isAttachmentRef(".quillmot/attachment/x"));
  // The extension is compared without regard to case and is taken from the last path component, so
  // a folder called x.png does not make the file y an image.
  EXPECT_TRUE(isImageAttachmentRef("x/Y.JPEG"));
  EXPECT_FALSE(isImageAttachmentRef("x.png/y"));
  EXPECT_FALSE(isImageAttachmentRef("shot.pdf"));
}

// The path style is passed in, so Windows rules are checked on whatever system runs the test and
// no file has to exist.
TEST(RefTokens, WindowsConfinementIsLexical) {
  using path::PathStyle;
  // C:\wsx\a begins with the text C:\ws but lies in another folder, so a plain prefix comparison
  // would let it through. The device names CON and nul.txt are refused even though they stay below
  // the base.
  struct Case {
    std::string p;
    // Empty means that the reference must be refused.
    std::optional<std::string> abs;
  } cases[] = {
      {"src\\a.c", "C:\\ws\\src\\a.c"},
      {"/src/a.c", "C:\\ws\\src\\a.c"},  // no volume: below the base
      {"\\src\\a.c", "C:\\ws\\src\\a.c"},
      {"..\\x", std::nullopt},
      {"src\\..\\..\\x", std::nullopt},
      {"D:\\other\\x", std::nullopt},
      {"C:\\ws\\in.txt", "C:\\ws\\in.txt"},
      {"C:\\wsx\\a", std::nullopt},
      {"CON", std::nullopt},
      {"dir\\nul.txt", std::nullopt},
      {"a:b", std::nullopt},
      {".", "C:\\ws"},
  };
  for (const auto& c : cases) {
    auto r = resolveAbsRef(c.p, "C:\\ws", PathStyle::Windows);
    // This has to be an ASSERT: the loop body dereferences c.abs once r is set, which is valid
    // only if both agree on having a value.
    ASSERT_EQ(r.has_value(), c.abs.has_value()) << c.p;
    if (r) {
      EXPECT_EQ(r->path, *c.abs) << c.p;
    }
  }
  // An empty root is not an error. The call still succeeds and reports an empty base.
  EXPECT_FALSE(resolveAbsRef("x", "", PathStyle::Windows)->base.size());
}

TEST(RefTokens, DetectionConfinedToTheRoot) {
  RefRig rig;
  writeFile(rig.ws / "a b.txt", "hi");
  writeFile(rig.ws / "src/a.c", "int x;");
  writeFile(rig.ws / "y.com", "mail");
  // The secret lies beside the workspace and really exists, so when "..", an absolute path or a
  // link to it gives no reference, confinement is the reason and not a missing file.
  writeFile(rig.tmp.Path() / "secret.txt", "outside");
  writeFile(rig.ws / ".quillmot/attachments/x.png", "png");
  writeFile(rig.ws / ".quillmot/attachments/x.pdf", "pdf");
  writeFile(rig.ws / "other/x.png", "png");
  // Four kinds of link: to a file outside, to a folder outside, to an inside file by a relative
  // target, and to the same inside file by an absolute target. Just the relative inside link is
  // expected to resolve; the absolute target is refused although it lands in the workspace.
  fs::create_symlink(rig.tmp.Path() / "secret.txt", rig.ws / "leak.txt");
  fs::create_symlink(rig.tmp.Path(), rig.ws / "up");
  fs::create_symlink("src/a.c", rig.ws / "inside.c");
  fs::create_symlink(rig.ws / "src/a.c", rig.ws / "absolute.c");
  std::string outside = (rig.tmp.Path() / "secret.txt").string();
  // src/a.c appears twice because @src/a.c and @/src/a.c are different tokens for the same file:
  // repeats are dropped by token text, not by resolved path. "@./" comes back as the root itself,
  // written ".".
  EXPECT_EQ(rig.raws("@a\\ b.txt @src/a.c, @/src/a.c. x@y.com @missing @../secret.txt @" + outside +
                     " @leak.txt @up/secret.txt @inside.c @absolute.c @src @./"),
            (V{"1:a b.txt", "1:src/a.c", "1:src/a.c", "1:y.com", "1:inside.c", "1:src", "1:."}));
  // Kind 2 needs both the attachment folder and an image extension. A PDF in that folder and a PNG
  // elsewhere stay kind 1. The bytes play no part, as these files hold plain words.
  EXPECT_EQ(rig.raws("@.quillmot/attachments/x.png @.quillmot/attachments/x.pdf @other/x.png"),
            (V{"2:.quillmot/attachments/x.png", "1:.quillmot/attachments/x.pdf", "1:other/x.png"}));
  // HasRefs asks whether a token resolves, not whether the line contains an @.
  EXPECT_TRUE(rig.c->Refs().HasRefs("look at @src/a.c"));
  EXPECT_FALSE(rig.c->Refs().HasRefs("look at @nothing"));

  // MCP resources by exact server name.
  auto& s = *rig.refs;
  // The controller shares this object with the rig, so a hook set after construction takes effect
  // on the next call.
  s.serverNames = [] { return V{"srv"}; };
  auto refs = rig.c->Refs().detectRefsMode("@srv:x://doc @:srv @srv: @Srv:x", false);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].kind, refResource);
  EXPECT_EQ(refs[0].server, "srv");
  EXPECT_EQ(refs[0].uri, "x://doc");
}

TEST(RefTokens, WithoutARootAndSlashLines) {
  RefRig rig("", false);
  testing::TempDir cwd_dir;
  // The working directory belongs to the whole process, so the old one is kept and restored before
  // cwd_dir is removed and before the second half of the test.
  auto old = fs::current_path();
  fs::current_path(cwd_dir.Path());
  writeFile(cwd_dir.Path() / "here.txt", "x");
  writeFile(cwd_dir.Path() / ".quillmot/attachments/p.png", "x");
  EXPECT_EQ(rig.raws("@here.txt @.quillmot/attachments/p.png @gone"),
            (V{"1:here.txt", "2:.quillmot/attachments/p.png"}));
  // The same file that resolved a moment ago is dropped in scoped mode, because there is no root
  // to confine it to.
  EXPECT_EQ(rig.raws("@here.txt", true), V{});
  fs::current_path(old);

  RefRig ws;
  writeFile(ws.ws / "src/a.go", "package a");
  EXPECT_TRUE(SlashCodeCommentLine("  // note"));
  EXPECT_TRUE(SlashCodeCommentLine("/* c */"));
  // The file must exist under the root. The position 12:3 and the words after it are dropped from
  // the reference, while the leading slash is kept, since a rooted path is read as lying below the
  // workspace.
  EXPECT_EQ(SlashPathLineRef("/src/a.go:12:3 why?", ws.ws.string()), "@/src/a.go");
  EXPECT_EQ(SlashPathLineRef("/help", ws.ws.string()), std::nullopt);
  // This check takes no root and looks at the line alone: one segment after the slash reads as a
  // command, several read as a path.
  EXPECT_FALSE(SlashPathLikeLine("/help me"));
  EXPECT_TRUE(SlashPathLikeLine("/usr/lib/x"));
  // The quotes go first, then the text is offered whole before it is offered without the position,
  // so a file whose name really ends in ":3:" would be tried first.
  EXPECT_EQ(pathTokenCandidates("'/a/b.c:3:'"), (V{"/a/b.c:3:", "/a/b.c"}));
  std::string file = (ws.ws / "src/a.go").string();
  EXPECT_EQ(FileRefLine("\"" + file + "\""), "@" + file);
  // A folder is not a file reference, even though the path exists.
  EXPECT_EQ(FileRefLine(ws.ws.string()), std::nullopt);
}

TEST(ConfinedRoot, KernelAndWalkRefuseEscapes) {
  testing::TempDir tmp;
  fs::path root = tmp.Path() / "root";
  writeFile(root / "d/f.txt", "in");
  writeFile(tmp.Path() / "out.txt", "out");
  // Seen from root/d, two steps up reach tmp, so this link leads to the existing out.txt. A
  // refusal therefore comes from confinement and not from a dangling link.
  fs::create_symlink("../../out.txt", root / "d/esc");
  fs::create_symlink("f.txt", root / "d/ok");
  // Both ways of opening must agree on every refusal. The first pass needs a host whose kernel
  // offers the confined resolution, because the last check expects the inside link to open there.
  for (bool kernel : {true, false}) {
    // The switch is global and would outlast this test, so it is turned back on after the loop.
    if (!kernel) platform::SetConfinedRootKernelSupportForTest(false);
    auto r = platform::ConfinedRoot::Open(root.string());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE((*r)->OpenFile("d/f.txt")) << kernel;
    EXPECT_FALSE((*r)->OpenFile("d/esc")) << kernel;
    EXPECT_FALSE((*r)->OpenFile("../out.txt")) << kernel;
    EXPECT_FALSE((*r)->OpenFile("/etc/hostname")) << kernel;
    // With false as the second argument a link as the last component is refused, even one that
    // stays inside.
    EXPECT_FALSE((*r)->OpenFile("d/ok", false)) << kernel;
    EXPECT_TRUE((*r)->Lstat("d/ok")->isSymlink) << kernel;
    // An inside link works with the kernel's resolution; the walk refuses every link.
    EXPECT_EQ((*r)->OpenFile("d/ok").has_value(), kernel);
  }
  platform::SetConfinedRootKernelSupportForTest(true);
}

// ---- Blocks ----

TEST(RefBlocks, FilesFoldersAndNotes) {
  RefRig rig;
  writeFile(rig.ws / "a.txt", "hi");
  // The two files straddle the limit of 65536 bytes: one byte over is cut and gets a note with the
  // full size, while the exact size is shown whole without a note.
  writeFile(rig.ws / "big.txt", std::string(65537, 'x'));
  writeFile(rig.ws / "exact.txt", std::string(65536, 'y'));
  // The length is given explicitly because the text contains zero bytes and would otherwise end
  // after the h. Those zero bytes also make the file count as binary, although it holds readable
  // UTF-16.
  writeFile(rig.ws / "u16.txt", std::string("\xff\xfeh\0i\0", 6));
  // The text starts with BM, which is also the signature of a bitmap file. It must still be shown
  // as text.
  writeFile(rig.ws / "bm.txt", "BMW is a car brand\n");
  // The next two files separate the ways of spotting an image: here by extension although the 9
  // bytes are words, below by content although the name ends in .txt.
  writeFile(rig.ws / "fake.png", "just text");
  writeFile(rig.ws / "real.txt", visionimage::testing::PNG(2, 2));
  writeFile(rig.ws / "pic.svg", "<svg/>");
  Context ctx;
  auto one = rig.c->Refs().ResolveRefs(ctx, "@a.txt");
  EXPECT_EQ(one.blocks, "<file path=\"a.txt\">\nhi\n</file>");
  // The repeated reference gives one block. The blank line before the second closing tag is the
  // file's own final newline followed by the one the block adds.
  auto two = rig.c->Refs().ResolveRefs(ctx, "@a.txt @a.txt @bm.txt");
  EXPECT_EQ(two.blocks, "<file path=\"a.txt\">\nhi\n</file>\n\n<file path=\"bm.txt\">\nBMW is a car brand\n\n</file>");
  EXPECT_EQ(rig.c->Refs().ResolveRefs(ctx, "@big.txt").blocks,
            "<file path=\"big.txt\">\n" + std::string(65536, 'x') + "\n…[truncated; file is 65537 bytes]…\n</file>");
  EXPECT_EQ(rig.c->Refs().ResolveRefs(ctx, "@exact.txt").blocks,
            "<file path=\"exact.txt\">\n" + std::string(65536, 'y') + "\n</file>");
  EXPECT_EQ(rig.c->Refs().ResolveRefs(ctx, "@u16.txt").blocks,
            "<file path=\"u16.txt\">\n[binary file u16.txt, 6 bytes — not shown]\n</file>");
  EXPECT_NE(rig.c->Refs().ResolveRefs(ctx, "@fake.png").blocks.find("[image file fake.png, mime=image/png, 9 bytes"),
            std::string::npos);
  EXPECT_NE(rig.c->Refs().ResolveRefs(ctx, "@real.txt").blocks.find("mime=image/png"), std::string::npos);
  EXPECT_EQ(rig.c->Refs().ResolveRefs(ctx, "@pic.svg").blocks, "<file path=\"pic.svg\">\n<svg/>\n</file>");
  EXPECT_EQ(rig.c->Refs().ResolveRefs(ctx, "no refs").blocks, "");
}

TEST(RefBlocks, FolderListings) {
  RefRig rig;
  writeFile(rig.ws / "d/sub/inner.txt", "x");
  writeFile(rig.ws / "d/Zed.txt", "x");
  writeFile(rig.ws / "d/alpha.txt", "x");
  writeFile(rig.ws / "d/node_modules/m.js", "x");
  writeFile(rig.ws / "d/.git/HEAD", "x");
  writeFile(rig.ws / "d/.DS_Store", "x");
  const std::string header =
      "[directory listing only; file contents are not inlined. Mention a listed file path to read its content. Common "
      "generated/vendor folders are skipped. Listing is capped at 100 entries and 16 nested levels.]";
  // Folders come before files and are followed at once by their contents. Files are sorted without
  // regard to case, which puts alpha.txt before Zed.txt. The three entries node_modules, .git and
  // .DS_Store are missing from the listing.
  EXPECT_EQ(rig.c->Refs().ResolveRefs({}, "@d").blocks,
            "<dir path=\"d\">\n" + header + "\n\nsub/\nsub/inner.txt\nalpha.txt\nZed.txt\n\n</dir>");
  // The names run from f1000 to f1099, all with four digits, so text order equals number order.
  // Exactly 100 entries fill the cap: f1099 is still listed, and the truncation note follows it.
  for (int i = 0; i < 100; ++i) writeFile(rig.ws / "h" / ("f" + std::to_string(1000 + i)), "x");
  auto hundred = rig.c->Refs().ResolveRefs({}, "@h").blocks;
  EXPECT_TRUE(hundred.ends_with("f1099\n\n…[truncated; directory has more entries]…\n</dir>"))
      << hundred.substr(hundred.size() - 80);
}

TEST(RefBlocks, ResourcesInstructionsAndImages) {
  RefRig rig;
  writeFile(rig.ws / "sub/x.c", "x");
  writeFile(rig.ws / "q\"d/f.txt", "x");
  writeFile(rig.ws / ".quillmot/attachments/clipboard-1.png", visionimage::testing::PNG(2, 2));
  auto& s = *rig.refs;
  // Two servers so that one call can cover both outcomes: srv fails and becomes a notice, ok
  // answers and becomes a resource block.
  s.serverNames = [] { return V{"srv", "ok"}; };
  s.readResource = [](const Context&, std::string_view server, std::string_view uri) -> Result<std::string> {
    if (server == "srv") return Fail(Error::New("boom"));
    return "content of " + std::string(uri);
  };
  // This stands for the instructions already in the system prompt. The resolver below returns the
  // same root document for every target, and it must be filtered out of the blocks.
  s.currentMemory = [&] {
    return std::optional<std::pair<std::vector<RefInstructionDoc>, std::string>>(
        {{{(rig.ws / "QUILLMOT.md").string(), "root rules"}}, ""});
  };
  // The fake matches on the last component of the target. The rules for sub are expected with
  // @sub/x.c, so for a file the target is the folder that holds it.
  s.resolveInstructions = [&](std::string_view, std::string_view target, std::string_view) {
    std::vector<RefInstructionDoc> docs{{(rig.ws / "QUILLMOT.md").string(), "root rules"}};
    if (fs::path(target).filename() == "sub") docs.push_back({(rig.ws / "sub/QUILLMOT.md").string(), "sub rules"});
    if (fs::path(target).filename() == "q\"d") docs.push_back({(rig.ws / "q\"d/QUILLMOT.md").string(), "q rules"});
    return std::pair{docs, V{"bad import"}};
  };
  // back() needs at least one document, so this hook must not be called once filtering has left
  // none, as happens for @sub after @sub/x.c.
  s.instructionBlock = [](const std::vector<RefInstructionDoc>& docs) { return "# Instructions: " + docs.back().Body; };
  // Notices follow the order of the references. The import warning is repeated for each file or
  // folder reference, but neither the resource nor the image attachment brings one.
  auto r = rig.c->Refs().ResolveRefs({}, "@srv:x @ok:y @sub/x.c @sub @q\"d/f.txt @.quillmot/attachments/clipboard-1.png");
  EXPECT_EQ(r.notices, (V{"@srv:x — boom", "@sub/x.c — bad import", "@sub — bad import", "@q\"d/f.txt — bad import"}));
  // The sub-folder's instructions come with the first reference into it
  // only; the root's, already in the system prompt, never.
  EXPECT_NE(r.blocks.find("<path-instructions target=\"sub/x.c\">\n# Instructions: sub rules\n</path-instructions>"),
            std::string::npos);
  EXPECT_EQ(r.blocks.find("<path-instructions target=\"sub\">"), std::string::npos);
  // The quote in the folder name is escaped in the target attribute, while the file block checked
  // below carries the same path unescaped.
  EXPECT_NE(r.blocks.find("<path-instructions target=\"q&#34;d/f.txt\">"), std::string::npos);
  EXPECT_EQ(r.blocks.find("root rules"), std::string::npos);
  EXPECT_NE(r.blocks.find("<resource ref=\"@ok:y\">\ncontent of y\n</resource>"), std::string::npos);
  EXPECT_NE(r.blocks.find("<file path=\"q\"d/f.txt\">"), std::string::npos);
  EXPECT_NE(r.blocks.find("<image path=\".quillmot/attachments/clipboard-1.png\">\n[image attachment at "
                          "@.quillmot/attachments/clipboard-1.png; image bytes are never inlined"),
            std::string::npos);

  RefRig bare;
  auto& only = *bare.refs;
  // The server is known by name, but there is no hook to read from it, so the reference is
  // recognised and then reported as a notice.
  only.serverNames = [] { return V{"srv"}; };
  EXPECT_EQ(bare.c->Refs().ResolveRefs({}, "@srv:x").notices, V{"@srv:x — no MCP servers connected"});
}

// ---- PDFs ----

// A one-page PDF with the text given, offsets computed.
std::string makePDF(const std::string& text) {
  // The position in this list fixes the object number: entry i is object i + 1, which is what
  // references such as "3 0 R" rely on. The fourth entry stays empty until the length of its
  // stream is known.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  // The text goes unescaped into a PDF literal string, so it must not contain backslashes or
  // unbalanced parentheses.
  std::string stream = "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  // The length counts the stream bytes alone, without the line breaks that set them off from the
  // keywords.
  objs[3] = "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's number. The
    // first one is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // Five objects give a count of 6, because entry 0 is the head of the free list and comes before
  // them.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // The format requires entries of exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, a space and the newline. The blank before the newline must therefore stay.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Gives a test full control over which extractors can be found. PATH is replaced and not extended,
// so a pdftotext installed on the machine stays invisible unless it is linked in. For the same
// reason the scripts call their tools by absolute path.
struct PathRig {
  testing::TempDir bin;
  platform::ScopedEnv env;
  void link(const std::string& name, const std::string& target) { fs::create_symlink(target, bin.Path() / name); }
  void script(const std::string& name, const std::string& body) {
    writeFile(bin.Path() / name, "#!/bin/sh\n" + body);
    // A newly written file is not executable, and without this permission the script could not be
    // started as a program.
    fs::permissions(bin.Path() / name, fs::perms::owner_all);
  }
  void use() { env.Set("PATH", bin.Path().string()); }
};

TEST(RefPDF, ExtractorsAndFallbacks) {
  RefRig rig;
  // The upper-case extension is deliberate: the file must still be treated as a PDF.
  writeFile(rig.ws / "Doc.PDF", makePDF("Hello from the PDF"));
  std::string pdf = (rig.ws / "Doc.PDF").string();
  int64_t size = static_cast<int64_t>(fs::file_size(pdf));
  {
    // An empty folder as PATH means that neither extractor can be found. The note then gives the
    // absolute path, so that another tool can open the file.
    PathRig none;
    none.use();
    EXPECT_EQ(
        rig.c->Refs().ResolveRefs({}, "@Doc.PDF").blocks,
        "<file path=\"Doc.PDF\">\n[PDF file " + pdf + ", " + std::to_string(size) +
            " bytes — text extraction unavailable: pdftotext and Python PDF libraries are not available. If this "
            "is a scanned/image-only PDF, use OCR or an available multimodal/vision tool with this path.]\n</file>");
  }
  {
    PathRig real;
    // This block and the python3 link further down need the real programs at these places on the
    // test machine.
    real.link("pdftotext", "/usr/bin/pdftotext");
    real.use();
    std::string body = readPDFRef(pdf, size);
    EXPECT_TRUE(body.starts_with("[PDF text extracted from " + pdf + " using pdftotext]\nHello from the PDF")) << body;
  }
  {
    // pdftotext hangs with a child of its own: both are killed at the limit
    // and the Python library answers.
    PathRig hang;
    fs::path pids = hang.bin.Path() / "pids";
    // The script records its child's process number and then its own, and waits for the child, so
    // it would run for 60 seconds if nothing stopped it.
    hang.script("pdftotext",
                "/bin/sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait\n");
    hang.link("python3", "/usr/bin/python3");
    hang.use();
    // The limit is shortened to keep the test quick and is set to 8 seconds straight after the
    // call, so the later blocks do not run under the short one.
    SetPDFTextTimeout(std::chrono::seconds(3));
    std::string body = readPDFRef(pdf, size);
    SetPDFTextTimeout(std::chrono::seconds(8));
    EXPECT_TRUE(body.starts_with("[PDF text extracted from " + pdf + " using Python PDF library]\nHello from the PDF"))
        << body;
    std::ifstream in(pids);
    int pid = 0, n = 0;
    // Signal 0 delivers nothing and merely tells whether the process exists. A killed process can
    // remain visible for a moment, so each one gets up to 200 tries of 10 ms, about two seconds.
    while (in >> pid) {
      ++n;
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << pid;
    }
    // Without this count the loop would pass on an empty file, proving nothing about either
    // process.
    EXPECT_EQ(n, 2);
  }
  {
    PathRig both;
    // When both extractors fail, the note must carry the exit status and error output of each, in
    // the order they were tried.
    both.script("pdftotext", "echo broken >&2; exit 3\n");
    both.script("python3", "echo no supported Python PDF library found >&2; exit 1\n");
    both.use();
    EXPECT_NE(
        readPDFRef(pdf, size).find("text extraction unavailable: pdftotext failed (exit status 3: broken), Python "
                                   "PDF extraction failed (exit status 1: no supported Python PDF library found)"),
        std::string::npos)
        << readPDFRef(pdf, size);
  }
  {
    PathRig blank;
    // The extractor succeeds but prints nothing except blanks. That has to read as a PDF without
    // text, not as a missing or failed extractor.
    blank.script("pdftotext", "printf '  \\n\\n'\n");
    blank.use();
    EXPECT_TRUE(readPDFRef(pdf, size).starts_with("[PDF file " + pdf + ", " + std::to_string(size) +
                                                  " bytes — no extractable text found."));
    blank.script("pdftotext2", "");
  }
  {
    PathRig huge;
    // Produces 70000 letters, more than the limit of 65536 bytes, so the header must mention the
    // cut. What follows the header's newline is then exactly the limit.
    huge.script("pdftotext", "/usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' 'a'\n");
    huge.use();
    std::string body = readPDFRef(pdf, size);
    EXPECT_TRUE(body.starts_with("[PDF text extracted from " + pdf +
                                 " using pdftotext; truncated to the first 65536 bytes]\n"));
    EXPECT_EQ(body.size() - body.find('\n') - 1, 65536u);
  }
  // The second write crosses the limit: 65530 bytes are held, 10 more arrive, and 6 of them fit.
  // The buffer must fill up to the limit and not drop the whole write.
  limitedBuffer b;
  b.Write(std::string(65530, 'a'));
  b.Write("0123456789");
  EXPECT_EQ(b.String().size(), 65536u);
  EXPECT_TRUE(b.Truncated());
}

// ---- Outside folders ----

TEST(RefOutside, DroppedPathsAndLookups) {
  RefRig rig;
  // The token is pinned literally because it must come out the same for the same path in every
  // run. Its last part is a readable form of the folder name, with blanks and parentheses replaced
  // or trimmed.
  EXPECT_EQ(externalFolderRefToken("/tmp/My Docs (old)"), "__quillmot_external_folder/8566c05041d7/My-Docs-old");
  // A name with no usable characters falls back to "folder", so the component is not left empty.
  // Dots and dashes are trimmed at the end but kept in the middle.
  EXPECT_EQ(safeExternalFolderRefComponent("日本語"), "folder");
  EXPECT_EQ(safeExternalFolderRefComponent(" . "), "folder");
  EXPECT_EQ(safeExternalFolderRefComponent("a..b-.-"), "a..b");
  fs::path outside = rig.tmp.Path() / "My Docs (old)";
  writeFile(outside / "read me.txt", "outside text");
  writeFile(outside / "sub/inner.txt", "x");
  writeFile(outside / "node_modules/m", "x");
  // The link points to a file in the same folder, and the listing below must leave it out all the
  // same.
  fs::create_symlink(outside / "read me.txt", outside / "link.txt");
  writeFile(rig.ws / "in.txt", "inside");

  // A path inside the workspace becomes an ordinary relative reference and registers no outside
  // folder.
  auto inside = rig.c->Refs().DroppedRef((rig.ws / "in.txt").string());
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->first, "in.txt");
  EXPECT_TRUE(rig.registered.empty());

  auto folder = rig.c->Refs().DroppedRef(outside.string());
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  std::string token = externalFolderRefToken(outside.string());
  EXPECT_EQ(folder->first, token);
  // Dropping the folder again returns the same token but reports it to the hook a second time.
  // With the file below, which registers its parent folder, that makes the three registrations
  // checked further down.
  EXPECT_EQ(rig.c->Refs().DroppedRef(outside.string())->first, token);
  auto file = rig.c->Refs().DroppedRef((outside / "read me.txt").string());
  EXPECT_EQ(file->first, EscapeRefPath(token + "/read me.txt"));
  EXPECT_EQ(file->second, (outside / "read me.txt").string());
  ASSERT_EQ(rig.registered.size(), 3u);
  EXPECT_EQ(rig.registered[0], (std::pair{token, outside.string()}));
  EXPECT_FALSE(rig.c->Refs().DroppedRef("  ").has_value());
  EXPECT_FALSE(rig.c->Refs().DroppedRef((rig.tmp.Path() / "gone").string()).has_value());

  // Outside references accept a backslash as a separator, so sub\inner.txt is found. The blocks
  // name the real path and not the token. The ".." behind a token is refused, as the detection
  // check below confirms.
  auto blocks = rig.c->Refs().ResolveRefs({}, "@" + file->first + " @" + token + "/sub\\inner.txt @" + token + "/../secret");
  EXPECT_NE(blocks.blocks.find("<file path=\"" + (outside / "read me.txt").string() + "\">\noutside text\n</file>"),
            std::string::npos);
  EXPECT_NE(blocks.blocks.find("<file path=\"" + (outside / "sub/inner.txt").string() + "\">"), std::string::npos);
  EXPECT_EQ(rig.c->Refs().detectRefsMode("@" + token + "/../secret", false).size(), 0u);

  auto list = rig.c->Refs().ListExternalFolderRefDir(token);
  ASSERT_TRUE(list.has_value());
  V names;
  for (const auto& e : *list) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (V{"sub/", "read me.txt"}));
  // The token has the right shape but belongs to no registered folder, so the shape alone opens
  // nothing.
  EXPECT_FALSE(rig.c->Refs().ListExternalFolderRefDir("__quillmot_external_folder/000000000000/x").has_value());

  auto found = rig.c->Refs().SearchExternalFolderRefs("inner", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, token + "/sub/inner.txt");
  EXPECT_EQ(found[0].DisplayName, "My Docs (old)/sub/inner.txt");
  // The search also matches the folder itself, which comes back as its bare token. A query of a
  // single letter finds nothing, although "inner.txt" contains that letter.
  EXPECT_EQ(rig.c->Refs().SearchExternalFolderRefs("old", 10).front().Path, token);
  EXPECT_TRUE(rig.c->Refs().SearchExternalFolderRefs("i", 10).empty());
  auto local = rig.c->Refs().ExternalFolderRefLocalPath("@" + token + "/sub");
  EXPECT_EQ(local->first, (outside / "sub").string());
}

// ---- Attachments ----

TEST(RefAttachments, SavesNamesAndRefusals) {
  testing::TempDir ws;
  static const RE2 name(R"(^\.quillmot/attachments/clipboard-\d{8}-\d{6}\.\d{6}-\d{6,}\.(png|bin|jpg)$)");
  // Just the last extension survives, in lower case. The rest of the given name is replaced by the
  // generated one.
  auto a = SaveAttachmentBytesInRoot(ws.Path().string(), "Notes.TXT.BIN", "data");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(RE2::FullMatch(*a, name)) << *a;
  EXPECT_TRUE(a->ends_with(".bin"));
  EXPECT_TRUE(SaveAttachmentBytesInRoot(ws.Path().string(), "x.tXt", "d")->ends_with(".txt"));
  // These have no usable extension: none at all, one of 13 letters, one with an underscore, and a
  // dot that belongs to the folder. All are stored as .bin.
  for (std::string n : {"noext", "x.abcdefghijklm", "x.a_b", "dir.d/file"})
    EXPECT_TRUE(SaveAttachmentBytesInRoot(ws.Path().string(), n, "d")->ends_with(".bin")) << n;
  // 26214400 is 25 times 1024 times 1024, the largest size accepted. One byte more and an empty
  // attachment are refused with the same message.
  EXPECT_TRUE(SaveAttachmentBytesInRoot(ws.Path().string(), "big", std::string(26214400, 'z')).has_value());
  EXPECT_EQ(SaveAttachmentBytesInRoot(ws.Path().string(), "big", std::string(26214401, 'z')).error().Message(),
            "attachment must be between 1 byte and 25 MB");
  EXPECT_EQ(SaveAttachmentBytesInRoot(ws.Path().string(), "e", "").error().Message(),
            "attachment must be between 1 byte and 25 MB");
  std::string png = visionimage::testing::PNG(3, 3);
  // The bytes decide the extension: declared as JPEG but really PNG, the image is stored as .png.
  // The declared type still has to be a supported one, as the next check shows with the same good
  // bytes.
  auto img = SaveImageBytesInRoot(ws.Path().string(), "image/jpeg", png);
  ASSERT_TRUE(img.has_value());
  EXPECT_TRUE(RE2::FullMatch(*img, name) && img->ends_with(".png")) << *img;
  EXPECT_EQ(SaveImageBytesInRoot(ws.Path().string(), "image/x-foo", png).error().Message(),
            "unsupported image type: image/x-foo");
  EXPECT_EQ(SaveImageBytesInRoot(ws.Path().string(), "image/png", "text").error().Message(),
            "pasted data is not a supported image");
  // Two names made one directly after the other must differ, or the second attachment would
  // collide with the first.
  auto n1 = attachmentPath(".x"), n2 = attachmentPath(".x");
  EXPECT_NE(n1, n2);

  // Paths checked before a read.
  EXPECT_EQ(cleanAttachmentPath(ws.Path().string(), "/abs").error().Message(), "attachment path must be relative");
  // The three cases leave the folder through "..", name the folder itself, and differ from it in
  // case.
  for (std::string p : {".quillmot/attachments/../x", ".quillmot/attachments", ".Quillmot/attachments/x"})
    EXPECT_EQ(cleanAttachmentPath(ws.Path().string(), p).error().Message(),
              "attachment path is outside .quillmot/attachments")
        << p;
  fs::create_directories(ws.Path() / ".quillmot/attachments/d");
  testing::TempDir elsewhere;
  writeFile(elsewhere.Path() / "s.png", png);
  // The link sits in the middle of the path and its target really holds s.png, so the check has to
  // look at the folders on the way and not just at the file.
  fs::create_symlink(elsewhere.Path(), ws.Path() / ".quillmot/attachments/d/link");
  EXPECT_EQ(cleanAttachmentPath(ws.Path().string(), ".quillmot/attachments/d/link/s.png").error().Message(),
            "attachment path must not contain symlinks");

  // A linked or file attachment folder refuses saves and reads.
  for (bool as_link : {true, false}) {
    testing::TempDir bad;
    fs::create_directories(bad.Path() / ".quillmot");
    if (as_link) {
      fs::create_symlink(elsewhere.Path(), bad.Path() / ".quillmot/attachments");
    } else {
      writeFile(bad.Path() / ".quillmot/attachments", "file");
    }
    std::string want =
        as_link ? "attachment directory must not be a symlink" : "attachment path exists but is not a directory";
    EXPECT_EQ(SaveAttachmentBytesInRoot(bad.Path().string(), "a.txt", "d").error().Message(), want);
    EXPECT_EQ(readAttachmentImage(bad.Path().string(), ".quillmot/attachments/s.png").error().Message(), want);
  }
  testing::TempDir linked_dot;
  // With this folder the linked path would be complete and usable, so the link at .quillmot is the
  // one reason left for refusing the save.
  fs::create_directories(elsewhere.Path() / "attachments");
  fs::create_symlink(elsewhere.Path(), linked_dot.Path() / ".quillmot");
  EXPECT_EQ(SaveImageBytesInRoot(linked_dot.Path().string(), "", png).error().Message(),
            "attachment directory must not be a symlink");
}

// ---- Images ----

TEST(RefImages, DataURLsBudgetAndRaces) {
  RefRig rig;
  using visionimage::testing::PNG;
  std::string small = PNG(1568, 1000);
  writeFile(rig.ws / "small.png", small);
  writeFile(rig.ws / "big.png", PNG(3136, 2000));
  writeFile(rig.ws / "huge.png", visionimage::testing::PNGClaiming(8000, 7000));
  writeFile(rig.ws / "text.txt", "words");
  // Zero bytes after the image pad the two files to exactly 10485760 bytes and to one more, the
  // two sides of the size limit.
  writeFile(rig.ws / "max.png", small + std::string(10485760 - small.size(), '\0'));
  writeFile(rig.ws / "over.png", small + std::string(10485761 - small.size(), '\0'));
  fs::create_symlink(rig.ws / "small.png", rig.ws / "link.png");
  auto got =
      rig.c->Refs().resolveInputImageCandidates("@small.png @big.png @huge.png @text.txt @link.png @max.png @over.png @d");
  // The three images are small, big and max. The text file, the link, the file over the limit and
  // the missing @d are left out silently, while huge.png alone is reported as refused.
  ASSERT_EQ(got.dataURLs.size(), 3u);
  // An image within the vision budget must be sent byte for byte. For the larger one just the
  // prefix is checked.
  EXPECT_EQ(got.dataURLs[0], "data:image/png;base64," + hash::Base64Encode(small));
  EXPECT_TRUE(got.dataURLs[1].starts_with("data:image/png;base64,"));
  ASSERT_EQ(got.refused.size(), 1u);
  EXPECT_TRUE(got.refused[0].Message().starts_with("huge.png: image does not fit the vision budget: 8000x7000"));
  EXPECT_TRUE(Is(got.refused[0], visionimage::ErrVisionBudget));

  // An attachment replaced or grown while it is read yields no image.
  auto saved = SaveImageBytesInRoot(rig.ws.string(), "", PNG(4, 4));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(rig.c->Refs().resolveInputImageCandidates("@" + *saved).dataURLs.size(), 1u);
  fs::path full = rig.ws / *saved;
  // The hook runs in the middle of a read. Renaming puts a different file at the same path, and
  // appending below changes the size of the same file. The reader has to notice both.
  SetAttachmentReadHookForTest([&] {
    writeFile(rig.ws / "swap.png", PNG(5, 5));
    fs::rename(rig.ws / "swap.png", full);
  });
  auto swapped = readAttachmentImage(rig.ws.string(), *saved);
  SetAttachmentReadHookForTest([&] { std::ofstream(full, std::ios::app) << "more"; });
  auto grown = readAttachmentImage(rig.ws.string(), *saved);
  // The hook is cleared before the assertions, because a failing ASSERT leaves the function at
  // once and the hook refers to its local variables.
  SetAttachmentReadHookForTest(nullptr);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().Message(), "attachment changed while reading");
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error().Message(), "attachment changed while reading");

  // A symbolic link in the attachment folder is no image either.
  fs::create_symlink(rig.ws / "small.png", rig.ws / ".quillmot/attachments/l.png");
  EXPECT_TRUE(rig.c->Refs().resolveInputImageCandidates("@.quillmot/attachments/l.png").dataURLs.empty());
}

// Writes two providers, of which only eyes is marked as reading images. The top-level key comes
// before the [agent] table because TOML would otherwise count it as part of that table. An empty
// vision_model leaves the table out.
void writeConfig(const fs::path& home, std::string_view vision_model) {
  std::string toml = "default_model = \"blind/m\"\n";
  if (!vision_model.empty()) toml += "[agent]\nvision_model = \"" + std::string(vision_model) + "\"\n";
  toml +=
      "[[providers]]\nname = \"blind\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"m\"\n"
      "[[providers]]\nname = \"eyes\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"see\"\n"
      "vision = true\n";
  writeFile(home / "config.toml", toml);
}

TEST(RefImages, TurnImagesAndRouting) {
  using visionimage::testing::PNG;
  {
    // A model that reads images: the images go with the message, no notes.
    RefRig rig("eyes/see");
    writeConfig(rig.home, "");
    writeFile(rig.ws / "a.png", PNG(4, 4));
    writeFile(rig.ws / "huge.png", visionimage::testing::PNGClaiming(9000, 9000));
    ASSERT_TRUE(rig.c->ImageRouting().inputEnabled());
    {
      const std::string text = "what is @a.png and @huge.png";
      rig.c->Orchestration().Admit(
          {.prompt = text, .rawInput = text, .refs = TurnRequest::RefScope::Workspace, .refLine = text});
    }
    // The turn runs apart from the test, so the recorded values are read after it is idle and
    // under the runner's lock.
    rig.c->Turns().waitTurnsIdle();
    std::lock_guard l(rig.runner->mu);
    ASSERT_EQ(rig.runner->user.size(), 1u);
    // Of two referenced images one is sent. The refused one is explained twice: to the model in
    // the input and to the user in a notice.
    EXPECT_EQ(rig.runner->user[0].size(), 1u);
    const std::string& input = rig.runner->inputs[0];
    EXPECT_TRUE(
        input.starts_with("<attached-images>\nThe user attached 1 image(s) that could not be sent to any "
                          "model: huge.png: image does not fit the vision budget"))
        << input;
    // An image that goes with the message still gets its file block in the referenced context.
    EXPECT_NE(input.find("Referenced context:\n\n<file path=\"a.png\">"), std::string::npos);
    EXPECT_EQ(rig.notices().size(), 1u);
    EXPECT_TRUE(
        rig.notices()[0].starts_with("1 attached image(s) were not sent, because no model would accept them: "));
  }
  // Both passes use a model that cannot read images, so nothing is attached for it and both images
  // become candidates. The passes differ just in whether a vision model is set, which changes the
  // notice and the note.
  for (std::string vision : {"eyes/see", ""}) {
    RefRig rig("blind/m");
    writeConfig(rig.home, vision);
    writeFile(rig.ws / "a.png", PNG(4, 4));
    writeFile(rig.ws / "b.png", PNG(6, 6));
    {
      const std::string text = "look @a.png @b.png";
      rig.c->Orchestration().Admit(
          {.prompt = text, .rawInput = text, .refs = TurnRequest::RefScope::Workspace, .refLine = text});
    }
    rig.c->Turns().waitTurnsIdle();
    std::lock_guard l(rig.runner->mu);
    EXPECT_TRUE(rig.runner->user[0].empty());
    EXPECT_EQ(rig.runner->candidates[0].size(), 2u);
    if (!vision.empty()) {
      EXPECT_EQ(rig.notices(), V{"this model cannot read images — 2 attached, handed to a delegated read instead"});
      EXPECT_TRUE(rig.runner->inputs[0].starts_with(imageRoutingNote("eyes/see", 2)));
      EXPECT_NE(imageRoutingNote("eyes/see", 2).find("the attachments are handed to eyes/see"), std::string::npos);
    } else {
      // No vision role is set, but a configured model could read the images, so the notice names
      // it and says how to assign it.
      EXPECT_EQ(rig.notices(), V{"this model cannot read images — 2 attached and going nowhere. eyes/see can read "
                                 "them: assign it to the vision role in Settings › Providers › Roles, or set vision_model "
                                 "under [agent] in config.toml."});
    }
  }
  {
    // With no provider that reads images there is nothing to recommend, which gives the third
    // wording of the notice.
    RefRig rig("blind/m");
    writeFile(rig.home / "config.toml",
              "[[providers]]\nname = \"blind\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"m\"\n");
    EXPECT_EQ(rig.c->ImageRouting().notReadableNotice(1),
              "this model cannot read images — 1 attached and dropped before the request. No configured model reads "
              "images.");
    EXPECT_NE(imageRoutingNote("", 1).find("no vision model is configured"), std::string::npos);
    // With no images there is no note, even when a model is named.
    EXPECT_EQ(imageRoutingNote("x", 0), "");
  }
  {
    // The routing predicate of a blank reference judges the controller's own model.
    RefRig rig("blind/m");
    writeConfig(rig.home, "eyes/see");
    Context ctx = turntext::WithSubagentImageCandidates(rig.c->ImageRouting().withVisionRouting(Context()), {"data:x"});
    EXPECT_EQ(turntext::visionRefFor(ctx, ""), "eyes/see");
    EXPECT_EQ(turntext::visionRefFor(ctx, "eyes/see"), "eyes/see");
    // A goal continuation passes the candidates on and sends nothing.
    preparedTurn t;
    // Having a goal snapshot is what marks the turn as a continuation. The candidates then come
    // from the context, as the turn itself brings none.
    t.goalSnapshot = goalContinuationSnapshot{"g", "s"};
    auto images = rig.c->ImageRouting().forOrchestratedTurn(ctx, t);
    EXPECT_TRUE(images.user.empty());
    EXPECT_EQ(images.candidates, V{"data:x"});
  }
}

TEST(RefTurns, PlainMessagesResolveTheirReferences) {
  RefRig rig;
  writeFile(rig.ws / "a.txt", "hi");
  // Waiting after each message keeps one turn per message and in order, so the indexes into inputs
  // below are reliable.
  rig.c->Submission().Submit(control::FrontEndTurnRequest("read @a.txt and @missing please"));
  rig.c->Turns().waitTurnsIdle();
  rig.c->Submission().Submit(control::FrontEndTurnRequest("no references here"));
  rig.c->Turns().waitTurnsIdle();
  // The line starts with a slash, yet it names an existing file and is not a command. The file is
  // added as context, and the line reaches the model as typed, with its position.
  rig.c->Submission().Submit(control::FrontEndTurnRequest("/a.txt:3 explain"));
  rig.c->Turns().waitTurnsIdle();
  std::lock_guard l(rig.runner->mu);
  ASSERT_EQ(rig.runner->inputs.size(), 3u);
  // The missing reference adds no block and is not removed from the message, and the context
  // stands before the user's text.
  EXPECT_NE(rig.runner->inputs[0].find("Referenced context:\n\n<file path=\"a.txt\">\nhi\n</file>\n\nread @a.txt and "
                                       "@missing please"),
            std::string::npos)
      << rig.runner->inputs[0];
  EXPECT_EQ(rig.runner->inputs[1].find("Referenced context:"), std::string::npos);
  EXPECT_NE(rig.runner->inputs[2].find("<file path=\"a.txt\">\nhi\n</file>\n\n/a.txt:3 explain"), std::string::npos)
      << rig.runner->inputs[2];
}

}  // namespace
}  // namespace qm::control
