// Preloaded into the built program to take the pseudo-terminal away, the
// way a container without /dev/ptmx does, so that its plain-process road
// can be run from end to end.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

int posix_openpt(int flags) {
  (void)flags;
  errno = ENOENT;
  return -1;
}
