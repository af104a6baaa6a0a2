// Structured data beside msgpack-c: build a map of 16 mixed fields (integers of every width, a
// double, two strings, a byte array, a boolean and a nested map of two fields), then read every
// field back by name. The msgpack side packs into a reused buffer and unpacks into a reused
// zone, then looks each key up in the unpacked map, which is its fastest use. The run ends with
// the ratios of this library's times to msgpack-c's (medians when repeated).
//
// Instructions per build and per read, for the same comparison:
//   valgrind --tool=callgrind --toggle-collect='*readMap(*' bench_container \
//     --benchmark_filter='BM_Korclient_Read$' --benchmark_min_time=0.05
// (likewise buildMap, readMsgpack and buildMsgpack), then the collected total divided by the
// calls that callgrind_annotate --tree=caller counts.

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "korclient/korClient.h"
#include "korclient/korClientMsg.h"

namespace {

// Packed by both libraries. Each reader adds its first byte and its length to the sum, 1 + 32.
const uint8_t kBlob[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Ties the library's set-up and clean-up to the lifetime of one object.
struct Library {
  Library() { korClient_initialize(KORCLIENT_LOG_ERROR, nullptr); }
  ~Library() { korClient_cleanup(); }
};

void ensureLibrary()
{
  // A function-local static is constructed on the first call only, so both Korclient benchmarks
  // can call this and the library is initialized once. Its destructor runs at program exit, after
  // the last benchmark.
  static Library lib;
}

/* ---- this library ---- */

korClient_uint32_t buildMap(char *mem, size_t size)
{
  // The fields, their values and their order must stay the same as in buildMsgpack, or the two
  // sides no longer do equal work.
  korClient_opaqueContainer_pt m = nullptr, sub = nullptr;
  korClient_container_createMap(&m, mem, size);
  korClient_container_addUint32(m, 42, "id");
  korClient_container_addUint64(m, 1234567890123ull, "seq");
  korClient_container_addInt32(m, -17, "count");
  korClient_container_addInt64(m, -9876543210ll, "delta");
  korClient_container_addUint16(m, 0x8001, "flags");
  korClient_container_addInt8(m, -3, "level");
  korClient_container_addUint8(m, 200, "small");
  korClient_container_addInt16(m, -1200, "temp");
  korClient_container_addDouble(m, 19.95, "price");
  korClient_container_addString(m, "sensor-042", "name");
  korClient_container_addString(m, "celsius", "unit");
  korClient_container_addByteArray(m, kBlob, sizeof kBlob, "blob");
  korClient_container_addBoolean(m, 1, "on");
  // The nested map is filled through its own handle, which is closed before the parent takes its
  // next field.
  korClient_container_openSubMap(m, &sub, "nested");
  korClient_container_addInt32(sub, 7, "a");
  korClient_container_addString(sub, "inner", "b");
  korClient_container_closeMapStream(&sub);
  korClient_container_addInt64(m, 31536000000ll, "offset");
  korClient_container_addUint32(m, 0xCAFE, "code");
  void *p = nullptr;
  korClient_uint32_t len = 0;
  // The length is asked for while the map is still open. The pointer goes unused, because the
  // caller already holds the memory and later reads the map from there.
  korClient_container_getContainerPtr(m, &p, &len);
  korClient_container_closeMapStream(&m);
  return len;
}

// Expects a buffer that buildMap filled, since the string and blob pointers are dereferenced for
// the sum. Returns -1 when the map does not open; buildMap's values give a large positive sum, so
// a negative result can only mean failure.
int64_t readMap(char *buf, korClient_uint32_t len)
{
  korClient_opaqueContainer_pt m = nullptr, sub = nullptr;
  if (korClient_container_openMapFromPtr(&m, buf, len) != KORCLIENT_OK) return -1;
  korClient_uint32_t id = 0, code = 0, blobLen = 0;
  korClient_uint64_t seq = 0;
  korClient_int32_t count = 0, a = 0;
  korClient_int64_t delta = 0, offset = 0;
  korClient_uint16_t flags = 0;
  korClient_int8_t level = 0;
  korClient_uint8_t small = 0;
  korClient_int16_t temp = 0;
  korClient_bool_t on = 0;
  double price = 0;
  const char *name = nullptr, *unit = nullptr, *b = nullptr;
  korClient_uint8_t *blob = nullptr;
  korClient_container_getUint32(m, &id, "id");
  korClient_container_getUint64(m, &seq, "seq");
  korClient_container_getInt32(m, &count, "count");
  korClient_container_getInt64(m, &delta, "delta");
  korClient_container_getUint16(m, &flags, "flags");
  korClient_container_getInt8(m, &level, "level");
  korClient_container_getUint8(m, &small, "small");
  korClient_container_getInt16(m, &temp, "temp");
  korClient_container_getDouble(m, &price, "price");
  korClient_container_getStringPtr(m, &name, "name");
  korClient_container_getStringPtr(m, &unit, "unit");
  korClient_container_getByteArrayPtr(m, &blob, &blobLen, "blob");
  korClient_container_getBoolean(m, &on, "on");
  korClient_container_getSubMap(m, &sub, "nested");
  korClient_container_getInt32(sub, &a, "a");
  korClient_container_getStringPtr(sub, &b, "b");
  korClient_container_closeMapStream(&sub);
  korClient_container_getInt64(m, &offset, "offset");
  korClient_container_getUint32(m, &code, "code");
  korClient_container_closeMapStream(&m);
  // Every value read goes into the result, so no lookup is without use. The first operand is cast
  // to 64 bits and the addition runs left to right, so seq and offset fit. The price 19.95 counts
  // as 19 and "sensor-042" as its first character, 115.
  return (int64_t)id + (int64_t)seq + count + delta + flags + level + small + temp + (int64_t)price + name[0] +
         unit[0] + blob[0] + blobLen + on + a + b[0] + offset + code;
}

void BM_Korclient_Build(benchmark::State &state)
{
  ensureLibrary();
  char mem[512];
  for (auto _ : state) {
    // The same stack buffer is written anew in each iteration. Keeping the length and clobbering
    // memory stop the compiler from dropping the writes as unused.
    benchmark::DoNotOptimize(buildMap(mem, sizeof mem));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Korclient_Build);

void BM_Korclient_Read(benchmark::State &state)
{
  ensureLibrary();
  char mem[512];
  // The map is built once, outside the timed loop, and one read is checked beforehand because the
  // loop ignores the result.
  korClient_uint32_t len = buildMap(mem, sizeof mem);
  if (readMap(mem, len) < 0) state.SkipWithError("the map does not open");
  for (auto _ : state) benchmark::DoNotOptimize(readMap(mem, len));
}
BENCHMARK(BM_Korclient_Read);

/* ---- msgpack-c ---- */

void packKey(msgpack_packer *pk, const char *k)
{
  // The header carries the length and the body follows without the terminating zero: "seq" is
  // packed as length 3 and three bytes.
  size_t n = strlen(k);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, k, n);
}

// A string value is encoded just like a key.
void packStr(msgpack_packer *pk, const char *s)
{
  packKey(pk, s);
}

void buildMsgpack(msgpack_sbuffer *sb)
{
  // Clearing resets the size but keeps the allocation, so later builds reuse the memory.
  msgpack_sbuffer_clear(sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
  // The header fixes the number of pairs, so it must change with the fields below. "nested" counts
  // as one of the 16; its "a" and "b" belong to the inner header of 2.
  msgpack_pack_map(&pk, 16);
  packKey(&pk, "id"), msgpack_pack_uint32(&pk, 42);
  packKey(&pk, "seq"), msgpack_pack_uint64(&pk, 1234567890123ull);
  packKey(&pk, "count"), msgpack_pack_int32(&pk, -17);
  packKey(&pk, "delta"), msgpack_pack_int64(&pk, -9876543210ll);
  packKey(&pk, "flags"), msgpack_pack_uint16(&pk, 0x8001);
  packKey(&pk, "level"), msgpack_pack_int8(&pk, -3);
  packKey(&pk, "small"), msgpack_pack_uint8(&pk, 200);
  packKey(&pk, "temp"), msgpack_pack_int16(&pk, -1200);
  packKey(&pk, "price"), msgpack_pack_double(&pk, 19.95);
  packKey(&pk, "name"), packStr(&pk, "sensor-042");
  packKey(&pk, "unit"), packStr(&pk, "celsius");
  packKey(&pk, "blob"), msgpack_pack_bin(&pk, sizeof kBlob), msgpack_pack_bin_body(&pk, kBlob, sizeof kBlob);
  packKey(&pk, "on"), msgpack_pack_true(&pk);
  packKey(&pk, "nested"), msgpack_pack_map(&pk, 2);
  packKey(&pk, "a"), msgpack_pack_int32(&pk, 7);
  packKey(&pk, "b"), packStr(&pk, "inner");
  packKey(&pk, "offset"), msgpack_pack_int64(&pk, 31536000000ll);
  packKey(&pk, "code"), msgpack_pack_uint32(&pk, 0xCAFE);
}

// Scans the pairs from the front, so "id" is found at the first and "code" only at the sixteenth.
// Returns a pointer into the unpacked map, valid until its zone is cleared, or null when the
// object is no map or lacks the key.
const msgpack_object *lookup(const msgpack_object &map, const char *key)
{
  if (map.type != MSGPACK_OBJECT_MAP) return nullptr;
  const size_t n = strlen(key);
  for (uint32_t i = 0; i < map.via.map.size; i++) {
    const msgpack_object &k = map.via.map.ptr[i].key;
    // Unpacked strings have no terminating zero, so the sizes are compared first and memcmp stays
    // within both.
    if (k.type == MSGPACK_OBJECT_STR && k.via.str.size == n && memcmp(k.via.str.ptr, key, n) == 0) {
      return &map.via.map.ptr[i].val;
    }
  }
  return nullptr;
}

int64_t intOf(const msgpack_object &map, const char *key)
{
  const msgpack_object *o = lookup(map, key);
  if (o == nullptr) return 0;
  // msgpack-c sorts unpacked integers by sign, not by the width they were packed with: 42 arrives
  // in u64, -17 in i64. A boolean counts as 0 or 1, and a missing key or another type as 0.
  if (o->type == MSGPACK_OBJECT_POSITIVE_INTEGER) return (int64_t)o->via.u64;
  if (o->type == MSGPACK_OBJECT_NEGATIVE_INTEGER) return o->via.i64;
  if (o->type == MSGPACK_OBJECT_BOOLEAN) return o->via.boolean;
  return 0;
}

int64_t readMsgpack(const char *data, size_t len, msgpack_zone *zone)
{
  // Releases the objects of the previous read, so pointers from an earlier call are invalid from
  // here on.
  msgpack_zone_clear(zone);
  msgpack_object root;
  size_t off = 0;
  if (msgpack_unpack(data, len, &off, zone, &root) != MSGPACK_UNPACK_SUCCESS) return -1;
  int64_t sum = intOf(root, "id") + intOf(root, "seq") + intOf(root, "count") + intOf(root, "delta") +
                intOf(root, "flags") + intOf(root, "level") + intOf(root, "small") + intOf(root, "temp");
  const msgpack_object *price = lookup(root, "price");
  const msgpack_object *name = lookup(root, "name");
  const msgpack_object *unit = lookup(root, "unit");
  const msgpack_object *blob = lookup(root, "blob");
  sum += intOf(root, "on");
  const msgpack_object *nested = lookup(root, "nested");
  // These pointers are checked before the first dereference, which is the lookup inside nested.
  if (price == nullptr || name == nullptr || unit == nullptr || blob == nullptr || nested == nullptr) return -1;
  const msgpack_object *b = lookup(*nested, "b");
  sum += intOf(*nested, "a");
  sum += intOf(root, "offset") + intOf(root, "code");
  if (b == nullptr) return -1;
  // Adds the same parts as readMap, so for the same fields both readers return 1256227431049.
  return sum + (int64_t)price->via.f64 + name->via.str.ptr[0] + unit->via.str.ptr[0] + blob->via.bin.ptr[0] +
         blob->via.bin.size + b->via.str.ptr[0];
}

void BM_Msgpack_Build(benchmark::State &state)
{
  // The buffer outlives the loop, and each build packs the same bytes, so only the first iteration
  // has to grow it.
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  for (auto _ : state) {
    buildMsgpack(&sb);
    benchmark::DoNotOptimize(sb.data);
    benchmark::ClobberMemory();
  }
  msgpack_sbuffer_destroy(&sb);
}
BENCHMARK(BM_Msgpack_Build);

void BM_Msgpack_Read(benchmark::State &state)
{
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  buildMsgpack(&sb);
  msgpack_zone zone;
  // The chunk has room for the 18 unpacked pairs, 864 bytes at 48 each on a 64-bit platform, so
  // repeated reads can stay within it.
  msgpack_zone_init(&zone, 2048);
  if (readMsgpack(sb.data, sb.size, &zone) < 0) state.SkipWithError("the map does not unpack");
  for (auto _ : state) benchmark::DoNotOptimize(readMsgpack(sb.data, sb.size, &zone));
  msgpack_zone_destroy(&zone);
  msgpack_sbuffer_destroy(&sb);
}
BENCHMARK(BM_Msgpack_Read);

// The console report, then each ratio of this library's time to msgpack-c's in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  // Prints as usual, then keeps one time per benchmark for Finalize. Aggregates other than the
  // median, such as mean and deviation, are skipped.
  void ReportRuns(const std::vector<Run> &runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      // Keyed by the bare function name, without suffixes for options such as the minimum time, so
      // that the names in Finalize match. A new entry starts with median false.
      Time &t = times_[r.run_name.function_name];
      // A median replaces whatever is stored, while a plain run replaces only another plain run.
      // Repetitions of 10, 11 and 14 leave 14 at first, then their median 11 takes its place and
      // stays.
      if (median || !t.median) t = Time{r.GetAdjustedRealTime(), median};
    }
  }
  // Runs after the last benchmark, when both times of each pair are known.
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    ratio("build", "BM_Korclient_Build", "BM_Msgpack_Build");
    ratio("read by name", "BM_Korclient_Read", "BM_Msgpack_Read");
  }

private:
  struct Time {
    double value = 0;
    bool median = false;
  };
  void ratio(const char *what, const char *ours, const char *anchor)
  {
    auto a = times_.find(ours);
    auto b = times_.find(anchor);
    // Prints nothing when a filter left out either benchmark of the pair, and avoids dividing by
    // zero.
    if (a == times_.end() || b == times_.end() || b->second.value <= 0) return;
    // Below 1 this library is faster: 150 ns against 200 ns prints 0.75.
    printf("%-14s korclient / msgpack-c = %.2f\n", what, a->second.value / b->second.value);
  }
  std::map<std::string, Time> times_;
};

} // namespace

int main(int argc, char **argv)
{
  // Takes the flags it knows out of argv, so whatever is left is unrecognized and ends the run
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // A main of its own is needed to pass in the reporter that prints the ratios.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
