/*
 * Computes MD5 with OpenSSL's one-shot digest call and spells each byte as two digits, high half
 * first.
 */
#include "support/digest.h"

#include <openssl/evp.h>

namespace cvtest {

std::string OpenSslMd5(const std::vector<uint8_t>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // 0x3C gives "3C".
  for (unsigned int i = 0; i < len; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

}  // namespace cvtest
