/*
 * plain_cmd_queue.c: the lean plain-C command queue the context benchmark measures the
 * library against (see plain_cmd_queue.h).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "plain_cmd_queue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The arguments a post copies: the same fields, and the same size, as the library's
 * generic-function command. */
struct plain_args {
  uint8_t opcode;
  uint8_t confirmed;
  int *rc_p;
  void *error_p;
  uint32_t *done_p;
  void *arg;
  plain_cmd_func_t fn;
};

/* The link sits outside the copied arguments, so one record can move between the pending queue and
   the free list without being reallocated. */
struct plain_rec {
  struct plain_rec *next;
  struct plain_args a;
};

struct plain_cmd_queue {
  pthread_mutex_t mutex;
  /* All three are guarded by mutex. A null head means the queue is empty, and tail is followed
     only when head is set. */
  struct plain_rec *head, *tail, *free_list;
  int rfd, wfd, epfd;
  volatile int stop;
  pthread_t consumer;
};

static void wake_word(uint32_t *w)
{
  syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static void wait_word(uint32_t *w)
{
  while (__atomic_load_n(w, __ATOMIC_ACQUIRE) == 0) {
    /* The kernel sleeps only if the word is still 0, so a wake landing between the load and this
       call is not lost; the loop absorbs spurious returns. */
    syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
  }
}

static void *consume(void *arg)
{
  plain_cmd_queue_t *q = arg;
  struct epoll_event ev;
  char byte;
  while (!q->stop) {
    /* The 50 ms timeout lets the loop notice stop, since destroy sends no byte. */
    if (epoll_wait(q->epfd, &ev, 1, 50) != 1) {
      continue;
    }
    (void)recv(q->rfd, &byte, 1, 0);
    pthread_mutex_lock(&q->mutex);
    /* Detaching the whole list keeps the lock short and lets fn run unlocked. The next post then
       finds an empty queue and sends a fresh byte. */
    struct plain_rec *list = q->head;
    q->head = q->tail = NULL;
    pthread_mutex_unlock(&q->mutex);
    struct plain_rec *last = NULL;
    for (struct plain_rec *r = list; r != NULL; r = r->next) {
      r->a.fn(r->a.arg);
      if (r->a.confirmed) {
        /* Release pairs with the acquire load in wait_word, so the poster sees everything fn
           wrote. */
        __atomic_store_n(r->a.done_p, 1, __ATOMIC_RELEASE);
        wake_word(r->a.done_p);
      }
      last = r;
    }
    /* A wake can find nothing: an earlier byte may already have led the consumer to take a record
       whose own byte arrives later. */
    if (last != NULL) {
      pthread_mutex_lock(&q->mutex);
      /* Splices the batch in one step: A, B, C ahead of free F gives A, B, C, F. */
      last->next = q->free_list;
      q->free_list = list;
      pthread_mutex_unlock(&q->mutex);
    }
  }
  return NULL;
}

plain_cmd_queue_t *plain_cmd_queue_create(const cpu_set_t *cpus)
{
  plain_cmd_queue_t *q = calloc(1, sizeof(*q));
  if (q == NULL) {
    return NULL;
  }
  pthread_mutex_init(&q->mutex, NULL);
  struct sockaddr_in a;
  socklen_t len = sizeof(a);
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  q->rfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  q->wfd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  /* Port 0 makes the kernel choose one; getsockname stores it in a for the connect. */
  if (bind(q->rfd, (struct sockaddr *)&a, sizeof(a)) != 0 || getsockname(q->rfd, (struct sockaddr *)&a, &len) != 0 ||
      connect(q->wfd, (struct sockaddr *)&a, sizeof(a)) != 0) {
    return NULL;
  }
  q->epfd = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN};
  epoll_ctl(q->epfd, EPOLL_CTL_ADD, q->rfd, &ev);
  pthread_create(&q->consumer, NULL, consume, q);
  if (cpus != NULL) {
    pthread_setaffinity_np(q->consumer, sizeof(*cpus), cpus);
  }
  return q;
}

int plain_cmd_queue_post(plain_cmd_queue_t *q, plain_cmd_func_t fn, void *arg, int confirmed)
{
  uint32_t done = 0;
  int rc = 0;
  struct plain_args a = {1, (uint8_t)(confirmed != 0), &rc, NULL, &done, arg, fn};
  pthread_mutex_lock(&q->mutex);
  struct plain_rec *r = q->free_list;
  if (r != NULL) {
    q->free_list = r->next;
  } else {
    /* Allocation happens unlocked, so emptiness is tested only after the lock is retaken. */
    pthread_mutex_unlock(&q->mutex);
    if ((r = malloc(sizeof(*r))) == NULL) {
      return -1;
    }
    pthread_mutex_lock(&q->mutex);
  }
  memcpy(&r->a, &a, sizeof(a));
  r->next = NULL;
  int was_empty = q->head == NULL;
  if (was_empty) {
    q->head = r;
  } else {
    q->tail->next = r;
  }
  q->tail = r;
  pthread_mutex_unlock(&q->mutex);
  /* Three posts before the consumer takes the list send one byte, from the first. */
  if (was_empty) {
    char byte = 0;
    (void)send(q->wfd, &byte, 1, MSG_NOSIGNAL);
  }
  if (confirmed) {
    wait_word(&done);
  }
  return rc;
}

void plain_cmd_queue_destroy(plain_cmd_queue_t *q)
{
  q->stop = 1;
  pthread_join(q->consumer, NULL);
  close(q->rfd);
  close(q->wfd);
  close(q->epfd);
  for (struct plain_rec *r = q->free_list; r != NULL;) {
    struct plain_rec *n = r->next;
    free(r);
    r = n;
  }
  free(q);
}

unsigned plain_cmd_queue_record_size(void)
{
  return (unsigned)sizeof(struct plain_args);
}
