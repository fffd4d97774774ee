// The SQLite work of one lookup, as a plain loop: the floor a server's
// lookups are compared with. Per lookup: one log line written to /dev/null,
// open sqlite-test/data.db (relative to DIR) with the service's flags,
// extended result codes, prepare SELECT * FROM account, step until the guid
// column equals GUID, read the 11 columns of that row, read the tip file
// whole, finalize, close. Memory statistics are off, as in the service.
//
//   bare_lookup DIR GUID THREADS SECONDS
//
// Prints one line: "lookups_per_s R lookups N threads T seconds S cores C",
// where C is the CPU time the process used divided by S: below T, the
// threads did not get a core each (a busy machine).
// Exits with 1 when a lookup fails or does not find GUID.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kGuidColumn = 2, kColumns = 11 };
static const int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

static const char* g_guid;
static size_t g_guid_size;
static double g_deadline;
static atomic_int g_failed;

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A growable byte buffer, one per thread, reused across lookups.
typedef struct {
  char* data;
  size_t size;
  size_t capacity;
} Buffer;

static int Reserve(Buffer* b, size_t capacity) {
  if (capacity <= b->capacity) return 1;
  char* grown = realloc(b->data, capacity);
  if (grown == NULL) return 0;
  b->data = grown;
  b->capacity = capacity;
  return 1;
}

static int Append(Buffer* b, const void* bytes, size_t size) {
  if (!Reserve(b, b->size + size + 1)) return 0;
  if (size != 0) memcpy(b->data + b->size, bytes, size);
  b->size += size;
  return 1;
}

static int AppendColumnText(sqlite3_stmt* stmt, int column, Buffer* b) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return Append(b, text != NULL ? (const char*)text : "", (size_t)size);
}

static int ReadWholeFile(const char* path, Buffer* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  out->size = 0;
  int ok = 1;
  for (;;) {
    if (!Reserve(out, out->size + 16384 + 1)) {
      ok = 0;
      break;
    }
    const ssize_t got = read(fd, out->data + out->size, out->capacity - out->size - 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = 0;
      break;
    }
    if (got == 0) break;
    out->size += (size_t)got;
  }
  close(fd);
  return ok;
}

static void LogLine(int fd) {
  char line[512];
  const time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  size_t n = strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  const int rest = snprintf(line + n, sizeof line - n, "%s 查询数据\n", g_guid);
  if (rest > 0) n += (size_t)rest < sizeof line - n ? (size_t)rest : sizeof line - n - 1;
  ssize_t written = write(fd, line, n);
  (void)written;
}

// One lookup; 1 when the row was found and its tip file read.
static int Lookup(int log_fd, Buffer* texts, Buffer* tip) {
  LogLine(log_fd);
  sqlite3* db = NULL;
  if (sqlite3_open_v2("sqlite-test/data.db", &db, kOpenFlags, NULL) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return 0;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_stmt* stmt = NULL;
  int found = 0;
  if (sqlite3_prepare_v2(db, "SELECT * FROM account", -1, &stmt, NULL) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* guid = sqlite3_column_text(stmt, kGuidColumn);
      const int size = sqlite3_column_bytes(stmt, kGuidColumn);
      if (guid == NULL || (size_t)size != g_guid_size || memcmp(guid, g_guid, g_guid_size) != 0) {
        continue;
      }
      if (sqlite3_column_count(stmt) != kColumns) break;
      // Read every column of the row; the texts are copied out, as a
      // server must before the statement goes away.
      texts->size = 0;
      int64_t integers = sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 3) +
                         sqlite3_column_int64(stmt, 4) + sqlite3_column_int64(stmt, 5);
      double coffee = sqlite3_column_double(stmt, 9);
      (void)integers;
      (void)coffee;
      int ok = AppendColumnText(stmt, 1, texts) && AppendColumnText(stmt, 2, texts) &&
               AppendColumnText(stmt, 6, texts) && AppendColumnText(stmt, 8, texts) &&
               AppendColumnText(stmt, 10, texts);
      const size_t path_at = texts->size;
      ok = ok && AppendColumnText(stmt, 7, texts) && Append(texts, "", 0);
      if (ok) {
        texts->data[texts->size] = '\0';
        found = ReadWholeFile(texts->data + path_at, tip);
      }
      break;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return found;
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
  if (chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  g_guid = argv[2];
  g_guid_size = strlen(g_guid);
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    fprintf(stderr, "cannot turn off SQLite memory statistics\n");
    return 1;
  }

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
