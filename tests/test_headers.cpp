// The public headers as C and C++ callers see them.
//
// This file is compiled with -pedantic as C++; header_c99.c with -std=c99 -pedantic. Both
// include all three public headers, and the C and C++ views of every public type must have
// the same size and alignment, since a C caller and the C++ library share them.

#include <gtest/gtest.h>

#include <cstddef>

#include "korCache.h"
#include "korClient.h"
#include "korClientMsg.h"

#include "header_layout.h"

// What the users of these records rely on. A handle is a 32-bit value that must fit the opaque pointer type on both widths.
static_assert(sizeof(korClient_opaqueSession_pt) >= sizeof(uint32_t));
// The enumerations travel as int in C and C++ alike.
static_assert(sizeof(korClient_subCode_t) == sizeof(int));
static_assert(sizeof(korClient_returnCode_t) == sizeof(int));
// The replication group message id is exactly its 16 wire bytes.
static_assert(sizeof(korClient_replicationGroupMessageId_t) == 16);
// The field value is one 8-byte number or a pointer-sized record.
static_assert(sizeof(korClient_field_t{}.value) >= 8);
// The last-error text holds 255 characters and its NUL.
static_assert(sizeof(korClient_errorInfo_t{}.errorStr) == 256);
// The older creation layout is the current one without its last member.
static_assert(offsetof(korClient_session_createFuncInfo_t, rxMsgInfo) ==
              sizeof(korClient_session_createFuncInfo_t) - sizeof(korClient_session_createRxMsgCallbackFuncInfo_t));
static_assert(offsetof(korClient_flow_createFuncInfo_t, rxMsgInfo) ==
              sizeof(korClient_flow_createFuncInfo_t) - sizeof(korClient_flow_createRxMsgCallbackFuncInfo_t));

namespace {

// Alignment as a member of a record, the way the C side measures it (on 32-bit x86 a
// 64-bit member is 4-aligned inside a record although alignof says 8).
template <typename T>
struct korAlign {
  char c;
  T t;
};

#define KOR_ROW(type) {#type, sizeof(type), offsetof(korAlign<type>, t)},
const korTest_typeLayout_t cxxLayout_a[] = {KOR_PUBLIC_TYPES(KOR_ROW)};
#undef KOR_ROW

TEST(PublicHeaders, CAndCxxAgreeOnEveryPublicType)
{
  size_t count = 0;
  const korTest_typeLayout_t *c = korTest_c99Layout(&count);
  ASSERT_EQ(count, sizeof(cxxLayout_a) / sizeof(cxxLayout_a[0]));
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cxxLayout_a[i].name);
    EXPECT_STREQ(c[i].name, cxxLayout_a[i].name);
    EXPECT_EQ(c[i].size, cxxLayout_a[i].size);
    EXPECT_EQ(c[i].align, cxxLayout_a[i].align);
  }
}

TEST(PublicHeaders, CCallersReachTheLibraryByItsCNames)
{
  EXPECT_STREQ(korTest_c99SubCodeName(KORCLIENT_SUBCODE_TIMEOUT), "KORCLIENT_SUBCODE_TIMEOUT");
  EXPECT_STREQ(korTest_c99SubCodeName(-3), "Unknown (-3)");
}

} // namespace
