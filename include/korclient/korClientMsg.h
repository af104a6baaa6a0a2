/*
 * korClientMsg.h: messages, data blocks, header fields, structured data containers,
 * trace context and message dump.
 *
 * Plain C (C99 and later) and usable from C++.
 */
#ifndef KORCLIENT_MSG_H
#define KORCLIENT_MSG_H

#include "korClient.h"
#include "korClientMsgTracingSupport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== message types ==== */

/* Whether a received message came from a cache (korClient_msg_isCacheMsg). */
typedef enum korClient_cacheStatus KORCLIENT_ENUM_INT {
  KORCLIENT_CACHE_INVALID_MESSAGE = -1, /* stale handle, or the library is not started */
  KORCLIENT_CACHE_LIVE_MESSAGE = 0,     /* not from a cache */
  KORCLIENT_CACHE_MESSAGE = 1,          /* from a cache */
  KORCLIENT_CACHE_SUSPECT_MESSAGE = 2   /* from a cache that marked it suspect */
} korClient_cacheStatus_t;

/* A consumer id of a received message's consumer-id part. */
typedef korClient_uint32_t korClient_consumerId_t;
#define KORCLIENT_CONSUMER_ID_INVALID ((korClient_consumerId_t)0xFFFFFFFFu)

/* Size of a korClient_replicationGroupMessageId_t, and of its text form ("rmid1:" and 32 hex
 * digits in four groups joined by dashes) without and with the NUL. */
#define KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE 16
#define KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_LENGTH 41
#define KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_STRING_SIZE 42

/* Longest time to live accepted, in milliseconds (3650 days). */
#define KORCLIENT_MSG_MAX_TIME_TO_LIVE_MS 315360000000LL

/* The statistics of the process-wide message pool (korClient_msg_getStat). */
typedef enum korClient_msg_stats KORCLIENT_ENUM_INT {
  KORCLIENT_MSG_STATS_TOTAL_MEMORY = 0,       /* bytes taken from the heap and not given back */
  KORCLIENT_MSG_STATS_ALLOC_MEMORY = 1,       /* bytes of the data blocks in use */
  KORCLIENT_MSG_STATS_MSG_ALLOCS = 2,         /* messages allocated since start-up */
  KORCLIENT_MSG_STATS_MSG_FREES = 3,          /* messages freed */
  KORCLIENT_MSG_STATS_MSG_DUPS = 4,           /* messages duplicated */
  KORCLIENT_MSG_STATS_MSG_REALLOCS = 5,       /* container data re-allocations */
  KORCLIENT_MSG_STATS_FREE_MSGS = 6,          /* message records waiting for reuse */
  KORCLIENT_MSG_STATS_ALLOC_MSGS = 7,         /* messages in use */
  KORCLIENT_MSG_STATS_FREE_CONTAINERS = 8,    /* container records waiting for reuse */
  KORCLIENT_MSG_STATS_ALLOC_CONTAINERS = 9,   /* containers in use */
  KORCLIENT_MSG_STATS_FREE_DATA_BLOCKS = 10,  /* blocks waiting for reuse, index = size class 0-4 */
  KORCLIENT_MSG_STATS_ALLOC_DATA_BLOCKS = 11, /* blocks in use, index = size class 0-5 (5: exact size) */
  KORCLIENT_MSG_STATS_NUM_STATS = 12
} korClient_msg_stats_t;

/* A snapshot of the message pool's counters (korClient_msg_getMsgPoolStats). */
typedef struct korClient_msg_poolStats {
  korClient_uint64_t totMemory;
  korClient_uint64_t msgAllocs;
  korClient_uint64_t msgFrees;
  korClient_uint64_t msgDups;
  korClient_uint64_t msgReallocs;
  korClient_uint64_t numFreeMsg;
  korClient_uint64_t numAllocMsg;
  korClient_uint64_t numContainers; /* containers in use */
  korClient_uint64_t numFreeDataB[5];
  korClient_uint64_t numAllocDataB[6];
} korClient_msg_poolStats_t, *korClient_msg_poolStats_pt;

/* ==== messages and data blocks ==== */

/*
 * A message is known by its handle. Its parts (korClient_bufInfo_index_t) either own their
 * bytes (the copying setters) or point at the caller's memory (the ...Ptr setters): the caller
 * then keeps that memory alive and unchanged until the part is replaced or the message freed.
 * Data blocks are reference counted and known by their address; every reference a call hands
 * out is given back with korClient_datablock_free(). One thread at a time may use a message.
 */

/* A new empty message; *opaqueMsg_p receives its handle (NULL after a failure). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_alloc(korClient_opaqueMsg_pt *opaqueMsg_p);
/* Frees the message and its handle; *opaqueMsg_p becomes NULL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_free(korClient_opaqueMsg_pt *opaqueMsg_p);
/* A duplicate with its own handle; the two share every data block. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_dup(korClient_opaqueMsg_pt opaqueMsg_p,
                                                              korClient_opaqueMsg_pt *newMsg_p);
/* Empties the message and keeps its handle. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_reset(korClient_opaqueMsg_pt opaqueMsg_p);
/* Moves a part's data block (its reference) and the part's pointer and size to the caller and
 * empties the part; KORCLIENT_NOT_FOUND when the part owns no block. bufIndex 0 to 12. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_extractDatablock(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                           korClient_bufInfo_index_t bufIndex,
                                                                           korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                                           korClient_bufInfo_pt bufInfo_p);

/* A data block of at least size usable bytes, with one reference. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_datablock_alloc(korClient_opaqueDatablock_pt *opaqueDatab_p,
                                                                      korClient_uint32_t size);
/* Drops one reference; *opaqueDatab_p becomes NULL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_datablock_free(korClient_opaqueDatablock_pt *opaqueDatab_p);
/* Adds one reference to a block that is in use. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_datablock_dup(korClient_opaqueDatablock_pt opaqueDatab_p);
/* The block's data pointer and usable size. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_datablock_getDataPtr(korClient_opaqueDatablock_pt opaqueDatab_p,
                                                                           korClient_opaquePointer_pt bufPtr_p,
                                                                           korClient_uint32_t *size_p);

/* Sets the pool ceiling in bytes and gives pooled memory above it back to the system. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setMaxPoolMem(korClient_uint64_t maxPoolMem);
/* One pool statistic; statIndex is the size class for the two data-block statistics, else 0. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getStat(korClient_msg_stats_t msgStatType,
                                                                  korClient_uint32_t statIndex,
                                                                  korClient_uint64_t *statValue_p);
/* A snapshot of all pool counters, in a per-thread record that the next call overwrites. */
KORCLIENT_DLL_EXPORT korClient_msg_poolStats_pt korClient_msg_getMsgPoolStats(void);

/* ==== header fields and flags ==== */

/* Part pointers (no copy); KORCLIENT_NOT_FOUND when the part is empty. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 korClient_opaquePointer_pt bufPtr_p,
                                                                                 korClient_uint32_t *size_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getCorrelationTagPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                               korClient_opaquePointer_pt bufPtr_p,
                                                                               korClient_uint32_t *size_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getUserDataPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_opaquePointer_pt bufPtr_p,
                                                                         korClient_uint32_t *size_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getXmlPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                    korClient_opaquePointer_pt bufPtr_p,
                                                                    korClient_uint32_t *size_p);
/* The whole wire encoding of a received or encoded message. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getKWPPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                    korClient_uint8_t **bufPtr_p,
                                                                    korClient_uint32_t *size_p);

/* ==== encode, decode and send ==== */

/* Encodes the message into one KWP byte string, kept in the message and re-made only after the
 * message changes. With both outputs (or neither), bufinfo_p receives the bytes and
 * *opaqueDatab_p a new reference to the block that holds them (give it back with
 * korClient_datablock_free); the bytes stay valid until then. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_encodeToKWP(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_bufInfo_pt bufinfo_p,
                                                                      korClient_opaqueDatablock_pt *opaqueDatab_p);
/* Decodes exactly one KWP data message into a new message (*opaqueMsg_p), which the caller
 * frees; anything else in the bytes fails the call. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_decodeFromKwp(korClient_bufInfo_pt bufinfo_p,
                                                                        korClient_opaqueMsg_pt *opaqueMsg_p);
/* Sends one message on a session; the message stays the caller's in every case. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_session_sendMsg(korClient_opaqueSession_pt opaqueSession_p,
                                                                      korClient_opaqueMsg_pt opaqueMsg_p);

/* Point a part at the caller's memory (kept alive by the caller); size 0 empties the part. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setUserDataPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setXmlPtr(korClient_opaqueMsg_pt opaqueMsg_p, void *buf_p,
                                                                    korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setCorrelationTagPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                               void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setBinaryAttachmentPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 void *buf_p, korClient_uint32_t size);
/* Copy the caller's bytes into the part; size 0 empties it. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setUserData(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      const void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setXml(korClient_opaqueMsg_pt opaqueMsg_p, const void *buf_p,
                                                                 korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setCorrelationTag(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            const void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setBinaryAttachment(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                              const void *buf_p,
                                                                              korClient_uint32_t size);
/* The binary attachment as one string field; NULL empties the attachment. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                    const char *buf_p);
/* The text of a binary attachment that holds one string field (NULL for a field without
 * text); KORCLIENT_NOT_FOUND when the attachment holds no such field. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentString(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                    const char **bufPtr_p);
/* The binary attachment as a copy of a container's encoding, or pointing at its memory. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setBinaryAttachmentContainer(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt opaqueCont_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setBinaryAttachmentContainerPtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt opaqueCont_p);
/* The binary attachment as a map or stream field (field_p->value.map / .stream: a container
 * handle the caller closes); fieldSize = sizeof(korClient_field_t). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentField(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                   korClient_field_t *field_p,
                                                                                   size_t fieldSize);

/* Destinations: names of at most KORCLIENT_DESTINATION_MAX_NAME_LEN characters. The two
 * ...Ptr setters point at the caller's text; korClient_msg_setDestination copies it. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setTopicPtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      const char *topic_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setQueueNamePtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          const char *queueName_p);
/* destSize = sizeof(korClient_destination_t). A name that begins "#P2P/QTMP/" is stored as a
 * temporary queue whatever the type, and dest_p->destType is set to KORCLIENT_QUEUE_TEMP_DESTINATION. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_destination_t *dest_p,
                                                                         size_t destSize);
/* The destination; the name points into the message. KORCLIENT_NOT_FOUND without one. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getDestination(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_destination_t *dest_p,
                                                                         size_t destSize);

/* For a topic that begins with the session's reply-topic prefix, the text after it;
 * KORCLIENT_NOT_FOUND (and *suffix_p NULL) for any other destination. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getDestinationTopicSuffix(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueSession_pt opaqueSession_p, const char **suffix_p);

/* Consumer ids of a received message. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getConsumerIdCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_uint32_t *consumerIdCount_p);
/* KORCLIENT_CONSUMER_ID_INVALID for an index beyond the list. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getConsumerId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_uint32_t consumerIdIndex,
                                                                        korClient_consumerId_t *consumerId_p);
/* The same on a message's array of parts (as the older receive callback gets it). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_bufInfo_getConsumerIdCount(korClient_bufInfo_pt bufInfo_p,
                                                                                 korClient_uint32_t *count_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_bufInfo_getConsumerId(korClient_bufInfo_pt bufInfo_p,
                                                                            korClient_uint32_t consumerIdIndex,
                                                                            korClient_consumerId_t *consumerId_p);

/* Class of service 0 to 2. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setClassOfService(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_uint32_t cos);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getClassOfService(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_uint32_t *cos_p);
/* Delivery modes. */
#define KORCLIENT_DELIVERY_MODE_DIRECT 0x00u
#define KORCLIENT_DELIVERY_MODE_PERSISTENT 0x10u
#define KORCLIENT_DELIVERY_MODE_NONPERSISTENT 0x20u
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setDeliveryMode(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_uint32_t mode);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getDeliveryMode(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_uint32_t *mode_p);
/* Time to live in milliseconds, 0 (none) to KORCLIENT_MSG_MAX_TIME_TO_LIVE_MS. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setTimeToLive(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_int64_t timestamp);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getTimeToLive(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_int64_t *timestamp_p);
/* Priority 0 to 255, or -1 (not set). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_int32_t priority);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getPriority(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      korClient_int32_t *priority_p);

/* Receive information; KORCLIENT_NOT_FOUND (0 written) when the message does not carry it. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getRcvTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_int64_t *timestamp_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getMsgId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                   korClient_msgId_t *msgId_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getTopicSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 korClient_int64_t *seqNum_p);
/* Fails with KORCLIENT_SUBCODE_DELIVERY_COUNT_NOT_SUPPORTED when the endpoint does not count. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getDeliveryCount(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                           korClient_int32_t *count_p);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isRedelivered(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_cacheStatus_t korClient_msg_isCacheMsg(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getCacheRequestId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_uint64_t *cacheRequestId_p);

/* Flags. The boolean getters return 0 for a stale handle. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setAsReplyMsg(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_bool_t isReply);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isReplyMsg(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setElidingEligible(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_bool_t eEligible);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isElidingEligible(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setAckImmediately(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_bool_t val);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isAckImmediately(korClient_opaqueMsg_pt opaqueMsg_p);
/* These three take exactly 0 or 1. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setDiscardIndication(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                               korClient_bool_t val);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isDiscardIndication(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setDeliverToOne(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                          korClient_bool_t val);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isDeliverToOne(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setDMQEligible(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                         korClient_bool_t val);
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_msg_isDMQEligible(korClient_opaqueMsg_pt opaqueMsg_p);

/* Replication group message ids; size arguments are KORCLIENT_REPLICATION_GROUP_MESSAGE_ID_SIZE. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getReplicationGroupMessageId(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_replicationGroupMessageId_pt rgmid_p, size_t size);
/* True when the id's origin (its first 8 bytes) is not all zero. */
KORCLIENT_DLL_EXPORT korClient_bool_t
korClient_replicationGroupMessageId_isValid(korClient_replicationGroupMessageId_pt rgmid_p);
/* *compare: -1, 0 or 1; fails (MESSAGE_ID_NOT_COMPARABLE) for ids of different origins. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_replicationGroupMessageId_compare(
  korClient_replicationGroupMessageId_pt rgmid1_p, korClient_replicationGroupMessageId_pt rgmid2_p, int *compare);
/* Writes the 41-character text form; size_str must be at least 42. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_replicationGroupMessageId_toString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, char *str, size_t size_str);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_replicationGroupMessageId_fromString(
  korClient_replicationGroupMessageId_pt rgmid_p, size_t size_rgmid, const char *rgmid_str);

/* ==== structured data containers ==== */

/*
 * Maps (fields found by name) and streams (fields read in order) of typed fields, read and
 * written in place. A container is known by its handle; every handle a call returns is closed
 * with korClient_container_closeMapStream(). Reads never copy: strings, byte arrays and the
 * like come back as pointers into the encoding, valid while it is neither changed nor
 * released. One thread at a time may use a container and its sub-containers.
 *
 * A map or stream built over application memory (korClient_container_createMap/Stream) never
 * grows beyond that memory, and its length is written only when it is finalised: call
 * korClient_container_getContainerPtr() (or add it to another container) before closing it,
 * or the memory keeps a length of 0 and cannot be opened again.
 */

/* An empty map or stream at the start of mem_p, filled up to size bytes (at least 5). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_createMap(korClient_opaqueContainer_pt *map_p,
                                                                          char *mem_p, size_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_createStream(korClient_opaqueContainer_pt *stream_p,
                                                                             char *mem_p, size_t size);
/* Opens an encoded map or stream of exactly size bytes for reading; KORCLIENT_NOT_FOUND when the
 * buffer holds none of that kind and size. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openMapFromPtr(korClient_opaqueContainer_pt *map_p,
                                                                               void *buf_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_container_openStreamFromPtr(korClient_opaqueContainer_pt *stream_p, void *buf_p, korClient_uint32_t size);
/* Clears *cont_p and drops one reference; the last one finalises and releases the container
 * and closes its open sub-containers. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_closeMapStream(korClient_opaqueContainer_pt *cont_p);

/* Iteration. getNextField needs name_p in a map (NULL allowed in a stream); both it and
 * getField return a nested map or stream as a new handle in field_p->value.map / .stream. */
KORCLIENT_DLL_EXPORT korClient_bool_t korClient_container_hasNextField(korClient_opaqueContainer_pt cont_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getNextField(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_field_t *field_p,
                                                                             size_t fieldSize, const char **name_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getField(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_field_t *field_p, size_t fieldSize,
                                                                         const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_rewind(korClient_opaqueContainer_pt cont_p);
/* Size of the encoding so far, header included. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSize(korClient_opaqueContainer_pt cont_p,
                                                                        size_t *size_p);
/* Finalises the container and returns its first byte and its size. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getContainerPtr(korClient_opaqueContainer_pt cont_p,
                                                                                korClient_opaquePointer_pt bufPtr_p,
                                                                                korClient_uint32_t *size_p);
/* Size of the message's open binary-attachment container; KORCLIENT_NOT_FOUND when none is open. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentContainerSize(korClient_opaqueMsg_pt msg_p,
                                                                                           size_t *size_p);

/* Nested writing: a new map or stream field, open for writing until closed; it owns all the
 * room left in its parent until then. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openSubMap(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_opaqueContainer_pt *newMap_p,
                                                                           const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_openSubStream(korClient_opaqueContainer_pt cont_p,
                                                                              korClient_opaqueContainer_pt *newStream_p,
                                                                              const char *name);
/* Removes every field of that name from a map (OK also when there is none). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_deleteField(korClient_opaqueContainer_pt map_p,
                                                                            const char *name);

/* Typed adds: name required (non-empty) in a map, NULL in a stream. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addNull(korClient_opaqueContainer_pt cont_p,
                                                                        const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addBoolean(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_bool_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint8(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_uint8_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt8(korClient_opaqueContainer_pt cont_p,
                                                                        korClient_int8_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint16(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint16_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt16(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int16_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint32(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint32_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt32(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int32_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUint64(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint64_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addInt64(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int64_t value, const char *name);
/* An ASCII character (bit 7 clear), stored as a character field. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addChar(korClient_opaqueContainer_pt cont_p, char value,
                                                                        const char *name);
/* A character field carries the low 16 bits of value. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addWchar(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_wchar_t value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addFloat(korClient_opaqueContainer_pt cont_p,
                                                                         float value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addDouble(korClient_opaqueContainer_pt cont_p,
                                                                          double value, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addString(korClient_opaqueContainer_pt cont_p,
                                                                          const char *value, const char *name);
/* A NULL array of length 0 is an empty array. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addByteArray(korClient_opaqueContainer_pt cont_p,
                                                                             const korClient_uint8_t *byteArray_p,
                                                                             korClient_uint32_t length,
                                                                             const char *name);
/* The bytes of one encoded KWP message (not checked). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addKwp(korClient_opaqueContainer_pt cont_p,
                                                                       const korClient_uint8_t *kwp_p,
                                                                       korClient_uint32_t length, const char *name);
/* destSize must be sizeof(korClient_destination_t); names of at most 249 characters. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addDestination(korClient_opaqueContainer_pt cont_p,
                                                                               const korClient_destination_t *dest_p,
                                                                               size_t destSize, const char *name);
/* A complete encoded field, stored byte for byte; its own length must equal length. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addUnknownField(korClient_opaqueContainer_pt cont_p,
                                                                                const korClient_uint8_t *field_p,
                                                                                size_t length, const char *name);
/* A copy of another container's finalised encoding as a nested map or stream field. subCont_p
 * stays open (its owner closes it) and must not belong to cont_p's own tree. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_addContainer(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_opaqueContainer_pt subCont_p,
                                                                             const char *name);

/* Typed gets: a map's field by name (KORCLIENT_NOT_FOUND when absent) or a stream's next field
 * (name NULL; KORCLIENT_EOS at the end; the field is consumed even when its conversion fails).
 * A field that cannot be converted fails with KORCLIENT_SUBCODE_INVALID_DATA_CONVERSION and
 * leaves the result unchanged. Integers convert when the value fits the result; strings are
 * read as C integers (0x hexadecimal, leading 0 octal), whole and without overflow. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getNull(korClient_opaqueContainer_pt cont_p,
                                                                        const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getBoolean(korClient_opaqueContainer_pt cont_p,
                                                                           korClient_bool_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint8(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_uint8_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt8(korClient_opaqueContainer_pt cont_p,
                                                                        korClient_int8_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint16(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint16_t *value_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt16(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int16_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint32(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint32_t *value_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt32(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int32_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getUint64(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint64_t *value_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getInt64(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_int64_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getChar(korClient_opaqueContainer_pt cont_p,
                                                                        char *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getWchar(korClient_opaqueContainer_pt cont_p,
                                                                         korClient_wchar_t *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getFloat(korClient_opaqueContainer_pt cont_p,
                                                                         float *value_p, const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getDouble(korClient_opaqueContainer_pt cont_p,
                                                                          double *value_p, const char *name);
/* A pointer to the text inside the encoding (NULL for a null field). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getStringPtr(korClient_opaqueContainer_pt cont_p,
                                                                             const char **value_p, const char *name);
/* Copies the text into buf_p, always NUL-terminated. A text that does not fit is cut to
 * bufLength - 1 characters and the call fails with KORCLIENT_SUBCODE_INSUFFICIENT_SPACE. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getString(korClient_opaqueContainer_pt cont_p,
                                                                          char *buf_p, size_t bufLength,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getByteArrayPtr(korClient_opaqueContainer_pt cont_p,
                                                                                korClient_uint8_t **array_p,
                                                                                korClient_uint32_t *arrayLength_p,
                                                                                const char *name);
/* *arrayLength_p: the buffer's size on entry, the bytes copied on return. A longer value fills
 * the buffer and fails. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getByteArray(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_uint8_t *array_p,
                                                                             korClient_uint32_t *arrayLength_p,
                                                                             const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getKwpPtr(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_uint8_t **kwp_p,
                                                                          korClient_uint32_t *kwpLength_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getKwp(korClient_opaqueContainer_pt cont_p,
                                                                       korClient_uint8_t *kwp_p,
                                                                       korClient_uint32_t *kwpLength_p,
                                                                       const char *name);
/* destSize must be sizeof(korClient_destination_t); the name points into the encoding. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getDestination(korClient_opaqueContainer_pt cont_p,
                                                                               korClient_destination_t *value_p,
                                                                               size_t destSize, const char *name);
/* A new handle (closed by the caller) reading the nested map or stream in place. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSubMap(korClient_opaqueContainer_pt cont_p,
                                                                          korClient_opaqueContainer_pt *value_p,
                                                                          const char *name);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_container_getSubStream(korClient_opaqueContainer_pt cont_p,
                                                                             korClient_opaqueContainer_pt *value_p,
                                                                             const char *name);

/* ==== binary meta block, header map and user properties ==== */

/*
 * Optional header fields live in the message's header map, which travels in its binary meta
 * block. A getter of an absent field returns KORCLIENT_NOT_FOUND without storing an error; a
 * delete of an absent field returns KORCLIENT_OK. Texts handed out point into the header map
 * and stay valid until the header map changes, or the message is sent, reset or freed. A
 * failed set leaves the old value in place.
 */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getApplicationMessageId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                  const char **messageId_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getCorrelationId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                           const char **correlation_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getSenderId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      const char **buf_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getApplicationMsgType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                const char **msgType_p);
/* Milliseconds since the epoch. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_int64_t *timestamp_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_int64_t *seqNum_p);
/* The expiration time in milliseconds since the epoch; KORCLIENT_OK with 0 when there is none. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getExpiration(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_int64_t *timestamp_p);
/* destSize = sizeof(korClient_destination_t); the name points into the header map. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getReplyTo(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     korClient_destination_t *dest_p, size_t destSize);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             const char **type_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 const char **encoding_p);

KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setApplicationMessageId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                  const char *messageId_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setCorrelationId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                           const char *correlation_p);
/* A sender id set here is kept by the send path, which otherwise may generate one. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setSenderId(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                      const char *buf_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setApplicationMsgType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                const char *msgType);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                            korClient_uint64_t seqNum);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_int64_t timestamp);
/* Milliseconds since the epoch, not negative; 0 removes the expiration. Written at send. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setExpiration(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                        korClient_int64_t timestamp);
/* destSize = sizeof(korClient_destination_t); names of at most 249 characters. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setReplyTo(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                     const korClient_destination_t *dest_p,
                                                                     size_t destSize);
/* Reply-to topic: the session's own reply-topic prefix followed by suffix_p, cut to 249
 * characters. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setReplyToSuffix(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                           korClient_opaqueSession_pt opaqueSession_p,
                                                                           const char *suffix_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             const char *type_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 const char *encoding_p);

KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_msg_deleteApplicationMessageId(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteCorrelationId(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteSenderId(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteApplicationMsgType(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteSequenceNumber(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteSenderTimestamp(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteReplyTo(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteHttpContentType(korClient_opaqueMsg_pt opaqueMsg_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_deleteHttpContentEncoding(korClient_opaqueMsg_pt opaqueMsg_p);

/*
 * The binary attachment as a map or stream, and the user property map, as containers. The
 * create calls replace what the part held by an empty container with room for at least size
 * bytes (handles still open on the old one become stale); the get calls hand out the open
 * container, or open one over the part. Every handle returned counts one reference that the
 * caller gives back with korClient_container_closeMapStream().
 */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_createBinaryAttachmentMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                    korClient_opaqueContainer_pt *map_p,
                                                                                    korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_createBinaryAttachmentStream(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt *stream_p, korClient_uint32_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_createUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                korClient_opaqueContainer_pt *map_p,
                                                                                korClient_uint32_t size);
/* Copies the encoding of the caller's map into the message; the caller's map stays the caller's. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_setUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_opaqueContainer_pt map_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getUserPropertyMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             korClient_opaqueContainer_pt *map_p);
/* KORCLIENT_NOT_FOUND when the attachment holds no map (respectively no stream). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_getBinaryAttachmentMap(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                 korClient_opaqueContainer_pt *map_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t
korClient_msg_getBinaryAttachmentStream(korClient_opaqueMsg_pt opaqueMsg_p, korClient_opaqueContainer_pt *stream_p);

/* ==== trace context and baggage ==== */

/*
 * Field access on the two trace contexts (layout in korClientMsgTracingSupport.h). A message
 * without the context answers KORCLIENT_NOT_FOUND to every getter. The getters tolerate short
 * contexts: bytes a context lacks read as zeros. Writing any field first widens a shorter
 * context to 32 bytes; writing the trace state makes it 32 bytes plus the text.
 */
/* Copies min(size, 16) bytes of the trace id. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getTraceIdByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, korClient_uint8_t *traceId_p,
  size_t size);
/* Copies min(size, 8) bytes of the span id. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getSpanIdByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, korClient_uint8_t *spanId_p,
  size_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_isSampled(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, korClient_bool_t *value);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getInjectionStandardByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  korClient_msg_tracing_injection_standard_type_t *injectionStandard_p);
/* The trace state inside the context (not NUL-terminated) and its length. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getTraceStatePtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, const char **traceState_pp,
  size_t *size_p);
/* Writes min(size, 16) bytes and zeros up to 16; size 0 clears the trace id. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setTraceIdByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  const korClient_uint8_t *traceId_p, size_t size);
/* Writes min(size, 8) bytes and zeros up to 8. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setSpanIdByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  const korClient_uint8_t *spanId_p, size_t size);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setSampled(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, korClient_bool_t value);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setInjectionStandardByte(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType,
  korClient_msg_tracing_injection_standard_type_t injectionStandard);
/* At most KORCLIENT_TRACING_MAX_TRACE_STATE_SIZE bytes; NULL clears the trace state. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setTraceStatePtr(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, const char *traceState_p,
  size_t size);
/* The same with a NUL-terminated text (NULL clears). */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setTraceState(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType, const char *traceState_p);
/* Removes the whole context. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_deleteContext(
  korClient_opaqueMsg_pt opaqueMsg_p, korClient_msg_tracing_context_type_t contextType);

/* The baggage text inside the header map; *size_p (when not NULL) its length with the NUL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getBaggagePtr(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                                const char **baggage_pp,
                                                                                size_t *size_p);
/* Copies the baggage into baggage_p, NUL-terminated and cut to size - 1 characters; size must
 * not be 0. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_getBaggage(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             char *baggage_p, size_t size);
/* NULL stores an empty text. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_setBaggage(korClient_opaqueMsg_pt opaqueMsg_p,
                                                                             const char *baggage_p);
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_tracing_deleteBaggage(korClient_opaqueMsg_pt opaqueMsg_p);

/* ==== message dump ==== */

/* korClient_msg_dumpExt flags: the full dump (payloads as characters, hex and fields); without
 * it payloads are shown as their lengths. */
#define KORCLIENT_MSGDUMP_BRIEF 0x00u
#define KORCLIENT_MSGDUMP_FULL 0x01u

/*
 * Every field the message carries as readable text, one per line, into buffer_p (always
 * NUL-terminated; a text that does not fit is cut, which is no failure) or, with a NULL
 * buffer and size 0, to standard output. Bytes that are not printable are shown escaped.
 * The message is read through its getters; its read positions are kept.
 */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_dumpExt(korClient_opaqueMsg_pt opaqueMsg_p, char *buffer_p,
                                                                  size_t bufferSize, korClient_uint32_t flags);
/* korClient_msg_dumpExt with KORCLIENT_MSGDUMP_FULL. */
KORCLIENT_DLL_EXPORT korClient_returnCode_t korClient_msg_dump(korClient_opaqueMsg_pt opaqueMsg_p, char *buffer_p,
                                                               size_t bufferSize);

#ifdef __cplusplus
}
#endif

#endif /* KORCLIENT_MSG_H */
