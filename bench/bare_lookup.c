// The floor lookup (lookup_floor.h) in a plain loop on THREADS threads, each
// writing its log lines to /dev/null: the rate a server's lookups are
// compared with.
//
//   bare_lookup DIR GUID THREADS SECONDS
//
// Prints one line: "lookups_per_s R lookups N threads T seconds S cores C",
// where C is the CPU time the process used divided by S: below T, the
// threads did not get a core each (a busy machine).
// Exits with 1 when a lookup fails or does not find GUID.

#include "lookup_floor.h"

#include <pthread.h>
#include <stdatomic.h>
#include <sys/resource.h>

static double g_deadline;
static atomic_int g_failed;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

typedef struct {
  pthread_t thread;
  uint64_t lookups;
} Worker;

static void* Run(void* arg) {
  Worker* self = arg;
  const int log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Buffer texts = {0}, tip = {0};
  if (log_fd < 0) {
    atomic_store(&g_failed, 1);
    return NULL;
  }
  while (!atomic_load_explicit(&g_failed, memory_order_relaxed) && Now() < g_deadline) {
    if (!Lookup(log_fd, &texts, &tip)) {
      atomic_store(&g_failed, 1);
      break;
    }
    ++self->lookups;
  }
  free(texts.data);
  free(tip.data);
  close(log_fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DIR GUID THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const int threads = atoi(argv[3]);
  const double seconds = atof(argv[4]);
  if (threads < 1 || threads > 256 || !(seconds > 0 && seconds <= 600)) {
    fprintf(stderr, "THREADS must be 1..256 and SECONDS in (0, 600]\n");
    return 2;
  }
  if (!PrepareFloor(argv[1], argv[2])) return 1;

  Worker* workers = calloc((size_t)threads, sizeof *workers);
  if (workers == NULL) return 1;
  const double start = Now();
  g_deadline = start + seconds;
  int started = 0;
  for (; started < threads; ++started) {
    if (pthread_create(&workers[started].thread, NULL, Run, &workers[started]) != 0) {
      atomic_store(&g_failed, 1);
      break;
    }
  }
  uint64_t total = 0;
  for (int i = 0; i < started; ++i) {
    pthread_join(workers[i].thread, NULL);
    total += workers[i].lookups;
  }
  const double elapsed = Now() - start;
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                     (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
  free(workers);
  if (atomic_load(&g_failed)) {
    fprintf(stderr, "a lookup of %s failed or found no row with a readable tip file\n", g_guid);
    return 1;
  }
  printf("lookups_per_s %.1f lookups %llu threads %d seconds %.3f cores %.2f\n",
         (double)total / elapsed, (unsigned long long)total, threads, elapsed, cpu / elapsed);
  return 0;
}
