/*
 * Collects output in a fixed buffer and passes it to a descriptor, with the first write error
 * stopping later writes.
 */
#include "cli/fd_output_buffer.h"

#include <unistd.h>

#include <cerrno>

namespace scrivette::cli {

bool FdOutputBuffer::WriteAll(const char* data, size_t size) {
  if (error_ != 0) return false;
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    // An interrupted write has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands for it and the loop ends.
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FdOutputBuffer::Drain() {
  size_t pending = static_cast<size_t>(pptr() - pbase());
  bool ok = WriteAll(pbase(), pending);
  // The buffer is emptied even after a failure, so unwritten bytes are dropped.
  setp(buffer_, buffer_ + sizeof buffer_);
  return ok;
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize count) {
  std::streamsize room = epptr() - pptr();
  if (count <= room) {
    traits_type::copy(pptr(), data, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  // Draining first keeps earlier bytes ahead of this block.
  if (!Drain() || !WriteAll(data, static_cast<size_t>(count))) return 0;
  return count;
}

int FdOutputBuffer::sync() { return Drain() ? 0 : -1; }

}  // namespace scrivette::cli
