/* qlm-bench-probe: the timing half of scripts/bench.sh, the same for the
 * application and the floor.
 *
 *   qlm-bench-probe exec STAMP CMD [ARG]...
 *       writes the monotonic clock (ns) to the file STAMP, then executes CMD
 *       in its own place, so the caller's job pid is CMD's pid.
 *   qlm-bench-probe paint [--timeout S] [--verbose]
 *       prints "ready" once it watches the display ($DISPLAY), then waits for
 *       the first top-level window to be mapped and for its content to show
 *       at least 16 distinct colours (a window of one colour has no page on
 *       it yet); prints "painted NS COLOURS" (NS on the monotonic clock).
 *       Checks run on every change the X server reports (DAMAGE) and every
 *       20 ms besides.
 *   qlm-bench-probe cpu SECONDS PID
 *       prints "cpu PERCENT": CPU time of PID and all its descendants over
 *       SECONDS, as a share of one core (children that ended meanwhile
 *       included, through their parent's count of waited-for children).
 *   qlm-bench-probe exit [--timeout S] PID
 *       takes PID's process tree, sends PID SIGTERM and waits until every
 *       process of that tree has ended; prints "exit MS PROCESSES".
 *
 * Exit code 0 when done, 1 on failure or time-out, 2 for bad arguments.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int usage(void) {
  fprintf(stderr,
          "usage: qlm-bench-probe exec STAMP CMD [ARG]...\n"
          "       qlm-bench-probe paint [--timeout S] [--verbose]\n"
          "       qlm-bench-probe cpu SECONDS PID\n"
          "       qlm-bench-probe exit [--timeout S] PID\n");
  return 2;
}

/* ---- exec ---- */

static int do_exec(int argc, char** argv) {
  if (argc < 2) return usage();
  FILE* f = fopen(argv[0], "w");
  if (!f) {
    perror(argv[0]);
    return 1;
  }
  fprintf(f, "%lld\n", (long long)now_ns());
  if (fclose(f) != 0) {
    perror(argv[0]);
    return 1;
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 1;
}

/* ---- process trees from /proc ---- */

struct Proc {
  int pid;
  int ppid;
  long long ticks; /* utime + stime + cutime + cstime */
};

/* Every process now; the caller frees the array. */
static struct Proc* all_processes(size_t* count) {
  size_t n = 0, cap = 256;
  struct Proc* out = malloc(cap * sizeof *out);
  DIR* dir = opendir("/proc");
  if (!out || !dir) {
    free(out);
    if (dir) closedir(dir);
    *count = 0;
    return NULL;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (!isdigit((unsigned char)entry->d_name[0])) continue;
    char path[300], buf[1024];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue; /* gone meanwhile */
    size_t len = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[len] = '\0';
    /* The name may hold spaces and parentheses: the fields follow the last ')'. */
    char* rest = strrchr(buf, ')');
    if (!rest) continue;
    char state;
    int ppid;
    unsigned long long utime, stime;
    long long cutime, cstime;
    if (sscanf(rest + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &state, &ppid, &utime,
               &stime, &cutime, &cstime) != 6)
      continue;
    if (n == cap) {
      cap *= 2;
      struct Proc* grown = realloc(out, cap * sizeof *out);
      if (!grown) break;
      out = grown;
    }
    /* A child that ended and was waited for moves its time to its parent's
     * c-fields: counted there, once, instead of lost. */
    out[n++] = (struct Proc){atoi(entry->d_name), ppid, (long long)(utime + stime) + cutime + cstime};
  }
  closedir(dir);
  *count = n;
  return out;
}

static int in_tree(const struct Proc* procs, size_t n, int pid, int root) {
  /* Walk up the parents; a bounded walk guards against a changing table. */
  for (int hops = 0; hops < 4096; ++hops) {
    if (pid == root) return 1;
    if (pid <= 1) return 0;
    int parent = 0;
    for (size_t i = 0; i < n; ++i)
      if (procs[i].pid == pid) {
        parent = procs[i].ppid;
        break;
      }
    pid = parent;
  }
  return 0;
}

static long long tree_ticks(int root, int* members) {
  size_t n;
  struct Proc* procs = all_processes(&n);
  long long total = 0;
  int count = 0;
  for (size_t i = 0; i < n; ++i)
    if (in_tree(procs, n, procs[i].pid, root)) {
      total += procs[i].ticks;
      ++count;
    }
  free(procs);
  if (members) *members = count;
  return total;
}

/* ---- cpu ---- */

static int do_cpu(int argc, char** argv) {
  if (argc != 2) return usage();
  const double seconds = atof(argv[0]);
  const int pid = atoi(argv[1]);
  if (seconds <= 0 || pid <= 1) return usage();
  const long hz = sysconf(_SC_CLK_TCK);
  int members = 0;
  const long long t0 = tree_ticks(pid, &members);
  const int64_t s0 = now_ns();
  if (members == 0) {
    fprintf(stderr, "qlm-bench-probe: no process %d\n", pid);
    return 1;
  }
  struct timespec span = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&span, &span) == -1 && errno == EINTR) {
  }
  const long long t1 = tree_ticks(pid, &members);
  const int64_t s1 = now_ns();
  if (members == 0) {
    fprintf(stderr, "qlm-bench-probe: process %d ended during the measurement\n", pid);
    return 1;
  }
  printf("cpu %.3f %d\n", 100.0 * (double)(t1 - t0) / (double)hz / ((double)(s1 - s0) / 1e9), members);
  return 0;
}

/* ---- exit ---- */

static int do_exit(int argc, char** argv) {
  double timeout = 30;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = atof(argv[++i]);
    else return usage();
  }
  if (i + 1 != argc) return usage();
  const int root = atoi(argv[i]);
  if (root <= 1) return usage();

  size_t n;
  struct Proc* procs = all_processes(&n);
  struct pollfd* fds = calloc(n ? n : 1, sizeof *fds);
  int* pids = calloc(n ? n : 1, sizeof *pids);
  int members = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!in_tree(procs, n, procs[k].pid, root)) continue;
    /* An event on exit, for processes that are not our children too. */
    int fd = (int)syscall(SYS_pidfd_open, procs[k].pid, 0);
    if (fd < 0) continue; /* already gone */
    fds[members] = (struct pollfd){fd, POLLIN, 0};
    pids[members++] = procs[k].pid;
  }
  free(procs);
  int rc = 1;
  if (members == 0) {
    fprintf(stderr, "qlm-bench-probe: no process %d\n", root);
    goto done;
  }

  const int64_t t0 = now_ns();
  if (kill(root, SIGTERM) != 0) {
    perror("kill");
    goto done;
  }
  const int64_t deadline = t0 + (int64_t)(timeout * 1e9);
  int left = members;
  while (left > 0) {
    const int64_t now = now_ns();
    if (now >= deadline) break;
    int ready = poll(fds, (nfds_t)members, (int)((deadline - now) / 1000000) + 1);
    if (ready < 0 && errno != EINTR) {
      perror("poll");
      goto done;
    }
    for (int k = 0; k < members; ++k)
      if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        close(fds[k].fd);
        fds[k].fd = -1; /* poll skips negative descriptors */
        --left;
      }
  }
  const int64_t t1 = now_ns();
  if (left > 0) {
    fprintf(stderr, "qlm-bench-probe: after %.0f s still running:", timeout);
    for (int k = 0; k < members; ++k)
      if (fds[k].fd >= 0) fprintf(stderr, " %d", pids[k]);
    fprintf(stderr, "\n");
    goto done;
  }
  printf("exit %.1f %d\n", (double)(t1 - t0) / 1e6, members);
  rc = 0;
done:
  /* Freed so that LeakSanitizer, in the sanitizer builds, has nothing to say. */
  for (int k = 0; k < members; ++k)
    if (fds[k].fd >= 0) close(fds[k].fd);
  free(fds);
  free(pids);
  return rc;
}

/* ---- paint ---- */

static int ignore_x_error(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0; /* a window that went away between the event and the grab */
}

/* Distinct colours in the window's content, counted up to `cap`. */
static int colours_in(Display* display, Window window, int cap) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  /* A small open-addressing set; `cap` stays far below its size. */
  enum { kSlots = 1024 };
  uint32_t slots[kSlots];
  unsigned char used[kSlots] = {0};
  int found = 0;
  for (int y = 0; y < image->height && found < cap; ++y) {
    for (int x = 0; x < image->width && found < cap; ++x) {
      uint32_t pixel = image->bits_per_pixel == 32
                           ? ((const uint32_t*)(image->data + (size_t)y * (size_t)image->bytes_per_line))[x]
                           : (uint32_t)XGetPixel(image, x, y);
      pixel &= 0xffffffu;
      uint32_t slot = (pixel * 2654435761u) % kSlots;
      while (used[slot] && slots[slot] != pixel) slot = (slot + 1) % kSlots;
      if (!used[slot]) {
        used[slot] = 1;
        slots[slot] = pixel;
        ++found;
      }
    }
  }
  XDestroyImage(image);
  return found;
}

static int do_paint(int argc, char** argv) {
  /* An empty window has one colour, a page with text many more. */
  enum { kMinColours = 16 };
  double timeout = 60;
  int verbose = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = atof(argv[++i]);
    else if (strcmp(argv[i], "--verbose") == 0) verbose = 1;
    else return usage();
  }

  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "qlm-bench-probe: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "qlm-bench-probe: the display has no DAMAGE extension\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  /* Drawing anywhere on the screen, inferiors included, reaches the root's damage. */
  Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  const int64_t deadline = now_ns() + (int64_t)(timeout * 1e9);
  const int64_t started = now_ns();
  Window target = None;
  struct pollfd pfd = {ConnectionNumber(display), POLLIN, 0};
  for (;;) {
    int changed = 0;
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect && target == None) {
        target = event.xmap.window;
        changed = 1;
        if (verbose) fprintf(stderr, "%8.1f ms mapped 0x%lx\n", (double)(now_ns() - started) / 1e6, target);
      } else if (event.type == damage_event + XDamageNotify) {
        if (verbose && !changed) fprintf(stderr, "%8.1f ms damage\n", (double)(now_ns() - started) / 1e6);
        changed = 1;
      }
    }
    if (changed) XDamageSubtract(display, damage, None, None);
    const int64_t now = now_ns();
    if (target != None) {
      int colours = colours_in(display, target, kMinColours);
      if (verbose) fprintf(stderr, "%8.1f ms %d colours\n", (double)(now_ns() - started) / 1e6, colours);
      if (colours >= kMinColours) {
        printf("painted %lld %d\n", (long long)now, colours);
        XCloseDisplay(display);
        return 0;
      }
    }
    if (now >= deadline) {
      fprintf(stderr, "qlm-bench-probe: no painted window within %.0f s\n", timeout);
      return 1;
    }
    /* Replies read during the grab may have queued events the socket no longer shows. */
    if (!XPending(display)) poll(&pfd, 1, 20);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  /* Results go to a pipe: a line as soon as it is known. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char* mode = argv[1];
  if (strcmp(mode, "exec") == 0) return do_exec(argc - 2, argv + 2);
  if (strcmp(mode, "paint") == 0) return do_paint(argc - 2, argv + 2);
  if (strcmp(mode, "cpu") == 0) return do_cpu(argc - 2, argv + 2);
  if (strcmp(mode, "exit") == 0) return do_exit(argc - 2, argv + 2);
  return usage();
}
