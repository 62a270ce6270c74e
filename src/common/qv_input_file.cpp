// Opening input files without blocking, regular files only.
#include "common/qv_input_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/qv_quoting.h"

namespace quarvel {

Fd open_regular_input(const std::string& path, struct stat& info,
                      std::string& error, LinkAtInput link) {
  const std::string shown = quarvel_common::single_quoted(path);
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link == LinkAtInput::refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (!fd.ok() || ::fstat(fd.get(), &info) != 0) {
    error = "Can't read " + shown + ": " + std::strerror(errno);
    return Fd();
  }
  if (!S_ISREG(info.st_mode)) {
    error = "Can't read " + shown + ": not a regular file";
    return Fd();
  }
  // Reads of a regular file never wait; the flag goes only so that later
  // users see an ordinary descriptor.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    error = "Can't read " + shown + ": " + std::strerror(errno);
    return Fd();
  }
  return fd;
}

Fd open_regular_input(const std::string& path, std::string& error,
                      LinkAtInput link) {
  struct stat info {};
  return open_regular_input(path, info, error, link);
}

}  // namespace quarvel
