/*
 * Loops over write until every byte is out or an error other than EINTR stops it.
 */
#include "tressle/handler.h"

#include <cerrno>
#include <unistd.h>

#include "tressle/console_escapes.h"

namespace tressle {

bool FdWriter::Terminal() const { return fdTerminal(fd_); }

WriteResult FdWriter::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, corvane::Error::Wrap(corvane::ErrnoError(errno), "write")};
    }
    // After 3 of 10 bytes, the next call sends the other 7.
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace tressle
