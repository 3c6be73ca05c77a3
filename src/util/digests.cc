/*
 * Hashes byte strings with OpenSSL's one-shot EVP_Digest. Digest returns the raw digest, Md5Hex
 * turns an MD5 digest into hex text, and PasswordDigest hashes the password's Windows-1251 bytes
 * rather than its UTF-8.
 */
#include "util/digests.h"

#include <openssl/evp.h>

#include "util/codepage.h"

namespace kestrin::util {
namespace {

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits every digest used here; `length` receives the real size, such as 16 for
  // MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace

std::string Md5Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  for (char byte : Digest(EVP_md5(), bytes)) {
    const auto c = static_cast<unsigned char>(byte);
    // The high half of the byte comes first: byte 0xA7 gives "A7", or "a7" when not upper.
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  return hex;
}

std::string PasswordDigest(std::string_view password) {
  return Md5Hex(util::Utf8ToCp1251(password), true);
}

std::string Sha1Bytes(std::string_view bytes) {
  return Digest(EVP_sha1(), bytes);
}

std::string Sha256Bytes(std::string_view bytes) {
  return Digest(EVP_sha256(), bytes);
}

}  // namespace kestrin::util
