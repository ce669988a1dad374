/*
 * Checks framing, message coding and URI conversion against exact strings. The framing tests feed
 * FrameReader from memory through over(), whose small default pieces make headers and bodies
 * straddle reads. frameError() reduces a single read to one string to compare.
 */
#include "lsp/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::lsp {
namespace {

// A reader over fixed bytes, handed out in small pieces to cross buffer ends.
FrameReader over(std::string bytes, size_t piece = 7) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  // Shared, so the position survives over() returning and stays common to copies of the callback.
  auto at = std::make_shared<size_t>(0);
  return FrameReader([data, at, piece](char* buf, size_t n) -> Result<size_t> {
    // Yields 0 once the data is used up, which the reader takes as end of input.
    const size_t take = std::min({n, piece, data->size() - *at});
    std::copy_n(data->data() + *at, take, buf);
    *at += take;
    return take;
  });
}

// The "body " prefix keeps an unexpected success from matching an expected error.
std::string frameError(std::string bytes) {
  auto r = over(std::move(bytes)).readFrame();
  return r ? "body " + *r : r.error().Message();
}

TEST(ReadFrame, BodiesAndHeaderErrors) {
  // The second frame has two lengths; 3 wins over 2, so all of abc is read.
  auto r = over(encodeFrame(R"({"a":1})") + "Content-Type: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(*r.readFrame(), R"({"a":1})");
  EXPECT_EQ(*r.readFrame(), "abc");
  EXPECT_EQ(r.readFrame().error().Message(), "EOF");

  // The header name is matched with its case.
  EXPECT_EQ(frameError("content-length: 2\r\n\r\nab"), "missing Content-Length header");
  EXPECT_EQ(frameError("Content-Type: application/json\r\n\r\n"), "missing Content-Length header");
  EXPECT_EQ(frameError("Content-Length: -1\r\n\r\n"), "missing Content-Length header");
  // The quoted text keeps its leading space because only the copy given to Atoi is trimmed.
  EXPECT_EQ(frameError("Content-Length: 12a\r\n\r\n"),
            "bad Content-Length \" 12a\": strconv.Atoi: parsing \"12a\": invalid syntax");
  EXPECT_EQ(frameError("Content-Length: 67108865\r\n\r\n"),
            "Content-Length 67108865 exceeds the 67108864-byte frame cap");
  EXPECT_EQ(frameError("Content-Length: 5\r\n\r\nab"), "unexpected EOF");
  // Input ending among the headers gives EOF; only a short body gives unexpected EOF.
  EXPECT_EQ(frameError("Content-Length: 5\r\n"), "EOF");
  EXPECT_EQ(frameError(std::string(100000, 'x')), "header line too long");
}

TEST(ReadFrame, TheCapItselfIsRead) {
  const std::string body(kMaxFrameBytes, 'x');
  // Pieces above the reader's 4096-byte chunk let each read fill it: about 16 thousand reads,
  // where 7-byte pieces would need over nine million.
  auto r = over("Content-Length: 67108864\r\n\r\n" + body, 1 << 20).readFrame();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), static_cast<size_t>(kMaxFrameBytes));
}

TEST(Messages, DecodeAndEncode) {
  auto m = decodeInMsg(R"({"jsonrpc":"2.0","id":4,"result":null})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 4);
  EXPECT_EQ(m->result, "null");
  EXPECT_FALSE(decodeInMsg(R"({"id":"x","method":"m"})")) << "a string id is dropped";
  EXPECT_FALSE(decodeInMsg("not json"));
  auto e = decodeInMsg(R"({"id":2,"error":{"code":-32801,"message":"content modified"}})");
  ASSERT_TRUE(e && e->error);
  const Error err = e->error->ToError();
  EXPECT_EQ(err.Message(), "lsp error -32801: content modified");
  EXPECT_EQ(rpcErrorCode(err), -32801);
  EXPECT_FALSE(rpcErrorCode(Error::New("x")));

  EXPECT_EQ(encodeRequest(1, "initialize", R"({"a":1})"),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"a":1}})");
  EXPECT_EQ(encodeNotification("exit", std::nullopt), R"({"jsonrpc":"2.0","method":"exit"})");
  EXPECT_EQ(answerServerRequest(7, "workspace/configuration", R"({"items":[{},{},{}]})"),
            R"({"jsonrpc":"2.0","id":7,"result":[null,null,null]})");
  // Undecodable params count as no items.
  EXPECT_EQ(answerServerRequest(8, "workspace/configuration", "bad"), R"({"jsonrpc":"2.0","id":8,"result":[]})");
  EXPECT_EQ(answerServerRequest(9, "client/registerCapability", "{}"), R"({"jsonrpc":"2.0","id":9,"result":null})");
}

TEST(URIs, WindowsAndPosixForms) {
  EXPECT_EQ(pathToURI("C:\\Work\\my app\\main.go", true), "file:///C:/Work/my%20app/main.go");
  EXPECT_EQ(uriToPath("file:///C:/Work/my%20app/main.go", true), "C:\\Work\\my app\\main.go");
  EXPECT_EQ(pathToURI("/home/u/a b/ü.go", false), "file:///home/u/a%20b/%C3%BC.go");
  EXPECT_EQ(uriToPath("file:///home/u/a%20b/%C3%BC.go", false), "/home/u/a b/ü.go");
  EXPECT_EQ(uriToPath("file:///bad%zz", false), "file:///bad%zz");
  // ? and # are escaped, or they would end the path when read back; % is escaped so that it does
  // not start an escape itself.
  EXPECT_EQ(pathToURI("/a/-._~$&+,:;=@#?%", false), "file:///a/-._~$&+,:;=@%23%3F%25");
}

}  // namespace
}  // namespace qm::lsp
