// Test-side release making: archives built in memory with libarchive, and a
// minisign key pair whose signatures the download must accept.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hash/base64.h"

namespace qm::releaseasset::testing {

// For a symlink, data is the link's target and not file content.
struct ArchiveEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// The finished bytes are in out once the archive is closed.
inline std::string MakeArchive(bool zip, const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    // Plain tar headers, with pax extensions added just where an entry needs them.
    archive_write_set_format_pax_restricted(a);
  }
  // libarchive takes C function pointers, so the lambda cannot capture and reaches out through the
  // client data pointer.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        // Returning n reports the whole block as taken; a smaller count would have the rest
        // offered again.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (e.symlink) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.data.c_str());
      // A link has no body, so its size is 0 and no data is written for it below.
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_entry_set_perm(en, 0755);
    archive_write_header(a, en);
    if (!e.symlink) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the buffered rest and the end of the archive through the callback, so out is
  // incomplete before it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A minisign key pair: the public key in its base64 form, signing in the
// prehashed ("ED") form with a trusted comment.
class Signer {
 public:
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    // A random id makes two Signers differ in id as well as in key.
    randombytes_buf(id_, sizeof id_);
  }
  std::string PublicKey() const {
    // 2 + 8 + 32 bytes make the 42 that verifySignature requires.
    std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(id_), 8) +
                      std::string(reinterpret_cast<const char*>(pk_), sizeof pk_);
    return hash::Base64Encode(raw);
  }
  std::string Sign(const std::string& text) const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    // The digest is signed, not the text, as the "ED" mark promises.
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk_);
    std::string sigPart(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string line = "ED" + std::string(reinterpret_cast<const char*>(id_), 8) + sigPart;
    const std::string comment = "timestamp:1765000000\tfile:SHA256SUMS";
    // The same bytes verifySignature rebuilds: the raw signature, then the comment without its
    // prefix.
    std::string both = sigPart + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(both.data()), both.size(), sk_);
    // Four lines, in the order the verifier reads them.
    return "untrusted comment: signature from the test key\n" + hash::Base64Encode(line) +
           "\ntrusted comment: " + comment + "\n" +
           hash::Base64Encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char id_[8];
};

}  // namespace qm::releaseasset::testing
