// The floor lookup behind the least an HTTP server can do: what a perfect
// lookup server would get on this machine, measured rather than composed.
//
//   ideal_server DIR GUID REPLY_FILE PORT THREADS
//
// THREADS threads each listen on 127.0.0.1:PORT (SO_REUSEPORT, so the
// kernel spreads the connections) and serve their connections from one
// epoll loop. For every request head that arrives (every blank line ending
// a head) the thread runs the floor lookup of GUID inline (lookup_floor.h,
// log lines to /dev/null), encodes the tip file in base64 as any server of
// these replies must, and sends REPLY_FILE's bytes, a whole reply with
// status line and headers captured from the service beforehand (they hold
// that same encoding). No parsing, routing, other JSON or framing, no
// hand-off between threads: every request costs the floor lookup, the
// encoding, a read and a send, and the epoll wake-ups it shares with its
// neighbours.
//
// With GUID "-" it looks nothing up and only sends REPLY_FILE: the least
// an HTTP server can do for a request that needs no database, the yardstick
// of the service's replies that do no lookup.
//
// Runs until killed. Exits with 1 when a lookup fails, so that a load
// against it cannot pass for a fast one.

#include "lookup_floor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

enum { kMaxEvents = 64, kReadBytes = 64 * 1024, kMaxFd = 1 << 16 };

static const char* g_reply;
static size_t g_reply_size;
static int g_port;
static int g_look_up = 1;  // 0 when GUID is "-"

// Standard base64 of `in`, padded, into `out`; 0 when out of memory.
static int EncodeBase64(const Buffer* in, Buffer* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->size = 0;
  if (!Reserve(out, (in->size + 2) / 3 * 4 + 1)) return 0;
  const unsigned char* bytes = (const unsigned char*)in->data;
  char* text = out->data;
  size_t i = 0;
  for (; i + 3 <= in->size; i += 3) {
    const uint32_t group = (uint32_t)bytes[i] << 16 | (uint32_t)bytes[i + 1] << 8 | bytes[i + 2];
    *text++ = kAlphabet[group >> 18];
    *text++ = kAlphabet[(group >> 12) & 63];
    *text++ = kAlphabet[(group >> 6) & 63];
    *text++ = kAlphabet[group & 63];
  }
  if (i < in->size) {
    const int two = i + 1 < in->size;
    const uint32_t group = (uint32_t)bytes[i] << 16 | (two ? (uint32_t)bytes[i + 1] << 8 : 0);
    *text++ = kAlphabet[group >> 18];
    *text++ = kAlphabet[(group >> 12) & 63];
    *text++ = two ? kAlphabet[(group >> 6) & 63] : '=';
    *text++ = '=';
  }
  out->size = (size_t)(text - out->data);
  return 1;
}

// The per-request work besides the I/O: the floor lookup and the tip's
// encoding. Exits on failure.
static void LookUpAndEncode(int log_fd, Buffer* texts, Buffer* tip, Buffer* encoded) {
  if (!Lookup(log_fd, texts, tip) || !EncodeBase64(tip, encoded)) {
    fprintf(stderr, "ideal_server: the lookup of %s failed\n", g_guid);
    exit(1);
  }
}

// The encoding must be the one the reply carries; its first bytes are
// checked (a chunked reply may split the rest).
static void CheckEncoding(void) {
  const int log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Buffer texts = {0}, tip = {0}, encoded = {0};
  LookUpAndEncode(log_fd, &texts, &tip, &encoded);
  const size_t prefix = encoded.size < 64 ? encoded.size : 64;
  if (prefix == 0 || memmem(g_reply, g_reply_size, encoded.data, prefix) == NULL) {
    fprintf(stderr, "ideal_server: the reply does not carry the tip of %s\n", g_guid);
    exit(1);
  }
  free(texts.data);
  free(tip.data);
  free(encoded.data);
  close(log_fd);
}

// Sends the whole reply; a send buffer that fills waits for room, as the
// simplest blocking server would.
static int SendReply(int fd) {
  size_t sent = 0;
  while (sent < g_reply_size) {
    const ssize_t n = send(fd, g_reply + sent, g_reply_size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd ready = {.fd = fd, .events = POLLOUT};
      poll(&ready, 1, 1000);
    } else {
      return 0;
    }
  }
  return 1;
}

static int Listen(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)g_port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(fd, (const struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) {
    perror("ideal_server: listen");
    exit(1);
  }
  return fd;
}

static void* Serve(void* unused) {
  (void)unused;
  const int log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int listener = Listen();
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  if (log_fd < 0 || poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) {
    perror("ideal_server: start");
    exit(1);
  }
  // How much of "\r\n\r\n" each connection's bytes have ended with so far.
  unsigned char* matched = calloc(kMaxFd, 1);
  char* bytes = malloc(kReadBytes);
  Buffer texts = {0}, tip = {0}, encoded = {0};
  if (matched == NULL || bytes == NULL) exit(1);
  static const char kHeadEnd[] = "\r\n\r\n";
  struct epoll_event events[kMaxEvents];
  for (;;) {
    const int ready = epoll_wait(poller, events, kMaxEvents, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          const int one = 1;
          struct epoll_event readable = {.events = EPOLLIN, .data.fd = client};
          if (client >= kMaxFd || epoll_ctl(poller, EPOLL_CTL_ADD, client, &readable) != 0) {
            close(client);
            continue;
          }
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          matched[client] = 0;
        }
        continue;
      }
      const ssize_t got = recv(fd, bytes, kReadBytes, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      int still_open = got > 0;
      for (ssize_t k = 0; k < got && still_open; ++k) {
        matched[fd] = bytes[k] == kHeadEnd[matched[fd]] ? matched[fd] + 1
                      : bytes[k] == '\r'                ? 1
                                                        : 0;
        if (matched[fd] < 4) continue;
        matched[fd] = 0;
        if (g_look_up) LookUpAndEncode(log_fd, &texts, &tip, &encoded);
        still_open = SendReply(fd);
      }
      if (!still_open) close(fd);  // closing also takes it out of the epoll set
    }
  }
  return NULL;
}

static char* ReadReply(const char* path, size_t* size) {
  Buffer reply = {0};
  if (!ReadWholeFile(path, &reply) || reply.size == 0) {
    fprintf(stderr, "ideal_server: cannot read a reply from %s\n", path);
    exit(1);
  }
  *size = reply.size;
  return reply.data;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DIR GUID REPLY_FILE PORT THREADS\n", argv[0]);
    return 2;
  }
  size_t reply_size = 0;
  g_reply = ReadReply(argv[3], &reply_size);  // before the chdir: the path may be relative
  g_reply_size = reply_size;
  g_port = atoi(argv[4]);
  const int threads = atoi(argv[5]);
  if (g_port < 1 || g_port > 65535 || threads < 1 || threads > 64) {
    fprintf(stderr, "PORT must be 1..65535 and THREADS 1..64\n");
    return 2;
  }
  g_look_up = strcmp(argv[2], "-") != 0;
  if (g_look_up) {
    if (!PrepareFloor(argv[1], argv[2])) return 1;
    CheckEncoding();
  }
  pthread_t serving[64];
  for (int i = 0; i < threads; ++i) {
    if (pthread_create(&serving[i], NULL, Serve, NULL) != 0) {
      fprintf(stderr, "ideal_server: cannot start a thread\n");
      return 1;
    }
  }
  pthread_join(serving[0], NULL);  // the threads never end
  return 1;
}
