/* A preload library (LD_PRELOAD) that puts another file in a file's place at a chosen moment, so
 * that a test can show that a program reads the file it opened first and nothing that is put at
 * its name later.
 *
 * Configuration, read once per process from the environment:
 *   SWAP_WATCH   the path whose first opening starts the count, exactly as the program names it.
 *   SWAP_TARGET  the path that is replaced (the watched path itself, or its signature beside it).
 *   SWAP_WITH    the file (or FIFO) that is renamed over SWAP_TARGET.
 *   SWAP_AT      1-based: the swap happens just before the SWAP_AT-th opening of any file after
 *                the first opening of SWAP_WATCH; unset or 0: never.
 *   SWAP_COUNT   optional file that holds the number of openings counted so far, rewritten at
 *                each; a run without a swap thus tells how many moments there are.
 * Openings are the calls of the open, openat and fopen families. The count belongs to one
 * process. A malformed configuration stops the process with exit status 125. */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static struct {
  const char* watch;
  const char* target;
  const char* with;
  const char* count_file;
  unsigned long at;
} config;

static pthread_once_t config_once = PTHREAD_ONCE_INIT;
static atomic_int watching;
static atomic_ulong counted;

static void die(const char* what) {
  long ignored = syscall(SYS_write, 2, what, strlen(what));
  (void)ignored;
  _exit(125);
}

static void read_config(void) {
  config.watch = getenv("SWAP_WATCH");
  config.target = getenv("SWAP_TARGET");
  config.with = getenv("SWAP_WITH");
  config.count_file = getenv("SWAP_COUNT");
  const char* at = getenv("SWAP_AT");
  if (config.watch == NULL || config.target == NULL) {
    die("swap_on_open: SWAP_WATCH and SWAP_TARGET are required\n");
  }
  char* end = NULL;
  config.at = at != NULL ? strtoul(at, &end, 10) : 0;
  if (at != NULL && (end == at || *end != '\0')) {
    die("swap_on_open: SWAP_AT is not a number\n");
  }
  if (config.at != 0 && config.with == NULL) {
    die("swap_on_open: SWAP_AT needs SWAP_WITH\n");
  }
}

/* The count file is written with raw system calls: an open through this library would count. */
static void write_count(unsigned long number) {
  if (config.count_file == NULL) {
    return;
  }
  char text[32];
  const int length = snprintf(text, sizeof text, "%lu\n", number);
  const long fd = syscall(SYS_openat, AT_FDCWD, config.count_file,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    long ignored = syscall(SYS_write, fd, text, (size_t)length);
    (void)ignored;
    syscall(SYS_close, fd);
  }
}

/* Called before every opening, with the path the program names. */
static void before_opening(const char* path) {
  pthread_once(&config_once, read_config);
  if (!atomic_load(&watching)) {
    if (path != NULL && strcmp(path, config.watch) == 0) {
      atomic_store(&watching, 1);
    }
    return;
  }
  const unsigned long number = atomic_fetch_add(&counted, 1) + 1;
  write_count(number);
  if (number == config.at &&
      syscall(SYS_renameat, AT_FDCWD, config.with, AT_FDCWD, config.target) != 0) {
    die("swap_on_open: the swap failed\n");
  }
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

typedef int (*open_type)(const char*, int, ...);
typedef int (*openat_type)(int, const char*, int, ...);
typedef int (*open_2_type)(const char*, int);
typedef int (*openat_2_type)(int, const char*, int);
typedef FILE* (*fopen_type)(const char*, const char*);

#define DEFINE_OPEN(name)                                \
  EXPORT int name(const char* path, int flags, ...) {    \
    va_list arguments;                                   \
    va_start(arguments, flags);                          \
    const mode_t mode = mode_argument(flags, arguments); \
    va_end(arguments);                                   \
    before_opening(path);                                \
    return REAL(#name, open_type)(path, flags, mode);    \
  }
#define DEFINE_OPENAT(name)                                      \
  EXPORT int name(int dirfd, const char* path, int flags, ...) { \
    va_list arguments;                                           \
    va_start(arguments, flags);                                  \
    const mode_t mode = mode_argument(flags, arguments);         \
    va_end(arguments);                                           \
    before_opening(path);                                        \
    return REAL(#name, openat_type)(dirfd, path, flags, mode);   \
  }
#define DEFINE_OPEN_2(name)                       \
  EXPORT int name(const char* path, int flags) {  \
    before_opening(path);                         \
    return REAL(#name, open_2_type)(path, flags); \
  }
#define DEFINE_OPENAT_2(name)                               \
  EXPORT int name(int dirfd, const char* path, int flags) { \
    before_opening(path);                                   \
    return REAL(#name, openat_2_type)(dirfd, path, flags);  \
  }
#define DEFINE_FOPEN(name)                                \
  EXPORT FILE* name(const char* path, const char* mode) { \
    before_opening(path);                                 \
    return REAL(#name, fopen_type)(path, mode);           \
  }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)
