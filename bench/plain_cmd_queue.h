/*
 * plain_cmd_queue.h: the inter-thread command design written lean, in plain C, as the floor of
 * the context benchmark: small records from a free list, one mutex over the queue, one byte on
 * a connected loopback UDP pair when the queue was empty, a consumer thread that waits in epoll,
 * reads the byte, takes the whole queue and runs it; a confirmed post waits on a futex word of
 * its own that the consumer sets and wakes.
 */
#ifndef PLAIN_CMD_QUEUE_H
#define PLAIN_CMD_QUEUE_H

#include <sched.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plain_cmd_queue plain_cmd_queue_t;
typedef void (*plain_cmd_func_t)(void *arg);

/* A queue with its consumer thread, pinned to cpus (NULL: not pinned); NULL on failure. */
plain_cmd_queue_t *plain_cmd_queue_create(const cpu_set_t *cpus);
/* Posts fn(arg); a confirmed post returns once fn has run. 0 on success. */
int plain_cmd_queue_post(plain_cmd_queue_t *q, plain_cmd_func_t fn, void *arg, int confirmed);
void plain_cmd_queue_destroy(plain_cmd_queue_t *q);
/* The size of what a post copies into its record (the arguments after the link). */
unsigned plain_cmd_queue_record_size(void);

#ifdef __cplusplus
}
#endif

#endif /* PLAIN_CMD_QUEUE_H */
