/*
 * A model-based test of writing structured data in a message part: random adds, nested opens
 * and closes, deletions, finds and duplicates of the message run on the library and on a plain
 * in-test model at once. The part starts small, so growth re-allocates it again and again while
 * sub-containers are open. After each run the part must hold exactly the model's encoding,
 * produced by the test's own encoder from the encoding rules, and every duplicate must still hold
 * the encoding it had when it was made.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "_korClientContainer.h"
#include "msg_test_util.h"

namespace {

typedef std::vector<uint8_t> Bytes;

/* ---- the model ---- */

struct Node;
struct Field {
  std::string name; // empty in a stream
  enum Kind { INT, STR, SUB } kind;
  int32_t i = 0;
  std::string s;
  std::shared_ptr<Node> sub;
};
struct Node {
  bool isMap = true;
  std::vector<Field> fields;
};

/* The encoding rules, written out independently of the library. */
void putLenTlv(Bytes &out, uint8_t code, const uint8_t *value, size_t n)
{
  size_t total = n + 2;
  unsigned w = 1;
  if (n > 253) total = n + 3, w = 2;
  if (n > 65532) total = n + 4, w = 3;
  if (n > 16777211) total = n + 5, w = 4;
  out.push_back((uint8_t)((code << 2) | (w - 1)));
  for (unsigned i = w; i > 0; i--) out.push_back((uint8_t)(total >> (8 * (i - 1))));
  for (size_t i = 0; i < n; i++) out.push_back(value[i]);
}
void putString(Bytes &out, const std::string &s)
{
  std::string z = s;
  z.push_back('\0');
  putLenTlv(out, 7, (const uint8_t *)z.data(), z.size());
}
Bytes encode(const Node &n)
{
  Bytes body;
  for (const Field &f : n.fields) {
    if (n.isMap) putString(body, f.name);
    if (f.kind == Field::INT) {
      const uint32_t v = (uint32_t)f.i;
      for (uint8_t b :
           {(uint8_t)0x08, (uint8_t)0x06, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}) {
        body.push_back(b);
      }
    } else if (f.kind == Field::STR) {
      putString(body, f.s);
    } else {
      for (uint8_t b : encode(*f.sub)) body.push_back(b);
    }
  }
  const uint32_t len = (uint32_t)body.size() + 5;
  Bytes out = {n.isMap ? (uint8_t)0x2B : (uint8_t)0x2F, (uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8),
               (uint8_t)len};
  for (uint8_t b : body) out.push_back(b);
  return out;
}

/* One open container of the library beside the model node it mirrors. */
struct Open {
  korClient_opaqueContainer_pt h;
  std::shared_ptr<Node> node;
};

class ContainerModel : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(KORCLIENT_OK, lib_.rc()); }
  LibraryScope lib_;
};

Bytes partBytes(_korClient_msg_pt m)
{
  const korClient_bufInfo_t &b = m->bufInfo_a[KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART];
  return Bytes((uint8_t *)b.buf_p, (uint8_t *)b.buf_p + b.bufSize);
}

void runOnce(uint32_t seed)
{
  std::mt19937 rnd(seed);
  auto pick = [&](size_t n) { return (size_t)(rnd() % n); };
  const char *names[] = {"a", "b", "cc", "ddd", "key-with-a-longer-name"};

  OwnedMsg msg;
  _korClient_container_pt top = nullptr;
  ASSERT_EQ(KORCLIENT_OK, _korClient_msg_createContainer(msg.rec(), KORCLIENT_BUFINFO_BINARY_ATTACHMENT_PART, &top, 16,
                                                         KORCLIENT_CONTAINER_MAP));
  msg.rec()->binaryAttachContainer_p = top;
  auto root = std::make_shared<Node>();
  std::vector<Open> open = {{top->opaqueContainer_p, root}}; // outermost first
  std::vector<std::pair<korClient_opaqueMsg_pt, Bytes>> dups;

  for (int step = 0; step < 250; step++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const size_t at = pick(open.size());
    Open &o = open[at];
    const std::string name = o.node->isMap ? names[pick(5)] : "";
    const char *name_p = o.node->isMap ? name.c_str() : nullptr;
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: { // an integer
        Field f{name, Field::INT};
        f.i = (int32_t)rnd();
        ASSERT_EQ(KORCLIENT_OK, korClient_container_addInt32(o.h, f.i, name_p));
        o.node->fields.push_back(f);
        break;
      }
      case 3:
      case 4: { // a string, sometimes past the one-byte length
        Field f{name, Field::STR};
        f.s = std::string(pick(4) == 0 ? 250 + pick(10) : pick(20), (char)('a' + pick(26)));
        ASSERT_EQ(KORCLIENT_OK, korClient_container_addString(o.h, f.s.c_str(), name_p));
        o.node->fields.push_back(f);
        break;
      }
      case 5: { // a nested map or stream, open for writing
        if (open.size() >= 4) break;
        Field f{name, Field::SUB};
        f.sub = std::make_shared<Node>();
        f.sub->isMap = pick(2) == 0;
        korClient_opaqueContainer_pt sub = nullptr;
        ASSERT_EQ(KORCLIENT_OK, f.sub->isMap ? korClient_container_openSubMap(o.h, &sub, name_p)
                                             : korClient_container_openSubStream(o.h, &sub, name_p));
        o.node->fields.push_back(f);
        open.insert(open.begin() + (long)at + 1, Open{sub, f.sub});
        open.resize(at + 2); // the new child is the only open one below its parent here
        // (the library keeps older children of this parent open; they are simply no longer used)
        break;
      }
      case 6: { // close the innermost container (never the top)
        if (open.size() < 2) break;
        korClient_opaqueContainer_pt h = open.back().h;
        ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&h));
        open.pop_back();
        break;
      }
      case 7: { // delete every field of a name
        if (!o.node->isMap) break;
        ASSERT_EQ(KORCLIENT_OK, korClient_container_deleteField(o.h, name.c_str()));
        // A deleted nested container that was open is closed with everything below it.
        for (size_t k = at + 1; k < open.size(); k++) {
          bool gone = false;
          for (const Field &f : o.node->fields) {
            if (f.name == name && f.kind == Field::SUB && f.sub == open[k].node) gone = true;
          }
          if (gone) {
            EXPECT_EQ(nullptr, _korClient_container_resolve(open[k].h));
            open.resize(k);
            break;
          }
        }
        auto &fs = o.node->fields;
        for (size_t k = 0; k < fs.size();) {
          if (fs[k].name == name) {
            fs.erase(fs.begin() + (long)k);
          } else {
            k++;
          }
        }
        break;
      }
      case 8: { // find a name: the first field of that name, as the model has it
        if (!o.node->isMap) break;
        const Field *want = nullptr;
        for (const Field &f : o.node->fields) {
          if (f.name == name) {
            want = &f;
            break;
          }
        }
        korClient_field_t got;
        const korClient_returnCode_t rc = korClient_container_getField(o.h, &got, sizeof got, name.c_str());
        if (want == nullptr) {
          EXPECT_EQ(KORCLIENT_NOT_FOUND, rc);
        } else {
          ASSERT_EQ(KORCLIENT_OK, rc);
          if (want->kind == Field::INT) {
            EXPECT_EQ(KORCLIENT_INT32, got.type);
            EXPECT_EQ(want->i, got.value.int32);
          } else if (want->kind == Field::STR) {
            ASSERT_EQ(KORCLIENT_STRING, got.type);
            EXPECT_EQ(want->s, got.value.string);
          } else {
            EXPECT_EQ(want->sub->isMap ? KORCLIENT_MAP : KORCLIENT_STREAM, got.type);
            korClient_container_closeMapStream(&got.value.map);
          }
        }
        break;
      }
      case 9: { // a duplicate of the message shares its part; later changes must copy it
        if (pick(3) != 0 || dups.size() >= 3) break;
        korClient_opaqueMsg_pt d = nullptr;
        ASSERT_EQ(KORCLIENT_OK, korClient_msg_dup(msg.h(), &d));
        _korClient_msg_pt dr = _korClient_msg_resolve(d);
        ASSERT_NE(nullptr, dr);
        dups.push_back({d, partBytes(dr)});
        break;
      }
    }
  }
  while (open.size() > 1) {
    korClient_opaqueContainer_pt h = open.back().h;
    ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&h));
    open.pop_back();
  }
  ASSERT_EQ(KORCLIENT_OK, korClient_container_closeMapStream(&open[0].h));
  EXPECT_EQ(encode(*root), partBytes(msg.rec())) << "seed " << seed;
  for (auto &d : dups) {
    EXPECT_EQ(d.second, partBytes(_korClient_msg_resolve(d.first))) << "seed " << seed;
    korClient_msg_free(&d.first);
  }
}

TEST_F(ContainerModel, RandomWritesMatchTheModel)
{
  for (uint32_t seed = 1; seed <= 60; seed++) {
    runOnce(seed);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

} // namespace
