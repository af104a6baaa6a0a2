/* Built as strict C99 (-std=c99 -pedantic -Werror): the public headers must compile as C. */
#include "korCache.h"
#include "korClient.h"
#include "korClientMsg.h"

#include "header_layout.h"

/* C99 has no _Alignof; the offset of a member behind one char gives the alignment. */
#define KOR_ALIGN_STRUCT(type)                                                                                         \
  struct korAlign_##type {                                                                                             \
    char c;                                                                                                            \
    type t;                                                                                                            \
  };
KOR_PUBLIC_TYPES(KOR_ALIGN_STRUCT)

#define KOR_ROW(type) {#type, sizeof(type), offsetof(struct korAlign_##type, t)},
static const korTest_typeLayout_t layout_a[] = {KOR_PUBLIC_TYPES(KOR_ROW)};

const korTest_typeLayout_t *korTest_c99Layout(size_t *count_p)
{
  *count_p = sizeof(layout_a) / sizeof(layout_a[0]);
  return layout_a;
}

const char *korTest_c99SubCodeName(int subCode)
{
  return korClient_subCodeToString((korClient_subCode_t)subCode);
}
