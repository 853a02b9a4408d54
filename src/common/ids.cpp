/*
 * Draws 16 random bytes and writes each as two hexadecimal digits.
 */
#include "common/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/errors.h"

namespace scrivette {

std::string NewHexId() {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until the buffer is full.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError("Unable to read random bytes.");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (uint8_t b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

}  // namespace scrivette
