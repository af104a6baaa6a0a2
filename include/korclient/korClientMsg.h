/*
 * korClientMsg.h: messages, data blocks, header fields, structured data containers,
 * trace context and message dump.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_MSG_H
#define KORCLIENT_MSG_H

#include "korClient.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== message types ==== */

/* ==== messages and data blocks ==== */

/* ==== header fields and flags ==== */

/* ==== structured data containers ==== */

/* ==== binary meta block, header map and user properties ==== */

/* ==== trace context and baggage ==== */

/* ==== message dump ==== */

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_MSG_H */
