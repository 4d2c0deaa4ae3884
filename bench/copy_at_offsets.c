/* The least a writer of an ISO 9660 image can spend on its file data: the
 * files copied one after another by the kernel (splice through a pipe of
 * 1 MiB, the fastest way measured at sector offsets), starting HEADER bytes
 * into the output and each padded to a 2048-byte sector, as in an image.
 * Nothing is read into this process.
 *
 *   copy_at_offsets HEADER OUT < FILE-LIST   (one name a line)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static void zeros(int out, long count) {
  static const char z[2048];
  while (count > 0) {
    const ssize_t n = write(out, z, count < 2048 ? (size_t)count : sizeof z);
    if (n <= 0) fail("write");
    count -= n;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s HEADER OUT < FILE-LIST\n", argv[0]);
    return 2;
  }
  const long header = atol(argv[1]);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) fail(argv[2]);
  zeros(out, header);
  int pipefd[2];
  if (pipe(pipefd) != 0) fail("pipe");
  const int size = fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
  if (size <= 4096) fail("F_SETPIPE_SZ");
  long long at = header;
  char name[4096];
  while (fgets(name, sizeof name, stdin)) {
    name[strcspn(name, "\n")] = 0;
    const int in = open(name, O_RDONLY);
    if (in < 0) fail(name);
    const off_t length = lseek(in, 0, SEEK_END);
    loff_t from = 0;
    while (from < length) {
      const long long left = length - from;
      ssize_t n = splice(in, &from, pipefd[1], NULL, left < size - 4096 ? (size_t)left : (size_t)(size - 4096), 0);
      if (n <= 0) fail("splice in");
      while (n > 0) {
        const ssize_t m = splice(pipefd[0], NULL, out, NULL, (size_t)n, 0);
        if (m <= 0) fail("splice out");
        n -= m;
      }
    }
    at += length;
    if (at % 2048 != 0) {
      zeros(out, 2048 - at % 2048);
      at += 2048 - at % 2048;
    }
    close(in);
  }
  return close(out) == 0 ? 0 : 1;
}
