/* A preload library (LD_PRELOAD) that makes chosen file-system calls under one folder fail, so a
 * test can prove that the code under test copes with a failure at every point where it changes
 * the disk.
 *
 * Configuration, read once per process from the environment:
 *   FAULT_DIR    only calls whose path argument (either one, for two-path calls) lies in this
 *                folder count. Relative paths are taken against the current folder, "." and ".."
 *                are folded lexically, and symbolic links in the argument are not followed. The
 *                folder matches both as written and in its resolved form, so that calls made
 *                relative to a directory descriptor (whose path the kernel reports resolved)
 *                match too. Without FAULT_DIR nothing counts (and the other settings are
 *                refused).
 *   FAULT_NTH    1-based number of the first counted call that fails; unset or 0: none fails
 *                (the calls are still counted and logged).
 *   FAULT_COUNT  how many consecutive counted calls fail from the FAULT_NTH-th on (default 1).
 *   FAULT_ERRNO  the error to fail with: a number or a name such as EIO, ENOSPC, EACCES.
 *   FAULT_OPS    optional comma list of operations that count, e.g. "rename,unlink". The names are
 *                the C functions' names with the large-file variants folded in (open64 is "open",
 *                fopen64 is "fopen", __openat_2 is "openat", ...).
 *   FAULT_KILL   "before" or "after": instead of failing, the FAULT_NTH-th counted call ends the
 *                process with SIGKILL just before it is made, or just after it has been made (as a
 *                crash or a power cut would, with nothing flushed or cleaned up); FAULT_ERRNO is
 *                then not needed.
 *   FAULT_LOG    optional file to which every counted call is appended as one line:
 *                number TAB op TAB "injected" or "passed" TAB path [TAB second path]
 *
 * The counter belongs to one process; a child process starts its own count.
 *
 * fsync, fdatasync and syncfs count for any descriptor whose file lies in FAULT_DIR (they are
 * logged under that file's path), so that a test can see what was written through to the disk.
 *
 * Descriptor-based calls (write, writev, pwrite, ftruncate, fchmod, futimens, sendfile,
 * copy_file_range, fwrite, and close and fclose, where delayed writes fail at last) count only for
 * descriptors that this library saw opened for writing under FAULT_DIR; such descriptors are
 * remembered in a small table, logged under the path they were opened with. A failed close still
 * closes the descriptor.
 *
 * A malformed configuration stops the process at start with a message on standard error and exit
 * status 125, so that a typing error in a test cannot pass as "nothing failed". */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---- configuration ---------------------------------------------------------------------- */

enum { MAX_OPS = 32, OP_NAME_MAX = 32, TRACKED_FDS = 4096 };

static struct {
  int enabled;
  char dir[PATH_MAX];          /* absolute, folded lexically */
  char dir_resolved[PATH_MAX]; /* the same with symbolic links resolved, or empty */
  unsigned long nth;
  unsigned long count;
  int error;
  int op_count;
  char ops[MAX_OPS][OP_NAME_MAX];
  char log[PATH_MAX];
  int kill; /* 0: fail the call; KILL_BEFORE or KILL_AFTER */
} config;

enum { KILL_BEFORE = 1, KILL_AFTER = 2 };

/* Set in the thread whose call is to be followed by the kill. */
static _Thread_local int kill_pending;

static atomic_ulong counter;
static pthread_once_t config_once = PTHREAD_ONCE_INIT;

/* Paths of the descriptors opened for writing under the folder; NULL when not tracked. */
static _Atomic(char*) tracked_fds[TRACKED_FDS];

static void die(const char* what, const char* value) {
  char message[PATH_MAX + 128];
  int length = snprintf(message, sizeof message, "fault_inject: %s: %s\n", what, value);
  if (length > 0) {
    /* Straight to the kernel: this may run before the real functions are known. */
    long ignored = syscall(SYS_write, 2, message, (size_t)length);
    (void)ignored;
  }
  _exit(125);
}

struct errno_name {
  const char* name;
  int value;
};

static const struct errno_name errno_names[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"EMLINK", EMLINK},
    {"ELOOP", ELOOP},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY},
    {"EDQUOT", EDQUOT},
    {"ENOSYS", ENOSYS},
    {"ENOTSUP", ENOTSUP},
    {"EOPNOTSUPP", EOPNOTSUPP},
};

static int parse_errno(const char* text) {
  char* end = NULL;
  long number = strtol(text, &end, 10);
  if (end != text && *end == '\0') {
    if (number <= 0 || number > 4095) {
      die("FAULT_ERRNO out of range", text);
    }
    return (int)number;
  }
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i) {
    if (strcmp(errno_names[i].name, text) == 0) {
      return errno_names[i].value;
    }
  }
  die("unknown FAULT_ERRNO", text);
  return 0;
}

static unsigned long parse_count(const char* name, const char* text, unsigned long fallback) {
  if (text == NULL || *text == '\0') {
    return fallback;
  }
  char* end = NULL;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') {
    die(name, text);
  }
  return value;
}

/* Folds "//", "." and ".." in an absolute path, in place, without touching the disk. */
static void fold_path(char* path) {
  char result[PATH_MAX];
  size_t length = 0;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') {
      ++p;
    }
    const char* start = p;
    while (*p != '\0' && *p != '/') {
      ++p;
    }
    size_t part = (size_t)(p - start);
    if (part == 0 || (part == 1 && start[0] == '.')) {
      continue;
    }
    if (part == 2 && start[0] == '.' && start[1] == '.') {
      while (length > 0 && result[length - 1] != '/') {
        --length;
      }
      if (length > 0) {
        --length; /* the separator before the dropped component */
      }
      continue;
    }
    if (length + 1 + part >= sizeof result) {
      break;
    }
    result[length++] = '/';
    memcpy(result + length, start, part);
    length += part;
  }
  if (length == 0) {
    result[length++] = '/';
  }
  result[length] = '\0';
  memcpy(path, result, length + 1);
}

/* The absolute form of `path` as seen from `dirfd` (AT_FDCWD for the current folder); 0 when it
 * cannot be formed. */
static int absolute_path(int dirfd, const char* path, char* out, size_t size) {
  if (path == NULL) {
    return 0;
  }
  char base[PATH_MAX];
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) {
      return 0;
    }
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t length = readlink(link, base, sizeof base - 1);
    if (length <= 0) {
      return 0;
    }
    base[length] = '\0';
  }
  int written = snprintf(out, size, "%s/%s", base, path);
  if (written < 0 || (size_t)written >= size) {
    return 0;
  }
  fold_path(out);
  return 1;
}

static void load_config(void) {
  const char* dir = getenv("FAULT_DIR");
  if (dir == NULL || *dir == '\0') {
    /* Without a folder nothing would ever count: a test that forgot it must not pass. */
    static const char* const settings[] = {"FAULT_NTH", "FAULT_COUNT", "FAULT_ERRNO",
                                           "FAULT_OPS", "FAULT_LOG",   "FAULT_KILL"};
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
      const char* value = getenv(settings[i]);
      if (value != NULL && *value != '\0') {
        die("FAULT_DIR is not set but this is", settings[i]);
      }
    }
    return;
  }
  if (!absolute_path(AT_FDCWD, dir, config.dir, sizeof config.dir)) {
    die("FAULT_DIR cannot be made absolute", dir);
  }
  char resolved[PATH_MAX];
  if (realpath(config.dir, resolved) != NULL && strcmp(resolved, config.dir) != 0) {
    memcpy(config.dir_resolved, resolved, strlen(resolved) + 1);
  }
  config.nth = parse_count("FAULT_NTH is not a number", getenv("FAULT_NTH"), 0);
  config.count = parse_count("FAULT_COUNT is not a number", getenv("FAULT_COUNT"), 1);
  const char* kill_mode = getenv("FAULT_KILL");
  if (kill_mode != NULL && *kill_mode != '\0') {
    if (strcmp(kill_mode, "before") == 0) {
      config.kill = KILL_BEFORE;
    } else if (strcmp(kill_mode, "after") == 0) {
      config.kill = KILL_AFTER;
    } else {
      die("FAULT_KILL is neither before nor after", kill_mode);
    }
  }
  const char* error = getenv("FAULT_ERRNO");
  if (config.nth > 0 && config.kill == 0 && (error == NULL || *error == '\0')) {
    die("FAULT_NTH is set but FAULT_ERRNO is not", getenv("FAULT_NTH"));
  }
  config.error = (error != NULL && *error != '\0') ? parse_errno(error) : EIO;
  const char* ops = getenv("FAULT_OPS");
  if (ops != NULL && *ops != '\0') {
    const char* p = ops;
    while (*p != '\0') {
      const char* start = p;
      while (*p != '\0' && *p != ',') {
        ++p;
      }
      size_t length = (size_t)(p - start);
      if (length > 0) {
        if (length >= OP_NAME_MAX || config.op_count == MAX_OPS) {
          die("FAULT_OPS too long", ops);
        }
        memcpy(config.ops[config.op_count], start, length);
        config.ops[config.op_count][length] = '\0';
        ++config.op_count;
      }
      if (*p == ',') {
        ++p;
      }
    }
  }
  const char* log = getenv("FAULT_LOG");
  if (log != NULL && *log != '\0') {
    if (strlen(log) >= sizeof config.log) {
      die("FAULT_LOG too long", log);
    }
    memcpy(config.log, log, strlen(log) + 1);
  }
  config.enabled = 1;
}

static void ensure_config(void) {
  pthread_once(&config_once, load_config);
}

__attribute__((constructor)) static void fault_inject_start(void) {
  ensure_config();
}

/* ---- the real functions ----------------------------------------------------------------- */

#define REAL(name, type)                             \
  static type real_##name(void) {                    \
    static _Atomic(type) cached;                     \
    type fn = atomic_load(&cached);                  \
    if (fn == NULL) {                                \
      fn = (type)dlsym(RTLD_NEXT, #name);            \
      if (fn == NULL) {                              \
        die("cannot find the real function", #name); \
      }                                              \
      atomic_store(&cached, fn);                     \
    }                                                \
    return fn;                                       \
  }

typedef int (*open_fn)(const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*openat2_fn)(int, const char*, int);
typedef int (*creat_fn)(const char*, mode_t);
typedef FILE* (*fopen_fn)(const char*, const char*);
typedef FILE* (*fdopen_fn)(int, const char*);
typedef int (*fclose_fn)(FILE*);
typedef int (*close_fn)(int);
typedef int (*path_fn)(const char*);
typedef int (*path_mode_fn)(const char*, mode_t);
typedef int (*at_path_fn)(int, const char*, int);
typedef int (*at_path_mode_fn)(int, const char*, mode_t);
typedef int (*two_path_fn)(const char*, const char*);
typedef int (*at_two_path_fn)(int, const char*, int, const char*);
typedef int (*at_two_path_flags_fn)(int, const char*, int, const char*, unsigned int);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);
typedef int (*symlinkat_fn)(const char*, int, const char*);
typedef int (*fd_fn)(int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
typedef ssize_t (*copy_file_range_fn)(int, off_t*, int, off_t*, size_t, unsigned int);
typedef ssize_t (*sendfile_fn)(int, int, off_t*, size_t);
typedef int (*ftruncate_fn)(int, off_t);
typedef int (*truncate_fn)(const char*, off_t);
typedef int (*fchmod_fn)(int, mode_t);
typedef int (*fchmodat_fn)(int, const char*, mode_t, int);
typedef int (*utimensat_fn)(int, const char*, const struct timespec*, int);
typedef int (*futimens_fn)(int, const struct timespec*);

REAL(open, open_fn)
REAL(open64, open_fn)
REAL(__open_2, open2_fn)
REAL(__open64_2, open2_fn)
REAL(openat, openat_fn)
REAL(openat64, openat_fn)
REAL(__openat_2, openat2_fn)
REAL(__openat64_2, openat2_fn)
REAL(creat, creat_fn)
REAL(creat64, creat_fn)
REAL(fopen, fopen_fn)
REAL(fopen64, fopen_fn)
REAL(fdopen, fdopen_fn)
REAL(fclose, fclose_fn)
REAL(close, close_fn)
REAL(unlink, path_fn)
REAL(rmdir, path_fn)
REAL(remove, path_fn)
REAL(mkdir, path_mode_fn)
REAL(chmod, path_mode_fn)
REAL(unlinkat, at_path_fn)
REAL(mkdirat, at_path_mode_fn)
REAL(rename, two_path_fn)
REAL(link, two_path_fn)
REAL(symlink, two_path_fn)
REAL(renameat, at_two_path_fn)
REAL(renameat2, at_two_path_flags_fn)
REAL(linkat, linkat_fn)
REAL(symlinkat, symlinkat_fn)
REAL(write, write_fn)
REAL(writev, writev_fn)
REAL(pwrite, pwrite_fn)
REAL(pwrite64, pwrite_fn)
REAL(fwrite, fwrite_fn)
REAL(copy_file_range, copy_file_range_fn)
REAL(sendfile, sendfile_fn)
REAL(sendfile64, sendfile_fn)
REAL(ftruncate, ftruncate_fn)
REAL(ftruncate64, ftruncate_fn)
REAL(truncate, truncate_fn)
REAL(truncate64, truncate_fn)
REAL(fchmod, fchmod_fn)
REAL(fchmodat, fchmodat_fn)
REAL(utimensat, utimensat_fn)
REAL(futimens, futimens_fn)
REAL(fsync, fd_fn)
REAL(fdatasync, fd_fn)
REAL(syncfs, fd_fn)

/* ---- deciding and recording ------------------------------------------------------------- */

static int under(const char* path, const char* dir) {
  if (dir[0] == '\0') {
    return 0;
  }
  size_t length = strlen(dir);
  if (length == 1) { /* "/" holds everything */
    return 1;
  }
  return strncmp(path, dir, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

static int in_folder(const char* absolute) {
  return under(absolute, config.dir) || under(absolute, config.dir_resolved);
}

static int path_matches(int dirfd, const char* path, char* absolute, size_t size) {
  return absolute_path(dirfd, path, absolute, size) && in_folder(absolute);
}

static int op_selected(const char* op) {
  if (config.op_count == 0) {
    return 1;
  }
  for (int i = 0; i < config.op_count; ++i) {
    if (strcmp(config.ops[i], op) == 0) {
      return 1;
    }
  }
  return 0;
}

static void append_log(unsigned long number, const char* op, int injected, const char* first,
                       const char* second) {
  if (config.log[0] == '\0') {
    return;
  }
  char line[2 * PATH_MAX + 128];
  int length = snprintf(line, sizeof line, "%lu\t%s\t%s\t%s%s%s\n", number, op,
                        injected ? "injected" : "passed", first != NULL ? first : "",
                        second != NULL ? "\t" : "", second != NULL ? second : "");
  if (length <= 0) {
    return;
  }
  if ((size_t)length >= sizeof line) {
    length = (int)sizeof line - 1;
    line[length - 1] = '\n';
  }
  int fd = real_open()(config.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  /* One write with O_APPEND keeps lines from several threads whole. */
  ssize_t ignored = real_write()(fd, line, (size_t)length);
  (void)ignored;
  real_close()(fd);
}

static void kill_now(void) {
  kill(getpid(), SIGKILL);
  for (;;) {
    pause();
  }
}

/* Counts one matching call; returns the errno to fail it with, or 0 to let it through. */
static int count_call(const char* op, const char* first, const char* second) {
  unsigned long number = atomic_fetch_add(&counter, 1) + 1;
  int injected = config.nth > 0 && number >= config.nth && number - config.nth < config.count;
  append_log(number, op, injected, first, second);
  if (injected && config.kill == KILL_BEFORE) {
    kill_now();
  }
  if (injected && config.kill == KILL_AFTER) {
    kill_pending = 1;
    return 0;
  }
  return injected ? config.error : 0;
}

/* Passes a real call's result through, after ending the process when this call was the one to
 * be followed by the kill. */
static int after_int(int result) {
  if (kill_pending) {
    kill_now();
  }
  return result;
}
static ssize_t after_ssize(ssize_t result) {
  if (kill_pending) {
    kill_now();
  }
  return result;
}
static size_t after_size(size_t result) {
  if (kill_pending) {
    kill_now();
  }
  return result;
}
static FILE* after_file(FILE* result) {
  if (kill_pending) {
    kill_now();
  }
  return result;
}
#define AFTER_CALL(result) \
  _Generic((result), int: after_int, ssize_t: after_ssize, size_t: after_size, FILE*: after_file)(result)

/* The error to inject into a call on one path, or 0. */
static int check_path(const char* op, int dirfd, const char* path) {
  ensure_config();
  if (!config.enabled || !op_selected(op)) {
    return 0;
  }
  char absolute[PATH_MAX];
  if (!path_matches(dirfd, path, absolute, sizeof absolute)) {
    return 0;
  }
  return count_call(op, absolute, NULL);
}

/* The error to inject into a call on two paths (counted once when either lies in the folder). */
static int check_two_paths(const char* op, int dirfd1, const char* path1, int dirfd2,
                           const char* path2) {
  ensure_config();
  if (!config.enabled || !op_selected(op)) {
    return 0;
  }
  char absolute1[PATH_MAX];
  char absolute2[PATH_MAX];
  int known1 = absolute_path(dirfd1, path1, absolute1, sizeof absolute1);
  int known2 = absolute_path(dirfd2, path2, absolute2, sizeof absolute2);
  int match1 = known1 && in_folder(absolute1);
  int match2 = known2 && in_folder(absolute2);
  if (!match1 && !match2) {
    return 0;
  }
  if (!known1) {
    snprintf(absolute1, sizeof absolute1, "%s", path1 != NULL ? path1 : "");
  }
  if (!known2) {
    snprintf(absolute2, sizeof absolute2, "%s", path2 != NULL ? path2 : "");
  }
  return count_call(op, absolute1, absolute2);
}

/* The error to inject into a call on a tracked descriptor, or 0. */
static int check_fd(const char* op, int fd) {
  ensure_config();
  if (!config.enabled || fd < 0 || fd >= TRACKED_FDS || !op_selected(op)) {
    return 0;
  }
  char* path = atomic_load(&tracked_fds[fd]);
  if (path == NULL) {
    return 0;
  }
  return count_call(op, path, NULL);
}

static void forget_fd(int fd) {
  if (fd >= 0 && fd < TRACKED_FDS) {
    free(atomic_exchange(&tracked_fds[fd], NULL));
  }
}

/* Every descriptor this library sees being opened replaces whatever the table held for its
 * number, so a number reused after a close it did not see is not mistaken for a tracked one. */
static void note_opened_fd(int fd, int dirfd, const char* path, int writing) {
  if (fd < 0 || fd >= TRACKED_FDS) {
    return;
  }
  char* copy = NULL;
  char absolute[PATH_MAX];
  if (writing && config.enabled && path_matches(dirfd, path, absolute, sizeof absolute)) {
    copy = strdup(absolute);
  }
  free(atomic_exchange(&tracked_fds[fd], copy));
}

static int opens_for_writing(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

static int mode_writes(const char* mode) {
  return mode != NULL && strpbrk(mode, "wa+") != NULL;
}

static int needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* ---- the interposed functions ----------------------------------------------------------- */

/* The C library's headers declare some pointer arguments non-null, yet callers do pass null
 * (utimensat with no path works on the descriptor); hiding where the pointer came from keeps the
 * compiler from dropping the test for it. */
#define LAUNDER(pointer) __asm__("" : "+r"(pointer))

#define FAIL_IF(error_expression, failure_value) \
  do {                                           \
    int injected_error = (error_expression);     \
    if (injected_error != 0) {                   \
      errno = injected_error;                    \
      return failure_value;                      \
    }                                            \
  } while (0)

static int do_openat(const char* op, int dirfd, const char* path, int flags, mode_t mode,
                     int (*call)(int, const char*, int, mode_t)) {
  int writing = opens_for_writing(flags);
  if (writing) {
    FAIL_IF(check_path(op, dirfd, path), -1);
  }
  int fd = call(dirfd, path, flags, mode);
  if (fd >= 0) {
    note_opened_fd(fd, dirfd, path, writing);
  }
  return AFTER_CALL(fd);
}

static int call_open(int dirfd, const char* path, int flags, mode_t mode) {
  (void)dirfd;
  return AFTER_CALL(real_open()(path, flags, mode));
}
static int call_open64(int dirfd, const char* path, int flags, mode_t mode) {
  (void)dirfd;
  return AFTER_CALL(real_open64()(path, flags, mode));
}
static int call_open_2(int dirfd, const char* path, int flags, mode_t mode) {
  (void)dirfd;
  (void)mode;
  return AFTER_CALL(real___open_2()(path, flags));
}
static int call_open64_2(int dirfd, const char* path, int flags, mode_t mode) {
  (void)dirfd;
  (void)mode;
  return AFTER_CALL(real___open64_2()(path, flags));
}
static int call_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return AFTER_CALL(real_openat()(dirfd, path, flags, mode));
}
static int call_openat64(int dirfd, const char* path, int flags, mode_t mode) {
  return AFTER_CALL(real_openat64()(dirfd, path, flags, mode));
}
static int call_openat_2(int dirfd, const char* path, int flags, mode_t mode) {
  (void)mode;
  return AFTER_CALL(real___openat_2()(dirfd, path, flags));
}
static int call_openat64_2(int dirfd, const char* path, int flags, mode_t mode) {
  (void)mode;
  return AFTER_CALL(real___openat64_2()(dirfd, path, flags));
}

#define MODE_ARGUMENT(flags, last)         \
  mode_t mode = 0;                         \
  if (needs_mode(flags)) {                 \
    va_list arguments;                     \
    va_start(arguments, last);             \
    mode = (mode_t)va_arg(arguments, int); \
    va_end(arguments);                     \
  }

EXPORT int open(const char* path, int flags, ...) {
  MODE_ARGUMENT(flags, flags)
  return do_openat("open", AT_FDCWD, path, flags, mode, call_open);
}

EXPORT int open64(const char* path, int flags, ...) {
  MODE_ARGUMENT(flags, flags)
  return do_openat("open", AT_FDCWD, path, flags, mode, call_open64);
}

EXPORT int __open_2(const char* path, int flags) {
  return do_openat("open", AT_FDCWD, path, flags, 0, call_open_2);
}

EXPORT int __open64_2(const char* path, int flags) {
  return do_openat("open", AT_FDCWD, path, flags, 0, call_open64_2);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARGUMENT(flags, flags)
  return do_openat("openat", dirfd, path, flags, mode, call_openat);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARGUMENT(flags, flags)
  return do_openat("openat", dirfd, path, flags, mode, call_openat64);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return do_openat("openat", dirfd, path, flags, 0, call_openat_2);
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return do_openat("openat", dirfd, path, flags, 0, call_openat64_2);
}

EXPORT int creat(const char* path, mode_t mode) {
  FAIL_IF(check_path("creat", AT_FDCWD, path), -1);
  int fd = real_creat()(path, mode);
  note_opened_fd(fd, AT_FDCWD, path, 1);
  return AFTER_CALL(fd);
}

EXPORT int creat64(const char* path, mode_t mode) {
  FAIL_IF(check_path("creat", AT_FDCWD, path), -1);
  int fd = real_creat64()(path, mode);
  note_opened_fd(fd, AT_FDCWD, path, 1);
  return AFTER_CALL(fd);
}

static FILE* do_fopen(const char* path, const char* mode, fopen_fn call) {
  int writing = mode_writes(mode);
  if (writing) {
    FAIL_IF(check_path("fopen", AT_FDCWD, path), NULL);
  }
  FILE* file = call(path, mode);
  if (file != NULL) {
    note_opened_fd(fileno(file), AT_FDCWD, path, writing);
  }
  return AFTER_CALL(file);
}

EXPORT FILE* fopen(const char* path, const char* mode) {
  return do_fopen(path, mode, real_fopen());
}

EXPORT FILE* fopen64(const char* path, const char* mode) {
  return do_fopen(path, mode, real_fopen64());
}

/* fdopen keeps the descriptor's tracking: the stream writes through the same descriptor. */
EXPORT FILE* fdopen(int fd, const char* mode) {
  return AFTER_CALL(real_fdopen()(fd, mode));
}

/* Closing is where buffered or delayed writes fail at last (a full disk, a lost network share).
 * A failed close still releases the descriptor, as on Linux, so the call is made in any case and
 * only its result is replaced. */
EXPORT int fclose(FILE* file) {
  LAUNDER(file);
  if (file == NULL) {
    return AFTER_CALL(real_fclose()(file));
  }
  const int fd = fileno(file);
  const int error = check_fd("fclose", fd);
  forget_fd(fd);
  const int result = AFTER_CALL(real_fclose()(file));
  if (error != 0) {
    errno = error;
    return EOF;
  }
  return result;
}

EXPORT int close(int fd) {
  const int error = check_fd("close", fd);
  forget_fd(fd);
  const int result = AFTER_CALL(real_close()(fd));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return result;
}

EXPORT int unlink(const char* path) {
  FAIL_IF(check_path("unlink", AT_FDCWD, path), -1);
  return AFTER_CALL(real_unlink()(path));
}

EXPORT int unlinkat(int dirfd, const char* path, int flags) {
  FAIL_IF(check_path("unlinkat", dirfd, path), -1);
  return AFTER_CALL(real_unlinkat()(dirfd, path, flags));
}

EXPORT int rmdir(const char* path) {
  FAIL_IF(check_path("rmdir", AT_FDCWD, path), -1);
  return AFTER_CALL(real_rmdir()(path));
}

/* std::filesystem::remove calls the C library's remove, which reaches unlink and rmdir inside
 * the C library, out of reach of this library. */
EXPORT int remove(const char* path) {
  FAIL_IF(check_path("remove", AT_FDCWD, path), -1);
  return AFTER_CALL(real_remove()(path));
}

EXPORT int mkdir(const char* path, mode_t mode) {
  FAIL_IF(check_path("mkdir", AT_FDCWD, path), -1);
  return AFTER_CALL(real_mkdir()(path, mode));
}

EXPORT int mkdirat(int dirfd, const char* path, mode_t mode) {
  FAIL_IF(check_path("mkdirat", dirfd, path), -1);
  return AFTER_CALL(real_mkdirat()(dirfd, path, mode));
}

EXPORT int rename(const char* from, const char* to) {
  FAIL_IF(check_two_paths("rename", AT_FDCWD, from, AT_FDCWD, to), -1);
  return AFTER_CALL(real_rename()(from, to));
}

EXPORT int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  FAIL_IF(check_two_paths("renameat", from_dirfd, from, to_dirfd, to), -1);
  return AFTER_CALL(real_renameat()(from_dirfd, from, to_dirfd, to));
}

EXPORT int renameat2(int from_dirfd, const char* from, int to_dirfd, const char* to,
                     unsigned int flags) {
  FAIL_IF(check_two_paths("renameat2", from_dirfd, from, to_dirfd, to), -1);
  return AFTER_CALL(real_renameat2()(from_dirfd, from, to_dirfd, to, flags));
}

EXPORT int link(const char* existing, const char* new_path) {
  FAIL_IF(check_two_paths("link", AT_FDCWD, existing, AT_FDCWD, new_path), -1);
  return AFTER_CALL(real_link()(existing, new_path));
}

EXPORT int linkat(int existing_dirfd, const char* existing, int new_dirfd, const char* new_path,
                  int flags) {
  FAIL_IF(check_two_paths("linkat", existing_dirfd, existing, new_dirfd, new_path), -1);
  return AFTER_CALL(real_linkat()(existing_dirfd, existing, new_dirfd, new_path, flags));
}

/* A symbolic link's target is text, not a path that changes; only the link's own path counts. */
EXPORT int symlink(const char* target, const char* link_path) {
  FAIL_IF(check_path("symlink", AT_FDCWD, link_path), -1);
  return AFTER_CALL(real_symlink()(target, link_path));
}

EXPORT int symlinkat(const char* target, int dirfd, const char* link_path) {
  FAIL_IF(check_path("symlinkat", dirfd, link_path), -1);
  return AFTER_CALL(real_symlinkat()(target, dirfd, link_path));
}

EXPORT ssize_t write(int fd, const void* data, size_t size) {
  FAIL_IF(check_fd("write", fd), -1);
  return AFTER_CALL(real_write()(fd, data, size));
}

EXPORT ssize_t writev(int fd, const struct iovec* vector, int count) {
  FAIL_IF(check_fd("writev", fd), -1);
  return AFTER_CALL(real_writev()(fd, vector, count));
}

EXPORT ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FAIL_IF(check_fd("pwrite", fd), -1);
  return AFTER_CALL(real_pwrite()(fd, data, size, offset));
}

EXPORT ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  FAIL_IF(check_fd("pwrite", fd), -1);
  return AFTER_CALL(real_pwrite64()(fd, data, size, offset));
}

/* A stream's buffered data reaches its descriptor inside the C library, past write above; the
 * stream call itself is the point where it can fail. */
EXPORT size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  LAUNDER(file);
  if (file != NULL) {
    int error = check_fd("fwrite", fileno(file));
    if (error != 0) {
      errno = error;
      return 0;
    }
  }
  return AFTER_CALL(real_fwrite()(data, size, count, file));
}

EXPORT ssize_t copy_file_range(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                               size_t length, unsigned int flags) {
  FAIL_IF(check_fd("copy_file_range", out_fd), -1);
  return AFTER_CALL(real_copy_file_range()(in_fd, in_offset, out_fd, out_offset, length, flags));
}

EXPORT ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  FAIL_IF(check_fd("sendfile", out_fd), -1);
  return AFTER_CALL(real_sendfile()(out_fd, in_fd, offset, count));
}

EXPORT ssize_t sendfile64(int out_fd, int in_fd, off_t* offset, size_t count) {
  FAIL_IF(check_fd("sendfile", out_fd), -1);
  return AFTER_CALL(real_sendfile64()(out_fd, in_fd, offset, count));
}

EXPORT int ftruncate(int fd, off_t length) {
  FAIL_IF(check_fd("ftruncate", fd), -1);
  return AFTER_CALL(real_ftruncate()(fd, length));
}

EXPORT int ftruncate64(int fd, off_t length) {
  FAIL_IF(check_fd("ftruncate", fd), -1);
  return AFTER_CALL(real_ftruncate64()(fd, length));
}

EXPORT int truncate(const char* path, off_t length) {
  FAIL_IF(check_path("truncate", AT_FDCWD, path), -1);
  return AFTER_CALL(real_truncate()(path, length));
}

EXPORT int truncate64(const char* path, off_t length) {
  FAIL_IF(check_path("truncate", AT_FDCWD, path), -1);
  return AFTER_CALL(real_truncate64()(path, length));
}

EXPORT int fchmod(int fd, mode_t mode) {
  FAIL_IF(check_fd("fchmod", fd), -1);
  return AFTER_CALL(real_fchmod()(fd, mode));
}

EXPORT int chmod(const char* path, mode_t mode) {
  FAIL_IF(check_path("chmod", AT_FDCWD, path), -1);
  return AFTER_CALL(real_chmod()(path, mode));
}

EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  FAIL_IF(check_path("fchmodat", dirfd, path), -1);
  return AFTER_CALL(real_fchmodat()(dirfd, path, mode, flags));
}

/* With no path, utimensat works on the descriptor itself (that is how futimens is built). */
EXPORT int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  LAUNDER(path);
  FAIL_IF(path != NULL ? check_path("utimensat", dirfd, path) : check_fd("utimensat", dirfd), -1);
  return AFTER_CALL(real_utimensat()(dirfd, path, times, flags));
}

EXPORT int futimens(int fd, const struct timespec times[2]) {
  FAIL_IF(check_fd("futimens", fd), -1);
  return AFTER_CALL(real_futimens()(fd, times));
}

/* ---- writing through to the disk -------------------------------------------------------- */

/* The error to inject into a flush of `fd`, or 0: counted when the descriptor's file (as the
 * kernel names it, links resolved) lies in the folder, whether it was opened for writing or not. */
static int check_sync(const char* op, int fd) {
  ensure_config();
  if (!config.enabled || !op_selected(op)) {
    return 0;
  }
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) {
    return 0;
  }
  path[length] = '\0';
  if (!in_folder(path)) {
    return 0;
  }
  return count_call(op, path, NULL);
}

EXPORT int fsync(int fd) {
  FAIL_IF(check_sync("fsync", fd), -1);
  return AFTER_CALL(real_fsync()(fd));
}

EXPORT int fdatasync(int fd) {
  FAIL_IF(check_sync("fdatasync", fd), -1);
  return AFTER_CALL(real_fdatasync()(fd));
}

EXPORT int syncfs(int fd) {
  FAIL_IF(check_sync("syncfs", fd), -1);
  return AFTER_CALL(real_syncfs()(fd));
}
