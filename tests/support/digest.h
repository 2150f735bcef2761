// A reference MD5 digest for tests, independent of the code under test
// (OpenSSL's EVP interface).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

// The MD5 digest of data as 32 upper-case hexadecimal digits.
std::string OpenSslMd5(const std::vector<uint8_t>& data);

}  // namespace cvtest
