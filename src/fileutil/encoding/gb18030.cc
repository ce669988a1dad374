/*
 * Converts between GB18030 and UTF-8 through iconv. Codec owns one iconv descriptor and reports
 * why a conversion stopped; the streaming decoder and the one-shot encoder each decide what to do
 * about that stop. The decoder replaces bad bytes and carries a cut sequence over to the next
 * chunk, while the encoder repairs its input first and then accepts only a complete conversion.
 */
#include "fileutil/encoding/gb18030.h"

#include <cerrno>

#include <iconv.h>

#include "text/utf8.h"

namespace qm::fileutil::encoding {
namespace {

// iconv_open reports failure with this value, not with null.
const iconv_t kBadCodec = reinterpret_cast<iconv_t>(-1);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Codec {
 public:
  Codec(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Codec() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  bool ok() const { return cd_ != kBadCodec; }

  enum class Stop { Done, Invalid, Incomplete, Failed };

  // Converts as much of in as possible, appending to out and advancing in.
  Stop Convert(std::string_view& in, std::string& out) {
    char buf[4096];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t src_left = in.size();
      char* dst = buf;
      size_t dst_left = sizeof buf;
      const size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      // Read before append, which may allocate and change errno.
      const int err = errno;
      // Output made before an error counts too, so it is kept whatever rc says.
      out.append(buf, static_cast<size_t>(dst - buf));
      in.remove_prefix(in.size() - src_left);
      if (rc != static_cast<size_t>(-1)) continue;
      // Only buf was full: the next pass refills it, so 10000 ASCII bytes take at least three
      // passes.
      if (err == E2BIG) continue;
      if (err == EILSEQ) return Stop::Invalid;
      if (err == EINVAL) return Stop::Incomplete;
      return Stop::Failed;
    }
    return Stop::Done;
  }

 private:
  iconv_t cd_;
};

class GB18030Decoder : public StreamDecoder {
 public:
  GB18030Decoder() : codec_("UTF-8", "GB18030") {}
  bool ok() const { return codec_.ok(); }

  std::string Feed(std::string_view chunk) override {
    pending_.append(chunk);
    return Run(false);
  }
  std::string Finish() override { return Run(true); }

 private:
  std::string Run(bool at_end) {
    std::string out;
    std::string_view in(pending_);
    while (!in.empty()) {
      const Codec::Stop stop = codec_.Convert(in, out);
      if (stop == Codec::Stop::Done) break;
      if (stop == Codec::Stop::Incomplete && !at_end) break;  // wait for the rest
      // A malformed byte (or a cut sequence at the very end) is one U+FFFD;
      // decoding goes on with the next byte.
      out.append(kReplacement);
      in.remove_prefix(1);
    }
    // in is a view into pending_, so the erase waits until the loop is done. After "x\xD6" the D6
    // stays here, and a next chunk starting with D0 completes it.
    pending_.erase(0, pending_.size() - in.size());
    return out;
  }

  Codec codec_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<StreamDecoder> NewGB18030Decoder() {
  auto d = std::make_unique<GB18030Decoder>();
  if (!d->ok()) return nullptr;
  return d;
}

std::optional<std::string> EncodeGB18030(std::string_view text) {
  Codec codec("GB18030", "UTF-8");
  if (!codec.ok()) return std::nullopt;
  std::string clean;
  // iconv would stop at the first malformed byte, so each becomes U+FFFD beforehand. clean is
  // declared outside this block because text views it afterwards.
  if (!text::ValidUTF8(text)) {
    clean.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
      const text::DecodedRune d = text::DecodeRune(text.substr(i));
      text::AppendRune(clean, d.rune);
      i += d.size;
    }
    text = clean;
  }
  std::string out;
  out.reserve(text.size());
  // An early stop discards the partial output, so the caller gets the whole text or nullopt.
  if (codec.Convert(text, out) != Codec::Stop::Done) return std::nullopt;
  return out;
}

}  // namespace qm::fileutil::encoding
