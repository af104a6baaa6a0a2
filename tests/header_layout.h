/* The public types whose size and alignment a C caller and the C++ library must agree on.
 * Included by a C99 and a C++ translation unit; each fills a table from this list. */
#ifndef KOR_TEST_HEADER_LAYOUT_H
#define KOR_TEST_HEADER_LAYOUT_H

#include <stddef.h>

/* Runs X once per type and puts nothing between the calls, so X must bring its own comma or
   semicolon: the C99 unit passes one macro that declares a helper struct and then one that writes
   a table row. X may use its argument with # and ##, so an entry must be a single identifier; a
   pointer or a struct type needs a typedef name. Each type must be complete where the list is
   expanded, not where this header is included. Listing a type twice would define its korAlign_
   struct twice and stop the C99 build. An entry added at the end needs a backslash on the line
   before it. */
#define KOR_PUBLIC_TYPES(X)                                                                                            \
  X(korClient_returnCode_t)                                                                                            \
  X(korClient_subCode_t)                                                                                               \
  X(korClient_errorInfo_t)                                                                                             \
  X(korClient_log_level_t)                                                                                             \
  X(korClient_log_category_t)                                                                                          \
  X(korClient_log_callbackInfo_t)                                                                                      \
  X(korClient_version_info_t)                                                                                          \
  X(korClient_globalCallbacks_t)                                                                                       \
  X(korClient_uuid_t)                                                                                                  \
  X(korClient_opaqueSession_pt)                                                                                        \
  X(korClient_bool_t)                                                                                                  \
  X(korClient_wchar_t)                                                                                                 \
  X(korClient_fdEvent_t)                                                                                               \
  X(korClient_context_timerId_t)                                                                                       \
  X(korClient_bufInfo_t)                                                                                               \
  X(korClient_bufInfo_index_t)                                                                                         \
  X(korClient_session_rxCallbackInfo_t)                                                                                \
  X(korClient_destination_t)                                                                                           \
  X(korClient_fieldType_t)                                                                                             \
  X(korClient_field_t)                                                                                                 \
  X(korClient_replicationGroupMessageId_t)                                                                             \
  X(korClient_rxMsgCallback_returnCode_t)                                                                              \
  X(korClient_session_event_t)                                                                                         \
  X(korClient_session_eventCallbackInfo_t)                                                                             \
  X(korClient_session_createFuncInfo_t)                                                                                \
  X(korClient_session_rxMsgDispatchFuncInfo_t)                                                                         \
  X(korClient_stats_t)                                                                                                 \
  X(korClient_stats_rx_t)                                                                                              \
  X(korClient_stats_tx_t)                                                                                              \
  X(korClient_flow_event_t)                                                                                            \
  X(korClient_flow_eventCallbackInfo_t)                                                                                \
  X(korClient_flow_createFuncInfo_t)                                                                                   \
  X(korClient_flow_rxMsgDispatchFuncInfo_t)                                                                            \
  X(korClient_msgOutcome_t)                                                                                            \
  X(korClient_cacheRequestFlags_t)

/* One row of the table, made only of plain C members because rows built by the C compiler are read
   through a C-linkage function from C++. The C99 rows sit in a static const array, so a caller may
   keep the pointer and must not free it. No row marks the end; the count is handed over
   separately. */
typedef struct korTest_typeLayout {
  /* The typedef name as spelled in the list, made with # and therefore a string literal that lives
     as long as the program. Another translation unit may hold its own copy of the literal, so
     names have to be compared by content, not by pointer. */
  const char *name;
  /* In bytes, from sizeof, so padding at the end of a struct counts. An enum of another width
     shows up here, but two members of equal size and alignment that swap places do not. */
  size_t size;
  /* In bytes. In the C99 table a type aligned to 8 gives 8, since the char at offset 0 is followed
     by 7 bytes of padding, and a type aligned to 1 gives 1. */
  size_t align;
} korTest_typeLayout_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by the C99 translation unit: the table as a C compiler sees the headers, and the
 * count of its entries. */
const korTest_typeLayout_t *korTest_c99Layout(size_t *count_p);

/* Calls made from C, so that the C names link against the library: returns the sub-code
 * name of the given value as seen through a C call. */
const char *korTest_c99SubCodeName(int subCode);

#ifdef __cplusplus
}
#endif

#endif
