/* qlm-bench-probe: the timing half of scripts/bench.sh, the same for the
 * application and the floor.
 *
 *   qlm-bench-probe exec STAMP CMD [ARG]...
 *       writes the monotonic clock (ns) to the file STAMP, then executes CMD
 *       in its own place, so the caller's job pid is CMD's pid.
 *   qlm-bench-probe paint [--timeout S] [--colour RRGGBB] [--verbose]
 *       prints "ready" once it watches the display ($DISPLAY), then waits for
 *       the first top-level window to be mapped and for its content to show
 *       at least 16 distinct colours (a window of one colour has no page on
 *       it yet), or with --colour at least 2000 pixels of that colour (a
 *       page known by a bar of its own colour, not any page the window shows
 *       first); prints "painted NS COUNT" (NS on the monotonic clock, COUNT
 *       the colours or the pixels of the colour).
 *       Checks run on every change the X server reports (DAMAGE) and every
 *       20 ms besides.
 *   qlm-bench-probe cpu SECONDS PID
 *       prints "cpu PERCENT PROCESSES ui P web P[+P...] net P core P
 *       other P": CPU time of PID and all its descendants over SECONDS, as a
 *       share of one core (children that ended meanwhile included, through
 *       their parent's count of waited-for children), then split: PID
 *       itself, each web process (largest first), the network process, the
 *       stand-in core and the rest.
 *   qlm-bench-probe mem PID
 *       prints "pss KB PROCESSES": the proportional set size of PID and all
 *       its descendants (each process's share of pages it shares), summed
 *       from /proc/<pid>/smaps_rollup; fails when one cannot be read.
 *   qlm-bench-probe colours WINDOW
 *       prints "colours N": the distinct colours the X window WINDOW shows,
 *       counted up to 16 (0 while it is not on screen).
 *   qlm-bench-probe find WINDOW RRGGBB
 *       prints "at X Y PIXELS": where the pixels of that colour in the X
 *       window WINDOW lie on average (window coordinates), for a click on a
 *       button known by its colour; fails when fewer than 100 show.
 *   qlm-bench-probe close WINDOW
 *       asks the X window WINDOW (a number, as xdotool prints it) to close,
 *       as a window manager's close button does (WM_DELETE_WINDOW).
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
#include <limits.h>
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
          "       qlm-bench-probe paint [--timeout S] [--colour RRGGBB] [--verbose]\n"
          "       qlm-bench-probe cpu SECONDS PID\n"
          "       qlm-bench-probe mem PID\n"
          "       qlm-bench-probe colours WINDOW\n"
          "       qlm-bench-probe find WINDOW RRGGBB\n"
          "       qlm-bench-probe close WINDOW\n"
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
  unsigned long long start; /* start time: a reused pid is another process */
  char comm[16];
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
    unsigned long long utime, stime, start;
    long long cutime, cstime;
    if (sscanf(rest + 2, "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld %*d %*d %*d %*d %llu",
               &state, &ppid, &utime, &stime, &cutime, &cstime, &start) != 7)
      continue;
    struct Proc p = {atoi(entry->d_name), ppid, (long long)(utime + stime) + cutime + cstime, start, ""};
    const char* open = strchr(buf, '(');
    if (open && open < rest) {
      size_t len = (size_t)(rest - open - 1);
      if (len >= sizeof p.comm) len = sizeof p.comm - 1;
      memcpy(p.comm, open + 1, len);
      p.comm[len] = '\0';
    }
    if (n == cap) {
      cap *= 2;
      struct Proc* grown = realloc(out, cap * sizeof *out);
      if (!grown) break;
      out = grown;
    }
    /* A child that ended and was waited for moves its time to its parent's
     * c-fields: counted there, once, instead of lost. */
    out[n++] = p;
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

/* The tree's members now; the caller frees the array. */
static struct Proc* tree_members(int root, size_t* count) {
  size_t n;
  struct Proc* procs = all_processes(&n);
  struct Proc* members = procs ? malloc((n ? n : 1) * sizeof *members) : NULL;
  size_t kept = 0;
  if (members)
    for (size_t i = 0; i < n; ++i)
      if (in_tree(procs, n, procs[i].pid, root)) members[kept++] = procs[i];
  free(procs);
  *count = kept;
  return members;
}

/* Which share of the split a member's time goes to. */
enum Role { ROLE_UI, ROLE_WEB, ROLE_NET, ROLE_CORE, ROLE_OTHER };
static enum Role role_of(const struct Proc* p, int root) {
  if (p->pid == root) return ROLE_UI;
  if (strcmp(p->comm, "WebKitWebProces") == 0) return ROLE_WEB;
  if (strcmp(p->comm, "WebKitNetworkPr") == 0) return ROLE_NET;
  if (strcmp(p->comm, "qlm-core") == 0) return ROLE_CORE;
  return ROLE_OTHER;
}

/* The same process (pid and start time) in `procs`, if it is there. */
static const struct Proc* find_member(const struct Proc* procs, size_t n, const struct Proc* p) {
  for (size_t i = 0; i < n; ++i)
    if (procs[i].pid == p->pid && procs[i].start == p->start) return &procs[i];
  return NULL;
}

static int by_ticks_desc(const void* a, const void* b) {
  const long long x = *(const long long*)a, y = *(const long long*)b;
  return (x < y) - (x > y);
}

/* ---- cpu ---- */

static int do_cpu(int argc, char** argv) {
  if (argc != 2) return usage();
  const double seconds = atof(argv[0]);
  const int pid = atoi(argv[1]);
  if (seconds <= 0 || pid <= 1) return usage();
  const long hz = sysconf(_SC_CLK_TCK);
  size_t n0 = 0, n1 = 0;
  struct Proc* before = tree_members(pid, &n0);
  const int64_t s0 = now_ns();
  if (n0 == 0) {
    free(before);
    fprintf(stderr, "qlm-bench-probe: no process %d\n", pid);
    return 1;
  }
  struct timespec span = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&span, &span) == -1 && errno == EINTR) {
  }
  struct Proc* after = tree_members(pid, &n1);
  const int64_t s1 = now_ns();
  if (n1 == 0) {
    free(before);
    free(after);
    fprintf(stderr, "qlm-bench-probe: process %d ended during the measurement\n", pid);
    return 1;
  }
  /* Per member: its ticks now less those it had, all of them for one that
   * started meanwhile. One that ended moved its whole time to its parent's
   * count, so what it had at the start comes off the parent's share. */
  long long total = 0, roles[5] = {0};
  long long* web = calloc(n1, sizeof *web);
  size_t webs = 0;
  for (size_t i = 0; i < n1; ++i) {
    const struct Proc* was = find_member(before, n0, &after[i]);
    const long long d = after[i].ticks - (was ? was->ticks : 0);
    total += d;
    const enum Role r = role_of(&after[i], pid);
    roles[r] += d;
    if (r == ROLE_WEB && web) web[webs++] = d;
  }
  for (size_t j = 0; j < n0; ++j) {
    if (find_member(after, n1, &before[j])) continue;
    enum Role r = ROLE_OTHER;
    for (size_t i = 0; i < n1; ++i)
      if (after[i].pid == before[j].ppid) {
        r = role_of(&after[i], pid);
        break;
      }
    total -= before[j].ticks;
    roles[r] -= before[j].ticks;
  }
  const double scale = 100.0 / (double)hz / ((double)(s1 - s0) / 1e9);
  printf("cpu %.3f %zu ui %.2f web ", scale * (double)total, n1, scale * (double)roles[ROLE_UI]);
  if (web && webs > 0) {
    qsort(web, webs, sizeof *web, by_ticks_desc);
    for (size_t i = 0; i < webs; ++i) printf("%s%.2f", i ? "+" : "", scale * (double)web[i]);
  } else {
    printf("%.2f", scale * (double)roles[ROLE_WEB]);
  }
  printf(" net %.2f core %.2f other %.2f\n", scale * (double)roles[ROLE_NET], scale * (double)roles[ROLE_CORE],
         scale * (double)roles[ROLE_OTHER]);
  free(web);
  free(before);
  free(after);
  return 0;
}

/* ---- mem ---- */

/* The "Pss:" line of a process's rollup, in kB; -1 when it cannot be read
 * (the process ended meanwhile, or is not ours to read). */
static long long pss_kb(int pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Pss: %lld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

static int do_mem(int argc, char** argv) {
  if (argc != 1) return usage();
  const int root = atoi(argv[0]);
  if (root <= 1) return usage();
  size_t n;
  struct Proc* procs = all_processes(&n);
  long long total = 0;
  int members = 0, unread = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!in_tree(procs, n, procs[i].pid, root)) continue;
    const long long kb = pss_kb(procs[i].pid);
    /* A process gone since the listing holds no memory any more; one that
     * is there but unreadable would make the sum a lie. */
    if (kb < 0) {
      if (kill(procs[i].pid, 0) == 0) {
        fprintf(stderr, "qlm-bench-probe: cannot read the memory of process %d\n", procs[i].pid);
        ++unread;
      }
      continue;
    }
    total += kb;
    ++members;
  }
  free(procs);
  if (members == 0 || unread > 0) {
    if (members == 0) fprintf(stderr, "qlm-bench-probe: no process %d\n", root);
    return 1;
  }
  printf("pss %lld %d\n", total, members);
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

/* ---- close ---- */

/* An X window id as xdotool prints it; 0 for anything else. */
static unsigned long window_id(const char* text) {
  char* end = NULL;
  const unsigned long window = strtoul(text, &end, 0);
  return end && *end == '\0' ? window : 0;
}

static Display* open_display(void) {
  Display* display = XOpenDisplay(NULL);
  if (!display) fprintf(stderr, "qlm-bench-probe: cannot open the display\n");
  return display;
}

static int do_close(int argc, char** argv) {
  const unsigned long window = argc == 1 ? window_id(argv[0]) : 0;
  if (window == 0) return usage();
  Display* display = open_display();
  if (!display) return 1;
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = (Window)window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, (Window)window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  if (!sent) {
    fprintf(stderr, "qlm-bench-probe: window %s was not sent the request\n", argv[0]);
    return 1;
  }
  return 0;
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

static int do_colours(int argc, char** argv) {
  const unsigned long window = argc == 1 ? window_id(argv[0]) : 0;
  if (window == 0) return usage();
  Display* display = open_display();
  if (!display) return 1;
  XSetErrorHandler(ignore_x_error);
  printf("colours %d\n", colours_in(display, (Window)window, 16));
  XCloseDisplay(display);
  return 0;
}

/* Pixels of exactly `rgb` in the window's content, counted up to `cap`;
 * with `centre`, also where they lie on average (window coordinates). */
static int pixels_of(Display* display, Window window, uint32_t rgb, int cap, int centre[2]) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return 0;
  XImage* image = XGetImage(display, window, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  int found = 0;
  long long sum_x = 0, sum_y = 0;
  for (int y = 0; y < image->height && found < cap; ++y)
    for (int x = 0; x < image->width && found < cap; ++x)
      if (((image->bits_per_pixel == 32
                ? ((const uint32_t*)(image->data + (size_t)y * (size_t)image->bytes_per_line))[x]
                : (uint32_t)XGetPixel(image, x, y)) &
           0xffffffu) == rgb) {
        ++found;
        sum_x += x;
        sum_y += y;
      }
  XDestroyImage(image);
  if (centre && found > 0) {
    centre[0] = (int)(sum_x / found);
    centre[1] = (int)(sum_y / found);
  }
  return found;
}

/* RRGGBB; -1 for anything else. */
static long parse_colour(const char* hex) {
  char* end = NULL;
  const long colour = strtol(hex, &end, 16);
  return strlen(hex) == 6 && *end == '\0' && colour >= 0 ? colour : -1;
}

static int do_find(int argc, char** argv) {
  /* Fewer are stray pixels of an edge or a picture, not an area to click. */
  enum { kMinArea = 100 };
  const unsigned long window = argc == 2 ? window_id(argv[0]) : 0;
  const long colour = argc == 2 ? parse_colour(argv[1]) : -1;
  if (window == 0 || colour < 0) return usage();
  Display* display = open_display();
  if (!display) return 1;
  XSetErrorHandler(ignore_x_error);
  int centre[2] = {0, 0};
  const int found = pixels_of(display, (Window)window, (uint32_t)colour, INT_MAX, centre);
  XCloseDisplay(display);
  if (found < kMinArea) return 1;
  printf("at %d %d %d\n", centre[0], centre[1], found);
  return 0;
}

static int do_paint(int argc, char** argv) {
  /* An empty window has one colour, a page with text many more. */
  enum { kMinColours = 16, kMinPixels = 2000 };
  double timeout = 60;
  int verbose = 0;
  long colour = -1;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) timeout = atof(argv[++i]);
    else if (strcmp(argv[i], "--colour") == 0 && i + 1 < argc) {
      colour = parse_colour(argv[++i]);
      if (colour < 0) return usage();
    } else if (strcmp(argv[i], "--verbose") == 0) verbose = 1;
    else return usage();
  }

  Display* display = open_display();
  if (!display) return 1;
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
      int colours = colour < 0 ? colours_in(display, target, kMinColours) : 0;
      int pixels = colour < 0 ? 0 : pixels_of(display, target, (uint32_t)colour, kMinPixels, NULL);
      if (verbose)
        fprintf(stderr, "%8.1f ms %d colours, %d pixels\n", (double)(now_ns() - started) / 1e6, colours, pixels);
      if (colour < 0 ? colours >= kMinColours : pixels >= kMinPixels) {
        printf("painted %lld %d\n", (long long)now, colour < 0 ? colours : pixels);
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
  if (strcmp(mode, "mem") == 0) return do_mem(argc - 2, argv + 2);
  if (strcmp(mode, "close") == 0) return do_close(argc - 2, argv + 2);
  if (strcmp(mode, "colours") == 0) return do_colours(argc - 2, argv + 2);
  if (strcmp(mode, "find") == 0) return do_find(argc - 2, argv + 2);
  if (strcmp(mode, "exit") == 0) return do_exit(argc - 2, argv + 2);
  return usage();
}
