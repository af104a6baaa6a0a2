/*
 * korClientSessionProps.cpp: the "SESSION_" properties: their table on the property engine
 * (defaults, rules, texts, secrets, read-only router values, the keys that may change after
 * creation, read-back), the environment's defaults, the checks between keys, the parsers of the
 * structured values, read-back (korClient_session_getProperty) and modification
 * (korClient_session_modifyProperties).
 *
 * A modification is checked whole before anything changes: a first pass runs every pair against
 * a scratch copy of the record with the setters only checking, and only when it passes are the
 * pairs applied. Strings that the context thread reads (tokens, pre-shared key, cipher list,
 * client name) are built first and swapped in under the session mutex; a secret's old copy is
 * wiped before it is released.
 */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <iterator>

#include "_korClientBase64.h"
#include "_korClientContext.h"
#include "_korClientProps.h"
#include "_korClientPubFlow.h"
#include "_korClientSession.h"

namespace {

using Props = _korClient_session_props_t;
using Row = _korClient_propRow_t;
using Call = _korClient_propCall_t;
using Result = _korClient_propResult_t;

// Short forms of the engine's row flags, which keep a table row readable. S is also tested by the
// code here: setOwnedText wipes a replaced string when its row carries S, and
// _korClient_session_isSecretProperty answers from the same bit.
constexpr unsigned R = _KORCLIENT_PROP_READABLE;
constexpr unsigned M = _KORCLIENT_PROP_MODIFIABLE;
constexpr unsigned S = _KORCLIENT_PROP_SECRET;

/* Longest token, issuer and text of a session property without a length of its own. The token
 * rule differs between creation (65530) and modification (65531): both keep to the smaller. */
constexpr size_t kMaxTokenLen = 65530;
// Counts characters without the terminator, since setOwnedText compares it with strlen and then
// allocates one byte more.
constexpr size_t kMaxFreeText = 65535;
constexpr size_t kMaxPathLen = 4095;
// Floor applied by setBufferSize. A smaller size is raised to it and not refused, so "1000" is
// stored as 32768.
constexpr int kMinBufferSize = 32768;

/* What one read of a property array works with, besides the record. */
struct PropsCtx {
  // One context lives on the stack of a creation, a read-back or a modification pass and reaches
  // the setters and getters through user_p. It carries what they must tell each other or the
  // caller, so nothing in it outlives that one pass.
  _korClient_session_pt session_p;
  // Borrowed from the property array, not copied: setHost stores the value pointer as it got it.
  // It may be used only as long as the caller's array is alive, which holds for the creation call.
  const char *host_p; /* SESSION_HOST as given, or NULL */
  bool checkOnly;     /* a modification's first pass: check, change nothing */
  // These two flags make the old and the new TLS keys exclude each other, whichever comes first in
  // the array. The record cannot answer this, because its default minimum of TLSv1.2 makes
  // tlsMinVersion nonzero even when no key was given.
  bool oldTlsKey;     /* SESSION_SSL_PROTOCOL or SESSION_SSL_EXCLUDED_PROTOCOLS given */
  bool newTlsKey;     /* a TLS version key given */
  // Set only for a non-empty value from the application, not for the default. checkSessionProps
  // compares minimum and maximum only when both flags are set.
  bool minTlsGiven;
  bool maxTlsGiven;
  // Raised by the setter in the applying pass and read by korClient_session_modifyProperties
  // afterwards. Several changes in one array therefore lead to a single update message.
  bool clientNameChanged; /* modification: announce to the router */
  bool appDescriptionChanged;
};

// The cast is unchecked, so each call into the property engine has to pass a PropsCtx as its user
// pointer. The creation, read-back and modification functions below do this, and so does the
// setting of defaults.
PropsCtx &ctxOf(const Call *call_p)
{
  return *(PropsCtx *)call_p->user_p;
}

_korClient_session_pt sessionOf(const Call *call_p)
{
  return ctxOf(call_p).session_p;
}

// Lets the error texts be built before a session is known: a null session gives an empty name.
const char *nameOf(_korClient_session_pt session_p)
{
  return session_p != nullptr ? session_p->debugName_a : "";
}

// In the first pass of a modification this is the scratch copy, not the session's record. A setter
// that reaches the record through session_p->shared_p instead changes the live session, so it must
// return on checkOnly before doing that.
Props &propsOf(const Call *call_p)
{
  return *(Props *)call_p->record_p;
}

/* The invalid-value failure, reported here (for callers that are not the engine). */
korClient_returnCode_t failInvalid(_korClient_session_pt session_p, const char *name_p, const char *value_p)
{
  // The fail macro's value is returned directly, so a caller can report and leave in one
  // statement. The value is printed as given, which is why checkClientPsk masks a key itself
  // instead of passing it here.
  return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                              "Session '%s' configuration property '%s' has invalid value '%s'", nameOf(session_p),
                              name_p, value_p);
}

/* ---- texts appended into a caller's buffer, snprintf-style ---- */

/* Appends text_p (len characters) at *len_p; the buffer holds what fits, terminated. */
void appendRaw(char *buf_p, size_t size, size_t *len_p, const char *text_p, size_t n)
{
  // Copies only while there is room for one character and the terminator, but the length below
  // grows by the full n either way. With size 8, 5 characters present and 4 to add, room is 2: two
  // are copied to positions 5 and 6, the terminator goes to 7 and the length becomes 9. The caller
  // can thus tell that the text was cut and how much space it needs.
  if (buf_p != nullptr && size > 0 && *len_p + 1 < size) {
    size_t room = size - 1 - *len_p;
    size_t copy = n < room ? n : room;
    memcpy(buf_p + *len_p, text_p, copy);
    buf_p[*len_p + copy] = '\0';
  }
  *len_p += n;
}

void append(char *buf_p, size_t size, size_t *len_p, const char *text_p)
{
  appendRaw(buf_p, size, len_p, text_p, strlen(text_p));
}

// Returns the full length of the text even when the buffer held less, as snprintf does. A length
// that does not fit an int gives -1 instead of a wrapped number.
int finish(char *buf_p, size_t size, size_t len)
{
  if (buf_p != nullptr && size > 0 && len < size) {
    buf_p[len] = '\0';
  }
  return len > (size_t)INT32_MAX ? -1 : (int)len;
}

// A null text reads as the empty text, so getters can hand over a field that was never set. The
// buffer is terminated first because appendRaw writes nothing when the buffer has room for the
// terminator alone.
int renderText(char *buf_p, size_t size, const char *text_p)
{
  size_t len = 0;
  if (buf_p != nullptr && size > 0) buf_p[0] = '\0';
  append(buf_p, size, &len, text_p != nullptr ? text_p : "");
  return finish(buf_p, size, len);
}

/* ---- owned strings ---- */

/* Frees a string, wiping it first when it is a secret. */
void releaseText(char *text_p, bool secret)
{
  // explicit_bzero is used because a plain memset just before free may be optimised away. strlen
  // finds the extent, so the text must still be terminated when it gets here.
  if (text_p != nullptr && secret) {
    explicit_bzero(text_p, strlen(text_p));
  }
  free(text_p);
}

/* Puts newText_p in *field_pp; the swap happens under the session mutex when it exists (the
 * context thread may read the field), the old copy is released after it. */
void swapText(_korClient_session_pt session_p, char **field_pp, char *newText_p, bool secret)
{
  char *old_p;
  // The guard covers only this block, so the mutex is released before the old string is wiped and
  // freed. Setters that end here do not take the session mutex themselves.
  if (_korClient_session_hasMutex(session_p)) {
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    old_p = *field_pp;
    *field_pp = newText_p;
  } else {
    old_p = *field_pp;
    *field_pp = newText_p;
  }
  releaseText(old_p, secret);
}

/* A text of minLen to maxLen characters into a copy the record owns. */
Result setOwnedText(const Call *call_p, char **field_pp, size_t minLen, size_t maxLen)
{
  // The new copy is complete before the field is touched, so a refused length or a failed
  // allocation leaves the old string in place. Both limits count characters without the
  // terminator, and the upper one is tested first.
  size_t len = strlen(call_p->value_p);
  if (len > maxLen) return _KORCLIENT_PROP_TOO_LONG;
  if (len < minLen) return _KORCLIENT_PROP_INVALID;
  // The scratch copy shares its pointers with the live record. Going on to swapText in the check
  // pass would free a string the session still uses, so every test has to stand above this line
  // and every change below it.
  if (ctxOf(call_p).checkOnly) return _KORCLIENT_PROP_OK;
  char *copy_p = (char *)malloc(len + 1);
  if (copy_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
      "Could not allocate memory for session '%s' configuration property '%s'", nameOf(sessionOf(call_p)),
      call_p->name_p);
    // FAILED goes with an error text that has been stored already, whereas INVALID and TOO_LONG
    // have texts of their own in the engine's text tables.
    return _KORCLIENT_PROP_FAILED;
  }
  memcpy(copy_p, call_p->value_p, len + 1);
  // Whether the replaced string is wiped depends on the row's S flag. A row that holds a secret
  // without that flag would have its old value freed with its content still in memory.
  swapText(sessionOf(call_p), field_pp, copy_p, (call_p->row_p->flags & S) != 0);
  return _KORCLIENT_PROP_OK;
}

// Valid only for rows whose field is a char pointer. For a row whose field is a character array,
// such as SESSION_USERNAME, the first characters would be taken for a pointer.
char **ownedField(const Call *call_p)
{
  return (char **)_korClient_props_fieldOf(call_p);
}

/* A secret text of at least one character (key password). */
Result setSecretText(const Call *call_p)
{
  // Both limits come from the row, so one setter serves rows with different rules: 1 to 65535
  // characters for the private key password, 0 to 65535 for the extra HTTP header content.
  return setOwnedText(call_p, ownedField(call_p), (size_t)call_p->row_p->lo, (size_t)call_p->row_p->hi);
}

// Reads the pointer stored in the field, which is null until a value has been set. renderText
// turns that into the empty text.
int getOwnedText(const Call *call_p, char *buf_p, size_t size)
{
  return renderText(buf_p, size, *(char *const *)_korClient_props_fieldOf(call_p));
}

/* ---- the keys with code of their own ---- */

Result refuseSet(const Call *)
{
  // Setter of the rows that can only be read: the values the router or the session sets and the
  // library names. It changes nothing and refuses whatever it is given.
  return _KORCLIENT_PROP_INVALID;
}

/* SESSION_HOST: kept for the host lists (built after the array); after creation, only while
 * the session is IDLE. */
Result setHost(const Call *call_p)
{
  PropsCtx &ctx = ctxOf(call_p);
  // At creation only the pointer is noted. Keys later in the array, such as SESSION_PORT or
  // SESSION_MULTIPOINT, are not read yet at this point, so the lists cannot be built here.
  if (!call_p->modifying) {
    ctx.host_p = call_p->value_p;
    return _KORCLIENT_PROP_OK;
  }
  _korClient_session_pt session_p = ctx.session_p;
  // Tested in both passes, because the state is read from the session and may have changed since
  // the check.
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_IDLE) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE, KORCLIENT_LOG_WARNING,
      "Cannot modify KORCLIENT_SESSION_PROP_HOST while session '%s' not idle, session state = '%s'",
      session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
    return _KORCLIENT_PROP_FAILED;
  }
  // The check pass parses the whole value and counts its lists. The cursor becomes null after the
  // last list, which ends the loop, and one bad entry refuses the modification while the old hosts
  // are still in place.
  if (ctx.checkOnly) {
    // The host text is masked before it is logged, since an entry may carry a proxy's user name
    // and password.
    _korClient_maskedHostEntry masked(call_p->value_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_handleHostProperty '%s' in session '%s'", masked.text,
                       session_p->debugName_a);
    const char *cursor_p = call_p->value_p;
    int numLists = 0;
    while (cursor_p != nullptr) {
      int numHosts = 0;
      bool isListen = false;
      if (_korClient_parseNextHostPropertyEntry(&cursor_p, session_p, &numHosts, &isListen, false) != KORCLIENT_OK) {
        return _KORCLIENT_PROP_FAILED;
      }
      numLists++;
    }
    // One list passes whether or not SESSION_MULTIPOINT is on; two or more need it. The flag comes
    // from the record of this pass and cannot change in the same call, as its row is not
    // modifiable.
    if (numLists > 1 && !propsOf(call_p).multipoint) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
        "Cannot specify multiple lists in property '%s' when '%s' has been disabled for session '%s'", "SESSION_HOST",
        "SESSION_MULTIPOINT", session_p->debugName_a);
      return _KORCLIENT_PROP_FAILED;
    }
    return _KORCLIENT_PROP_OK;
  }
  // The children and host entries of the old value are released before the new value is handled,
  // so the two never mix. Nothing here puts the old list back, which is why a bad value has to be
  // caught in the check pass.
  _korClient_destroyChildrenOfParent(session_p, false);
  _korClient_session_freeHostEntries(session_p);
  return _korClient_handleHostProperty(session_p, call_p->value_p) == KORCLIENT_OK ? _KORCLIENT_PROP_OK
                                                                                   : _KORCLIENT_PROP_FAILED;
}

/* The text of one host entry, its proxy's user information masked. */
void appendHost(char *buf_p, size_t size, size_t *len_p, const char *host_p)
{
  // An entry without a user information part has no '@' and is appended as it stands. Any other
  // goes through the masking buffer, so read-back does not reveal a proxy password.
  if (host_p == nullptr) return;
  if (strchr(host_p, '@') != nullptr) {
    char masked_a[2048];
    append(buf_p, size, len_p, _korClient_maskHostEntry(host_p, masked_a, sizeof(masked_a)));
  } else {
    append(buf_p, size, len_p, host_p);
  }
}

void appendHostList(char *buf_p, size_t size, size_t *len_p, _korClient_session_pt session_p)
{
  // Bounded by the array size as well as by numHosts, so the loop stays inside connectAddr_a
  // whatever the count says.
  for (int i = 0; i < session_p->connectProps.numHosts && i < _KORCLIENT_MAX_HOSTS; i++) {
    if (i > 0) append(buf_p, size, len_p, ",");
    appendHost(buf_p, size, len_p, session_p->connectProps.connectAddr_a[i].host_p);
  }
}

int getHost(const Call *call_p, char *buf_p, size_t size)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  size_t len = 0;
  if (buf_p != nullptr && size > 0) buf_p[0] = '\0';
  // A session with hosts of its own, or with no children, shows its own list. Otherwise the hosts
  // belong to the children, one list for each child, and the text is put together from them.
  if (session_p->connectProps.numHosts > 0 || session_p->nextChild_p == nullptr) {
    appendHostList(buf_p, size, &len, session_p);
    return finish(buf_p, size, len);
  }
  // Held for the walk and for the rendering, because the collected pointers are to sessions that
  // another thread could otherwise unlink and free in the meantime.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  /* the children in list order: the list holds the newest first */
  _korClient_session_pt children_a[_KORCLIENT_MAX_HOSTS * 4];
  size_t n = 0;
  for (_korClient_session_pt c_p = session_p->nextChild_p; c_p != nullptr && n < std::size(children_a);
       c_p = c_p->nextChild_p) {
    // Children marked destroyOnFailure are left out of the text, so they do not show up as lists
    // of the property.
    if (!c_p->destroyOnFailure) children_a[n++] = c_p;
  }
  for (size_t i = 0; i < n; i++) {
    if (i > 0) append(buf_p, size, &len, ";");
    // Walks the array backwards to undo the newest-first order. If children were made for the
    // lists "a,b" and then "c", the array holds c first and the result reads "a,b;c".
    appendHostList(buf_p, size, &len, children_a[n - 1 - i]);
  }
  return finish(buf_p, size, len);
}

/* SESSION_PORT: after creation only while IDLE; the host entries without a port of their own
 * (the session's and its children's) take the new one. */
Result setPort(const Call *call_p)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  // Only a modification is bound to the IDLE state. At creation the port is just another key of
  // the array.
  if (call_p->modifying && session_p->sessionState != _KORCLIENT_SESSION_STATE_IDLE) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE, KORCLIENT_LOG_WARNING,
      "Cannot modify KORCLIENT_SESSION_PROP_PORT while session '%s' not idle, session state = '%s'",
      session_p->debugName_a, _korClient_getSessionStateString(session_p->sessionState));
    return _KORCLIENT_PROP_FAILED;
  }
  // The standard setter applies the row's range of 1 to 65535 and writes the port to the record of
  // this pass. In the check pass that is the scratch copy, so the function can leave right after
  // it without touching an address.
  Result r = _korClient_props_standardSet(call_p);
  if (r != _KORCLIENT_PROP_OK || !call_p->modifying || ctxOf(call_p).checkOnly) return r;
  int port = propsOf(call_p).port;
  _korClient_updateSockAddr(session_p->connectProps.connectAddr_a, port);
  // The session's own addresses are updated before this lock; the lock is for the list of
  // children, which has to stay unchanged while it is walked.
  _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
  for (_korClient_session_pt c_p = session_p->nextChild_p; c_p != nullptr; c_p = c_p->nextChild_p) {
    _korClient_updateSockAddr(c_p->connectProps.connectAddr_a, port);
  }
  return _KORCLIENT_PROP_OK;
}

/* While connected the port in use; when IDLE the property, or the port the first host entry
 * will be reached on. */
int getPort(const Call *call_p, char *buf_p, size_t size)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  const Props &props = propsOf(call_p);
  int port;
  // Outside IDLE the port in use wins over the property. In IDLE a property of 0, the default,
  // means that no port was given, and the answer comes from the first host entry or else from the
  // default ports.
  if (session_p->sessionState != _KORCLIENT_SESSION_STATE_IDLE) {
    port = session_p->connectProps.portInUse;
  } else if (props.port != 0) {
    port = props.port;
  } else {
    const _korClient_session_t *holder_p = session_p;
    // When SESSION_HOST held several lists the parent has no entries of its own, so the address is
    // taken from the child at the head of the list.
    if (holder_p->connectProps.numHosts == 0 && holder_p->nextChild_p != nullptr) holder_p = holder_p->nextChild_p;
    const _korClient_sockAddr_t &first = holder_p->connectProps.connectAddr_a[0];
    if (holder_p->connectProps.numHosts > 0 && first.host_p != nullptr &&
        _korClient_sockaddr_port(&first.addr_storage) != 0) {
      // The address keeps its port in network byte order, so it has to be converted before it is
      // printed.
      port = ntohs(_korClient_sockaddr_port(&first.addr_storage));
    } else {
      // No entry supplies a port, so the compression level decides: level 0 reads as 55555, levels
      // 1 to 9 read as 55003.
      port = props.compressionLevel > 0 ? 55003 : 55555;
    }
  }
  return snprintf(buf_p, size, "%d", port);
}

/* SESSION_CLIENT_NAME: at creation the empty text keeps the generated name; after creation it
 * generates a new one. Either way a change is announced to the router. */
Result setClientName(const Call *call_p)
{
  PropsCtx &ctx = ctxOf(call_p);
  if (call_p->value_p[0] == '\0') {
    // _korClient_handleSessionProps has stored the generated name before the array is read, so
    // leaving the field alone is what keeps it.
    if (!call_p->modifying) return _KORCLIENT_PROP_OK;
    // The generator below works on the session itself and knows nothing of the scratch copy.
    // Without this return the check pass would already rename the live session.
    if (ctx.checkOnly) return _KORCLIENT_PROP_OK;
    ctx.clientNameChanged = true;
    return _korClient_generateAndStoreDefaultClientName(ctx.session_p) == KORCLIENT_OK ? _KORCLIENT_PROP_OK
                                                                                       : _KORCLIENT_PROP_FAILED;
  }
  // The length is tested here because the check pass returns before the standard setter runs.
  // Without this test a name of 161 characters would pass the check and fail only while the pairs
  // are being applied.
  if (strlen(call_p->value_p) > call_p->row_p->hi) return _KORCLIENT_PROP_TOO_LONG;
  if (ctx.checkOnly) return _KORCLIENT_PROP_OK;
  if (call_p->modifying) {
    ctx.clientNameChanged = true;
    // The name is an array in the record that the context thread reads, so it is overwritten under
    // the mutex. The creation path below writes it without the lock.
    _KORCLIENT_MUTEX_GUARD(&ctx.session_p->shared_p->sessionMutex);
    return _korClient_props_standardSet(call_p);
  }
  return _korClient_props_standardSet(call_p);
}

// Follows the same plan as setClientName: length first, then the exit of the check pass, then the
// write under the session mutex. An empty text has no special meaning here and simply clears the
// description.
Result setAppDescription(const Call *call_p)
{
  PropsCtx &ctx = ctxOf(call_p);
  if (strlen(call_p->value_p) > call_p->row_p->hi) return _KORCLIENT_PROP_TOO_LONG;
  if (!call_p->modifying) return _korClient_props_standardSet(call_p);
  if (ctx.checkOnly) return _KORCLIENT_PROP_OK;
  ctx.appDescriptionChanged = true;
  _KORCLIENT_MUTEX_GUARD(&ctx.session_p->shared_p->sessionMutex);
  return _korClient_props_standardSet(call_p);
}

/* SESSION_ASYNC_DNS: only "off" is possible here. */
Result setAsyncDns(const Call *call_p)
{
  // The row allows the full 64-bit range, so any well-formed number gets past this test and a
  // nonzero one receives the specific text below. "abc" is reported as an invalid value, "1" as
  // not supported, and "0" is accepted.
  int64_t v = 0;
  if (!_korClient_props_number(call_p, &v)) return _KORCLIENT_PROP_INVALID;
  if (v != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
      "Attempt to set session '%s' configuration property '%s' to value '%s' - ASYNC DNS is not supported for this "
      "API version",
      nameOf(sessionOf(call_p)), call_p->name_p, call_p->value_p);
    return _KORCLIENT_PROP_FAILED;
  }
  propsOf(call_p).useAsyncDNS = false;
  return _KORCLIENT_PROP_OK;
}

/* SESSION_BUFFER_SIZE, SESSION_RX_DECOMPRESS_BUFFER_SIZE: raised to the smallest size that
 * works. */
Result setBufferSize(const Call *call_p)
{
  // The row's own lower limit is 1, so zero and negative sizes are refused by the standard setter
  // before the raise is considered. The field is then read back as an int, which any row using
  // this setter must have.
  Result r = _korClient_props_standardSet(call_p);
  if (r != _KORCLIENT_PROP_OK) return r;
  int *field_p = (int *)_korClient_props_fieldOf(call_p);
  if (*field_p < kMinBufferSize) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Session '%s', increasing '%s' value of '%s' to minimum allowed of %d",
                       nameOf(sessionOf(call_p)), call_p->name_p, call_p->value_p, kMinBufferSize);
    *field_p = kMinBufferSize;
  }
  return _KORCLIENT_PROP_OK;
}

Result setPubWindowSize(const Call *call_p)
{
  Result r = _korClient_props_standardSet(call_p);
  if (r == _KORCLIENT_PROP_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Session pubWindowSize set to %d from session property. ",
                       propsOf(call_p).pubWindowSize);
  }
  return r;
}

/* SESSION_PUB_MESSAGE_PRIORITY: kept by the publisher. */
Result setPubPriority(const Call *call_p)
{
  int64_t v = 0;
  _korClient_session_pt session_p = sessionOf(call_p);
  // Only a modification gives a well-formed number outside 0 to 255 a message of its own. "300"
  // then fails with the priority text, while "abc" is left to the engine as an invalid value; at
  // creation both are simply invalid.
  if (!_korClient_props_number(call_p, &v)) {
    if (!call_p->modifying) return _KORCLIENT_PROP_INVALID;
    _korClient_number_t num;
    int64_t shownValue = 0;
    // The value is parsed a second time without the row's limits just to show it. It must fit 32
    // bits because the message prints it as an int, and anything larger falls back to the plain
    // invalid result.
    if (!_korClient_parseNumber(call_p->value_p, _KORCLIENT_NUM_SIGNED, &num) ||
        !_korClient_numberToInt64(num, &shownValue) || shownValue < INT32_MIN || shownValue > INT32_MAX) {
      return _KORCLIENT_PROP_INVALID;
    }
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                                "Invalid priority value: %d for session %s", (int)shownValue,
                                                nameOf(session_p));
    return _KORCLIENT_PROP_FAILED;
  }
  // The priority lives in the publisher's state, not in the property record. The scratch copy
  // therefore gives no protection here, and the checkOnly test is what keeps the first pass from
  // changing it.
  if (!ctxOf(call_p).checkOnly && session_p->relPubFsm_p != nullptr) {
    _korClient_pubFlow_setPriority(session_p->relPubFsm_p, (int32_t)v);
  }
  return _KORCLIENT_PROP_OK;
}

int getPubPriority(const Call *call_p, char *buf_p, size_t size)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  // Without a publisher there is nothing to ask, and the priority reads as 4.
  int32_t p = session_p->relPubFsm_p != nullptr ? _korClient_pubFlow_getPriority(session_p->relPubFsm_p) : 4;
  return snprintf(buf_p, size, "%d", (int)p);
}

/* SESSION_PUB_FLOW_NAME: only after creation; at creation the key is not one of the settable
 * ones and is ignored as an unknown key. */
Result setPubFlowName(const Call *call_p)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  if (!call_p->modifying) {
    // The engine may run this setter for the default as well, and the warning is meant only for a
    // key that the application gave.
    if (!call_p->isDefault) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING, "Ignoring unknown configuration property '%s' for session '%s' ",
                         call_p->name_p, nameOf(session_p));
    }
    return _KORCLIENT_PROP_OK;
  }
  if (strlen(call_p->value_p) > call_p->row_p->hi) return _KORCLIENT_PROP_TOO_LONG;
  if (!ctxOf(call_p).checkOnly && session_p->relPubFsm_p != nullptr) {
    // The flow name belongs to the publisher, so it is guarded by the publisher's mutex and not by
    // the session's. getPubFlowName takes the same one.
    _KORCLIENT_MUTEX_GUARD(&session_p->relPubFsm_p->mutex);
    _korClient_pubFlow_setFlowName(session_p->relPubFsm_p, call_p->value_p);
  }
  return _KORCLIENT_PROP_OK;
}

int getPubFlowName(const Call *call_p, char *buf_p, size_t size)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  if (session_p->relPubFsm_p == nullptr) return renderText(buf_p, size, "");
  // Held until the text has been copied to the caller's buffer, so the name cannot be replaced
  // halfway through the copy.
  _KORCLIENT_MUTEX_GUARD(&session_p->relPubFsm_p->mutex);
  return renderText(buf_p, size, _korClient_pubFlow_getFlowName(session_p->relPubFsm_p));
}

/* SESSION_NON_IPC_PEER_SUB_LIST: stored as given (checked after the array); the empty text
 * means no list at all. */
Result setPeerSubList(const Call *call_p)
{
  Props &props = propsOf(call_p);
  // Not given and given as empty are different states. The default clears the pointer and the
  // flag, and read-back then shows the built-in list. An empty text from the application is stored
  // with the flag set and reads back as empty.
  if (call_p->isDefault) {
    releaseText(props.nonIpcPeerSubList_p, false);
    props.nonIpcPeerSubList_p = nullptr;
    props.nonIpcPeerSubListSet = false;
    return _KORCLIENT_PROP_OK;
  }
  Result r = setOwnedText(call_p, &props.nonIpcPeerSubList_p, 0, kMaxFreeText);
  // Set only after the copy has been stored, so the flag never claims a list that the record does
  // not hold.
  if (r == _KORCLIENT_PROP_OK) props.nonIpcPeerSubListSet = true;
  return r;
}

int getPeerSubList(const Call *call_p, char *buf_p, size_t size)
{
  const Props &props = propsOf(call_p);
  return renderText(buf_p, size,
                    props.nonIpcPeerSubListSet ? props.nonIpcPeerSubList_p
                                               : _KORCLIENT_SESSION_DEFAULT_NON_IPC_PEER_SUB_LIST);
}

/* ---- web transport protocols ---- */

constexpr const char *kWebProtocolNames[] = {"NULL", "WS_BINARY", "HTTP_BINARY_STREAMING", "HTTP_BINARY"};

// The name array is indexed by the protocol codes, so its order must follow them. The search
// starts at WS_BINARY, which means that the placeholder "NULL" at index 0 is not accepted as a
// name. The length is passed because the name may be a slice of a list without a terminator of its
// own.
int webProtocolCode(const char *name_p, size_t len)
{
  for (int code = _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY; code <= _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY;
       code++) {
    if (strlen(kWebProtocolNames[code]) == len && strncasecmp(kWebProtocolNames[code], name_p, len) == 0) return code;
  }
  return -1;
}

// Codes outside the array read as "NULL", so the result can go straight into a message or a
// property text.
const char *webProtocolName(int code)
{
  return code >= 0 && code < (int)std::size(kWebProtocolNames) ? kWebProtocolNames[code] : "NULL";
}

// Shared by both web protocol setters: whichever key comes second in the array ends here, so the
// two exclude each other in either order.
Result webConflict(const Call *call_p)
{
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                              "Attempt to configure both properties 'SESSION_WEB_TRANSPORT_PROTOCOL' "
                                              "and 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' on session '%s'.",
                                              nameOf(sessionOf(call_p)));
  return _KORCLIENT_PROP_FAILED;
}

/* SESSION_WEB_TRANSPORT_PROTOCOL: the named protocol first, then each later one. */
Result setWebProtocol(const Call *call_p)
{
  Props &props = propsOf(call_p);
  // The other key's flag is tested and not its content, so the order of the keys in the array does
  // not matter.
  if (props.webTransportProtocolListSet) return webConflict(call_p);
  int code = 0;
  if (call_p->value_p[0] != '\0') {
    code = webProtocolCode(call_p->value_p, strlen(call_p->value_p));
    if (code < 0) return _KORCLIENT_PROP_INVALID;
  }
  props.transportProtocol = (uint8_t)code;
  props.transportProtocolSet = true;
  _korClient_http_transportProtocols_t &web = sessionOf(call_p)->webProtocols;
  // The list is the order of attempts. "HTTP_BINARY_STREAMING" gives HTTP_BINARY_STREAMING and
  // then HTTP_BINARY; the empty text has code 0 and gives all three starting with WS_BINARY. This
  // relies on the codes being consecutive in the order of fallback.
  int first = code == 0 ? _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY : code;
  web.numProtocols = 0;
  web.curIndex = 0;
  for (int c = first; c <= _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY; c++) web.list[web.numProtocols++] = c;
  return _KORCLIENT_PROP_OK;
}

int getWebProtocol(const Call *call_p, char *buf_p, size_t size)
{
  // An empty text sets the flag but leaves code 0, so the code is tested as well and the property
  // reads back as empty, not as "NULL".
  const Props &props = propsOf(call_p);
  return renderText(
    buf_p, size,
    props.transportProtocolSet && props.transportProtocol != 0 ? webProtocolName(props.transportProtocol) : "");
}

/* SESSION_WEB_TRANSPORT_PROTOCOL_LIST: each of the three names at most once, in the order to
 * try them. */
Result setWebProtocolList(const Call *call_p)
{
  Props &props = propsOf(call_p);
  if (props.transportProtocolSet) return webConflict(call_p);
  // Names are collected here first and copied to the session only after the last one has passed. A
  // value such as "WS_BINARY,WS_BINARY" is refused as a duplicate and leaves the earlier list as
  // it was.
  uint8_t list_a[_KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS];
  int n = 0;
  const char *begin_p = call_p->value_p;
  while (begin_p != nullptr) {
    const char *end_p = nullptr;
    const char *next_p = nullptr;
    // The helper sets the start and end of one field and the start of the next, which is null
    // after the last one. A failing return refuses the whole value.
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') != 0) return _KORCLIENT_PROP_INVALID;
    int code = webProtocolCode(begin_p, (size_t)(end_p - begin_p));
    // The count is tested before list_a is written, so a fourth name cannot go past its end.
    if (code < 0 || n >= _KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS) return _KORCLIENT_PROP_INVALID;
    for (int i = 0; i < n; i++) {
      if (list_a[i] == code) return _KORCLIENT_PROP_INVALID;
    }
    list_a[n++] = (uint8_t)code;
    begin_p = next_p;
  }
  // This list is part of the session and not of the property record. It would be changed even by a
  // check pass, so making this row modifiable would need an exit on checkOnly above this line.
  _korClient_http_transportProtocols_t &web = sessionOf(call_p)->webProtocols;
  web.numProtocols = n;
  web.curIndex = 0;
  for (int i = 0; i < n; i++) {
    web.list[i] = list_a[i];
    // The record keeps the table's spelling, not the caller's. "http_binary,WS_BINARY" is tried in
    // that order and reads back as "HTTP_BINARY,WS_BINARY".
    snprintf(props.webTransportProtocolList_a[i], sizeof(props.webTransportProtocolList_a[i]), "%s",
             webProtocolName(list_a[i]));
  }
  props.numWebTransportProtocols = n;
  props.webTransportProtocolListSet = true;
  return _KORCLIENT_PROP_OK;
}

int getWebProtocolList(const Call *call_p, char *buf_p, size_t size)
{
  const Props &props = propsOf(call_p);
  size_t len = 0;
  if (buf_p != nullptr && size > 0) buf_p[0] = '\0';
  if (props.webTransportProtocolListSet) {
    for (int i = 0; i < props.numWebTransportProtocols && i < _KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS; i++) {
      if (i > 0) append(buf_p, size, &len, ",");
      append(buf_p, size, &len, props.webTransportProtocolList_a[i]);
    }
  }
  return finish(buf_p, size, len);
}

/* The web protocol in use, while the session is established on an HTTP host. */
int getWebProtocolInUse(const Call *call_p, char *buf_p, size_t size)
{
  _korClient_session_pt session_p = sessionOf(call_p);
  const char *text_p = "";
  // The host index is tested against both ends before it is used on the address array. Outside the
  // established state, or on a host without HTTP, the answer is empty even if a protocol was used
  // earlier.
  if (session_p->sessionState == _KORCLIENT_SESSION_STATE_ESTABLISHED && session_p->curHost >= 0 &&
      session_p->curHost < _KORCLIENT_MAX_HOSTS && session_p->connectProps.connectAddr_a[session_p->curHost].httpOn) {
    text_p = webProtocolName(propsOf(call_p).transportProtocolInUse);
  }
  return renderText(buf_p, size, text_p);
}

/* ---- TLS ---- */

constexpr struct {
  // The order of these entries is the order in which read-back lists the protocols.
  // checkSessionProps compares two such bits as plain numbers, so a later protocol needs a higher
  // bit.
  const char *name_p;
  uint32_t bit;
} kTlsProtocols[] = {{"SSLv3", _KORCLIENT_SSL_PROTOCOL_SSLV3},
                     {"TLSv1", _KORCLIENT_SSL_PROTOCOL_TLSV1},
                     {"TLSv1.1", _KORCLIENT_SSL_PROTOCOL_TLSV1_1},
                     {"TLSv1.2", _KORCLIENT_SSL_PROTOCOL_TLSV1_2},
                     {"TLSv1.3", _KORCLIENT_SSL_PROTOCOL_TLSV1_3}};

// Bits without an entry in the table are skipped. The bits of TLSv1.2 and TLSv1.3 together read as
// "TLSv1.2,TLSv1.3", and 0 reads as the empty text.
int renderTlsBits(char *buf_p, size_t size, uint32_t bits)
{
  size_t len = 0;
  if (buf_p != nullptr && size > 0) buf_p[0] = '\0';
  bool first = true;
  for (const auto &p : kTlsProtocols) {
    if ((bits & p.bit) == 0) continue;
    if (!first) append(buf_p, size, &len, ",");
    append(buf_p, size, &len, p.name_p);
    first = false;
  }
  return finish(buf_p, size, len);
}

/* The getter of each TLS key: the names of the protocols set in the row's field. */
int getTlsBits(const Call *call_p, char *buf_p, size_t size)
{
  // The field is read as a uint32_t, so a row may use this getter only if its member has that
  // type.
  return renderTlsBits(buf_p, size, *(const uint32_t *)_korClient_props_fieldOf(call_p));
}

// Called by both the old and the new TLS setters, so the conflict is reported in the same words
// whichever kind of key came second.
Result tlsKeysConflict(const Call *call_p)
{
  _korClient_logAndStoreSubCodeAndErrorString(
    KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
    "Attempt to configure both deprecated and new tls version control properties. Old are "
    "'SESSION_SSL_EXCLUDED_PROPERTIES' and 'SESSION_SESSION_SSL_PROTOCOL', new are "
    "'KORCLIENT_SESSION_PROP_MINIMUM_TLS_PROTOCOL_VERSION' and 'KORCLIENT_SESSION_PROP_MAXIMUM_TLS_PROTOCOL_VERSION'. "
    "On session '%s'.",
    nameOf(sessionOf(call_p)));
  return _KORCLIENT_PROP_FAILED;
}

/* SESSION_SSL_PROTOCOL and SESSION_SSL_EXCLUDED_PROTOCOLS; the row's field tells which. */
Result setTlsMask(const Call *call_p)
{
  // An empty text counts as not given: it neither sets a mask nor raises oldTlsKey, so the new
  // keys stay available.
  if (call_p->value_p[0] == '\0') return _KORCLIENT_PROP_OK;
  PropsCtx &ctx = ctxOf(call_p);
  Props &props = propsOf(call_p);
  // Both keys share this setter, and the address of the row's field decides which mask is written.
  // The record of this same call has to be used for the comparison, because the scratch copy has
  // other addresses.
  bool excluded = _korClient_props_fieldOf(call_p) == &props.sslExcludedProtocolMask;
  // A mask other than 0 means that the other key was given before, since a non-empty list that
  // parses has at least one bit. The protocols may be named either by inclusion or by exclusion,
  // not both.
  if ((excluded ? props.sslProtocolMask : props.sslExcludedProtocolMask) != 0) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                                "Attempt to configure both properties 'SESSION_SSL_EXCLUDED_PROTOCOLS' "
                                                "and 'SESSION_SESSION_SSL_PROTOCOL' on session '%s'.",
                                                nameOf(sessionOf(call_p)));
    return _KORCLIENT_PROP_FAILED;
  }
  if (ctx.newTlsKey) return tlsKeysConflict(call_p);
  int bits = _korClient_parse_tls_protlist(call_p->value_p);
  if (bits < 0) return _KORCLIENT_PROP_INVALID;
  (excluded ? props.sslExcludedProtocolMask : props.sslProtocolMask) = (uint32_t)bits;
  ctx.oldTlsKey = true;
  // Removes the default minimum of TLSv1.2, which would otherwise still be in the record beside a
  // mask that asks for older protocols. No minimum from the application can be lost, because a new
  // key given earlier has been refused above.
  props.tlsMinVersion = 0;
  return _KORCLIENT_PROP_OK;
}

/* SESSION_SSL_CONNECTION_DOWNGRADE_TO: the application's request, kept apart from what the
 * login exchange later agrees in the same field. */
Result setSslDowngrade(const Call *call_p)
{
  Result r = _korClient_props_standardSet(call_p);
  if (r == _KORCLIENT_PROP_OK) {
    // Written on each successful set, so giving the empty value after "PLAIN_TEXT" clears the
    // request again.
    propsOf(call_p).sslConnectionDowngradeRequested =
      propsOf(call_p).sslConnectionDowngrade == _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT;
  }
  return r;
}

/* SESSION_MINIMUM_TLS_PROTOCOL_VERSION and ..._MAXIMUM_...; the row's field tells which. */
Result setTlsVersion(const Call *call_p)
{
  Props &props = propsOf(call_p);
  bool isMax = _korClient_props_fieldOf(call_p) == &props.tlsMaxVersion;
  // The defaults are stored without raising the given flags: TLSv1.2 for the minimum and 0 for the
  // maximum, which stands for no maximum. Otherwise the default alone would shut out the old TLS
  // keys.
  if (call_p->isDefault) {
    (isMax ? props.tlsMaxVersion : props.tlsMinVersion) = (uint32_t)_korClient_parse_tls_prot(call_p->value_p);
    return _KORCLIENT_PROP_OK;
  }
  // Leaves the default in place and does not count as using a new key.
  if (call_p->value_p[0] == '\0') return _KORCLIENT_PROP_OK;
  PropsCtx &ctx = ctxOf(call_p);
  if (ctx.oldTlsKey) return tlsKeysConflict(call_p);
  int bit = _korClient_parse_tls_prot(call_p->value_p);
  if (bit < 0) return _KORCLIENT_PROP_INVALID;
  (isMax ? props.tlsMaxVersion : props.tlsMinVersion) = (uint32_t)bit;
  (isMax ? ctx.maxTlsGiven : ctx.minTlsGiven) = true;
  ctx.newTlsKey = true;
  return _KORCLIENT_PROP_OK;
}

/* The cipher suites the library knows: its own name and the standard name of each. */
constexpr struct {
  // libName_p is the name written to the translated list, and either name is accepted from the
  // application. A null stdName_p marks an entry that has no standard name, which cipherIndex
  // allows for.
  const char *libName_p;
  const char *stdName_p;
} kCiphers[] = {
  {"ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
  {"ECDHE-RSA-AES256-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
  {"ECDHE-RSA-AES256-SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
  {"AES256-GCM-SHA384", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
  {"AES256-SHA256", "TLS_RSA_WITH_AES_256_CBC_SHA256"},
  {"AES256-SHA", "TLS_RSA_WITH_AES_256_CBC_SHA"},
  {"ECDHE-RSA-DES-CBC3-SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
  {"DES-CBC3-SHA", "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
  {"ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
  {"ECDHE-RSA-AES128-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
  {"ECDHE-RSA-AES128-SHA", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
  {"AES128-GCM-SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
  {"AES128-SHA256", "TLS_RSA_WITH_AES_128_CBC_SHA256"},
  {"AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
  {"RC4-SHA", "SSL_RSA_WITH_RC4_128_SHA"},
  {"RC4-MD5", "SSL_RSA_WITH_RC4_128_MD5"},
  {"PSK-AES256-CBC-SHA", "TLS_PSK_WITH_AES_256_CBC_SHA"},
  {"PSK-AES256-GCM-SHA384", "TLS_PSK_WITH_AES_256_GCM_SHA384"},
  {"PSK", nullptr},
};

/* Every library name once, comma-separated, and the terminator. */
constexpr size_t cipherListNeeded()
{
  // Counts each name and one more byte. For all entries but the last this is the comma, for the
  // last it is the terminator, so the sum is the exact size of the longest possible list. The
  // inner loop stands in for strlen so that the sum can be formed at compile time.
  size_t n = 0;
  for (const auto &c : kCiphers) {
    size_t len = 0;
    while (c.libName_p[len] != '\0') len++;
    n += len + 1;
  }
  return n;
}
// buildCipherList skips repeated ciphers, so this bound holds however long the application's value
// is. Adding a cipher that no longer fits stops the build here instead of cutting the list at run
// time.
static_assert(cipherListNeeded() <= _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE,
              "the translated cipher list holds every cipher once");

// The lengths are compared before the characters, so a name that is the start of a longer one does
// not match it: "AES256-SHA" is not taken for "AES256-SHA256". Case is ignored.
int cipherIndex(const char *name_p, size_t len)
{
  for (size_t i = 0; i < std::size(kCiphers); i++) {
    const auto &c = kCiphers[i];
    if ((strlen(c.libName_p) == len && strncasecmp(c.libName_p, name_p, len) == 0) ||
        (c.stdName_p != nullptr && strlen(c.stdName_p) == len && strncasecmp(c.stdName_p, name_p, len) == 0)) {
      return (int)i;
    }
  }
  return -1;
}

/* Builds the cipher record for value_p (checkOnly: only checks it); NULL after a report. */
char *buildCipherList(_korClient_session_pt session_p, const char *value_p, bool checkOnly, bool *ok_p)
{
  *ok_p = false;
  // Marks by table index the ciphers already written. Both names of a cipher share one index, so
  // giving it once under each name yields one entry.
  bool seen_a[std::size(kCiphers)] = {};
  size_t valueLen = strlen(value_p);
  // One block holds two texts. The translated list starts at 0, and the value as given starts at
  // the fixed offset _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE, where getCipherSuites finds it. The
  // caller owns the block. A check allocates nothing and returns null even on success, so *ok_p is
  // the result to test.
  char *area_p = checkOnly ? nullptr : (char *)malloc(_KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE + valueLen + 1);
  if (!checkOnly && area_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
      "Could not allocate memory for session '%s' configuration property '%s'", nameOf(session_p),
      "SESSION_SSL_CIPHER_SUITES");
    return nullptr;
  }
  size_t len = 0;
  if (area_p != nullptr) area_p[0] = '\0';
  const char *begin_p = value_p;
  while (begin_p != nullptr) {
    const char *end_p = nullptr;
    const char *next_p = nullptr;
    int idx = -1;
    // A field that cannot be read leaves idx at -1 and ends in the same refusal as an unknown
    // cipher.
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') == 0) {
      idx = cipherIndex(begin_p, (size_t)(end_p - begin_p));
    }
    if (idx < 0) {
      // One unknown name refuses the whole value. In a check area_p is null, which free ignores.
      free(area_p);
      failInvalid(session_p, "SESSION_SSL_CIPHER_SUITES", value_p);
      return nullptr;
    }
    if (!seen_a[idx]) {
      seen_a[idx] = true;
      if (area_p != nullptr) {
        if (len > 0) appendRaw(area_p, _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE, &len, ",", 1);
        append(area_p, _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE, &len, kCiphers[idx].libName_p);
      }
    }
    begin_p = next_p;
  }
  // For "TLS_RSA_WITH_AES_256_GCM_SHA384,AES256-GCM-SHA384" the front of the block holds
  // "AES256-GCM-SHA384" once, and this copy keeps the two names as they were given.
  if (area_p != nullptr) memcpy(area_p + _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE, value_p, valueLen + 1);
  *ok_p = true;
  return area_p;
}

Result setCipherSuites(const Call *call_p)
{
  // The parser used below replaces the list in the session's own record, so the check pass calls
  // the builder alone. An empty text is accepted in both passes and leaves the present list
  // unchanged.
  if (ctxOf(call_p).checkOnly) {
    if (call_p->value_p[0] == '\0') return _KORCLIENT_PROP_OK;
    bool ok = false;
    buildCipherList(sessionOf(call_p), call_p->value_p, true, &ok);
    return ok ? _KORCLIENT_PROP_OK : _KORCLIENT_PROP_FAILED;
  }
  return _korClient_session_parseCipherSuites(sessionOf(call_p), call_p->value_p) == KORCLIENT_OK
           ? _KORCLIENT_PROP_OK
           : _KORCLIENT_PROP_FAILED;
}

int getCipherSuites(const Call *call_p, char *buf_p, size_t size)
{
  // Returns the text the application gave and not the translated list at the start of the block.
  // This works only for blocks laid out by buildCipherList.
  const char *list_p = propsOf(call_p).sslCipherList_p;
  return renderText(buf_p, size, list_p != nullptr ? list_p + _KORCLIENT_SSL_CIPHER_LIST_AREA_SIZE : "");
}

/* A pre-shared key is a non-empty text that decodes as base64; the decoded key is wiped. */
korClient_returnCode_t checkClientPsk(_korClient_session_pt session_p, const char *value_p)
{
  const char *name_p = "SESSION_SSL_CLIENT_PSK";
  // A null value is treated like an empty one, so the function can be called from outside the
  // property engine as well. Both are refused.
  size_t len = value_p != nullptr ? strlen(value_p) : 0;
  if (len == 0) {
    return failInvalid(session_p, name_p, "");
  }
  uint8_t *key_p = (uint8_t *)malloc(len + 1);
  if (key_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' configuration property '%s'",
                                nameOf(session_p), name_p);
  }
  // Goes in as the size of the buffer. Decoded base64 is shorter than its text, so a buffer as
  // long as the text is enough.
  size_t keyLen = len;
  bool ok = _korClient_b64Decode(value_p, len, key_p, &keyLen) == KORCLIENT_OK;
  // Wipes the whole buffer and not only keyLen bytes, and does so before the result is looked at,
  // so a partly decoded key from a failed attempt is cleared too.
  explicit_bzero(key_p, len + 1);
  free(key_p);
  if (!ok) {
    // The text shown is the masked one, since even a key that does not decode may be a mistyped
    // real one.
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s' configuration property '%s' is not valid b64 encoded string '%s'",
                                nameOf(session_p), name_p, _korClient_maskSecret(value_p));
  }
  return KORCLIENT_OK;
}

/* SESSION_SSL_TRUSTED_COMMON_NAME_LIST: a comma list of at most 16 names. */
Result setCommonNames(const Call *call_p)
{
  if (call_p->value_p[0] == '\0') return _KORCLIENT_PROP_OK;
  int n = 0;
  const char *begin_p = call_p->value_p;
  while (begin_p != nullptr) {
    const char *end_p = nullptr;
    const char *next_p = nullptr;
    // The loop only checks and counts; the text itself is stored as given further down. The
    // counter is raised for each field that could be read, so a 16th name passes and a 17th
    // refuses the value.
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') != 0 ||
        ++n > _KORCLIENT_SSL_MAX_TRUSTED_COMMON_NAMES) {
      return _KORCLIENT_PROP_INVALID;
    }
    begin_p = next_p;
  }
  return setOwnedText(call_p, &propsOf(call_p).sslCommonNameList_p, 1, kMaxFreeText);
}

Result setClientPsk(const Call *call_p)
{
  // _korClient_session_parseClientPSK swaps the key in the live record, so the check pass may run
  // only the test that it starts with.
  if (ctxOf(call_p).checkOnly) {
    return checkClientPsk(sessionOf(call_p), call_p->value_p) == KORCLIENT_OK ? _KORCLIENT_PROP_OK
                                                                              : _KORCLIENT_PROP_FAILED;
  }
  return _korClient_session_parseClientPSK(sessionOf(call_p), call_p->value_p) == KORCLIENT_OK ? _KORCLIENT_PROP_OK
                                                                                               : _KORCLIENT_PROP_FAILED;
}

// The record keeps an owned copy of the token. An empty token is refused, so this setter cannot be
// used to clear one.
Result setToken(const Call *call_p)
{
  return setOwnedText(call_p, ownedField(call_p), 1, kMaxTokenLen);
}

/* ---- authentication ---- */

constexpr _korClient_propName_t kAuthSchemes[] = {
  {"AUTHENTICATION_SCHEME_BASIC", _KORCLIENT_AUTHENTICATION_SCHEME_BASIC},
  {"AUTHENTICATION_SCHEME_GSS_KRB", _KORCLIENT_AUTHENTICATION_SCHEME_GSS_KERBEROS},
  {"AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE", _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE},
  {"AUTHENTICATION_SCHEME_TLS_PSK", _KORCLIENT_AUTHENTICATION_SCHEME_TLS_PSK},
  {"AUTHENTICATION_SCHEME_OAUTH2", _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2},
};

Result setAuthScheme(const Call *call_p)
{
  PropsCtx &ctx = ctxOf(call_p);
  _korClient_session_pt session_p = ctx.session_p;
  Props &props = propsOf(call_p);
  // The default is stored directly, without the lookup and without binding anything.
  if (call_p->isDefault) {
    props.authScheme = _KORCLIENT_AUTHENTICATION_SCHEME_BASIC;
    return _KORCLIENT_PROP_OK;
  }
  int n = _korClient_propNameIndex(kAuthSchemes, std::size(kAuthSchemes), call_p->value_p);
  // A session whose host is not TLS cannot change to a scheme that this code ties to a secure
  // connection, client certificate or OAuth2. Both passes test it, and only for a modification; at
  // creation nonSsl is not looked at here.
  if (call_p->modifying && props.nonSsl && n >= 0 &&
      (kAuthSchemes[n].value == _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE ||
       kAuthSchemes[n].value == _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2)) {
    _korClient_logAndStoreSubCodeAndErrorString(
      KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
      "Attempt to set configuration property '%s'with value '%s' for the insecure host in '%s' session", call_p->name_p,
      call_p->value_p, session_p->debugName_a);
    return _KORCLIENT_PROP_FAILED;
  }
  if (n < 0) {
    failInvalid(session_p, "SESSION_AUTHENTICATION_SCHEME", call_p->value_p);
    return _KORCLIENT_PROP_FAILED;
  }
  // Past this line the live record is written by the parser, so the check pass has to stop here.
  if (ctx.checkOnly) return _KORCLIENT_PROP_OK;
  _korClient_authenticationScheme_t old = props.authScheme;
  if (_korClient_session_parseAuthScheme(session_p, call_p->value_p) != KORCLIENT_OK) return _KORCLIENT_PROP_FAILED;
  // _korClient_session_bindAuthScheme receives only the session, so the new scheme has to be in
  // the record before the call. Setting the scheme already in use binds nothing, and a failed
  // binding puts the old value back.
  if (call_p->modifying && props.authScheme != old && _korClient_session_bindAuthScheme(session_p) != KORCLIENT_OK) {
    props.authScheme = old; /* the session keeps a scheme it can use */
    return _KORCLIENT_PROP_FAILED;
  }
  return _KORCLIENT_PROP_OK;
}

// Searches the table by value to find the name. A value without a name is reported and gives -1
// instead of a length.
int getAuthScheme(const Call *call_p, char *buf_p, size_t size)
{
  int64_t v = propsOf(call_p).authScheme;
  for (const auto &n : kAuthSchemes) {
    if (n.value == v) return renderText(buf_p, size, n.name_p);
  }
  _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                              "Unkown value %d for session property '%s' for session '%s'", (int)v,
                                              call_p->name_p, nameOf(sessionOf(call_p)));
  return -1;
}

/* ---- read-only values and library names ---- */

int getUserId(const Call *call_p, char *buf_p, size_t size)
{
  char id_a[1024];
  // The result of the call below is ignored. Ending the text here first makes a failure read as an
  // empty user id.
  id_a[0] = '\0';
  (void)_korClient_getUserIdString(id_a, sizeof(id_a), sessionOf(call_p));
  return renderText(buf_p, size, id_a);
}

int getReplyTo(const Call *call_p, char *buf_p, size_t size)
{
  return renderText(buf_p, size, sessionOf(call_p)->p2pReplyTopic);
}

// Comes from the session's connection data and not from SESSION_VPN_NAME, so the two texts can
// differ. Setting the defaults clears it, and it reads as empty until a name is stored.
int getVpnInUse(const Call *call_p, char *buf_p, size_t size)
{
  return renderText(buf_p, size, sessionOf(call_p)->connectProps.vpnNameInUse_a);
}

int getVirtualRouter(const Call *call_p, char *buf_p, size_t size)
{
  return renderText(buf_p, size, sessionOf(call_p)->connectProps.vridName_a);
}

// The library names are global, so this getter ignores the call and gives the same answer through
// any session.
int getSslLib(const Call *, char *buf_p, size_t size)
{
  return renderText(buf_p, size, _korClient_globalInfo_g.ssl.sslLibName_a);
}

int getCryptoLib(const Call *, char *buf_p, size_t size)
{
  return renderText(buf_p, size, _korClient_globalInfo_g.ssl.cryptoLibName_a);
}

int getGssLib(const Call *, char *buf_p, size_t size)
{
  return renderText(buf_p, size, _korClient_globalInfo_g.gssKrb.gssKrbLibName_a);
}

/* ---- the table ---- */

constexpr _korClient_propName_t kValidateHost[] = {{"NONE", _KORCLIENT_VALIDATE_HOST_NONE},
                                                   {"ANY", _KORCLIENT_VALIDATE_HOST_ANY},
                                                   {"ALL", _KORCLIENT_VALIDATE_HOST_ALL}};
constexpr _korClient_propName_t kAckEventModes[] = {
  {"SESSION_ACK_EVENT_MODE_PER_MSG", _KORCLIENT_SESSION_PROP_ACK_EVENT_MODE_PER_MSG_VAL},
  {"SESSION_ACK_EVENT_MODE_WINDOWED", _KORCLIENT_SESSION_PROP_ACK_EVENT_MODE_WINDOWED_VAL}};
constexpr _korClient_propName_t kUnbindFailActions[] = {
  {"UNBIND_FAIL_ACTION_RETRY", _KORCLIENT_UNBIND_FAIL_ACTION_RETRY},
  {"UNBIND_FAIL_ACTION_DISCONNECT", _KORCLIENT_UNBIND_FAIL_ACTION_DISCONNECT}};
// Each action has two accepted spellings. envSetGdReconnectFailAction searches this same array, so
// the environment variable takes both as well.
constexpr _korClient_propName_t kGdReconnectFailActions[] = {
  {"GD_RECONNECT_FAIL_ACTION_DISCONNECT", _KORCLIENT_GD_RECONNECT_FAIL_ACTION_DISCONNECT},
  {"GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", _KORCLIENT_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY},
  {"KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION_DISCONNECT", _KORCLIENT_GD_RECONNECT_FAIL_ACTION_DISCONNECT},
  {"KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", _KORCLIENT_GD_RECONNECT_FAIL_ACTION_AUTO_RETRY}};
constexpr _korClient_propName_t kHttpVersions[] = {{"1.0", 0}, {"1.1", 1}};
constexpr _korClient_propName_t kSslDowngrade[] = {{"", _KORCLIENT_SSL_DOWNGRADE_NULL},
                                                   {"PLAIN_TEXT", _KORCLIENT_SSL_DOWNGRADE_PLAIN_TEXT}};

// Used by the VPN name in use and the virtual router name, which get this text in place of the
// general read-only one.
constexpr _korClient_propRefusal_t kReadOnlyRouterValue = {
  "Session '%s' configuration property '%s' is a read-only property", 0};

// Shortens the rows by fixing the record type. It is undefined again after the table, so it cannot
// leak into later code.
#define AT(member) _KORCLIENT_PROP_AT(Props, member)

// Each row ties a key to its field, limits, default and flags; setWith and readWith replace the
// standard handlers. A new row with M and a char pointer field needs a setter that returns on
// checkOnly before it allocates or frees, since the scratch copy shares the pointers. The number
// in the assertion below has to follow any added "SESSION_" row.
constexpr Row kSessionRows[] = {
  /* connection and identity */
  _korClient_propCustom("SESSION_HOST", _korClient_propNoField, setHost, getHost, 0, 0, nullptr,
                        R | M | _KORCLIENT_PROP_HOSTS),
  _korClient_propInt("SESSION_PORT", AT(port), 1, 65535, "0", R | M).setWith(setPort).readWith(getPort),
  _korClient_propText("SESSION_USERNAME", AT(username_a), 0, 189, "", R).setsFlag(AT(usernameSet)),
  _korClient_propText("SESSION_PASSWORD", AT(password_a), 0, 128, "", R | S).setsFlag(AT(passwordSet)),
  _korClient_propText("SESSION_VPN_NAME", AT(vpnName_a), 0, 32, "", R),
  _korClient_propText("SESSION_CLIENT_NAME", AT(clientName_a), 0, 160, nullptr, R | M).setWith(setClientName),
  _korClient_propText("SESSION_APPLICATION_DESCRIPTION", AT(appDescription_a), 0, 255, "", R | M)
    .setWith(setAppDescription),
  _korClient_propText("SESSION_BIND_IP", AT(bindip_a), 0, 64, "", R),
  _korClient_propEnum("SESSION_VALIDATE_HOST", AT(validateHost), kValidateHost, "ANY"),
  _korClient_propCustom("SESSION_ASYNC_DNS", _korClient_propNoField, setAsyncDns, nullptr, INT64_MIN, INT64_MAX, "0"),
  _korClient_propBool("SESSION_CLIENT_MODE", AT(clientMode), "0", R),
  _korClient_propBool("SESSION_MULTIPOINT", AT(multipoint), "1", R),
  _korClient_propInt("SESSION_CONNECT_RETRIES", AT(connectRetries), -1, INT32_MAX, "0", R),
  _korClient_propInt("SESSION_CONNECT_RETRIES_PER_HOST", AT(connectRetriesPerHost), -1, INT32_MAX, "0", R),
  _korClient_propInt("SESSION_RECONNECT_RETRIES", AT(reconnectRetries), -1, INT32_MAX, "0", R),
  _korClient_propInt("SESSION_RECONNECT_RETRY_WAIT_MS", AT(reconnectRetryWaitMs), 0, INT32_MAX, "3000", R),
  _korClient_propInt("SESSION_CONNECT_TIMEOUT_MS", AT(connectTimeoutMs), 1, INT32_MAX, "30000", R),
  /* 0, the default, is "no delay" and may be given too */
  _korClient_propInt("SESSION_LOGIN_DELAY_TIME_MS", AT(loginDelayTimeMs), 1, INT32_MAX, "0", _KORCLIENT_PROP_ZERO_OK),
  _korClient_propBool("SESSION_CONNECT_BLOCKING", AT(connectBlocking), "1", R),
  _korClient_propBool("SESSION_BLOCK_WHILE_CONNECTING", AT(blockWhileConnecting), "1", R),
  _korClient_propInt("SESSION_KEEP_ALIVE_INTERVAL_MS", AT(keepAliveIntMs), 50, INT32_MAX, "3000",
                     R | _KORCLIENT_PROP_ZERO_OK),
  _korClient_propInt("SESSION_KEEP_ALIVE_LIMIT", AT(keepAliveLimit), 3, INT32_MAX, "3", R),
  _korClient_propBool("SESSION_TCP_NODELAY", AT(tcpNoDelay), "1", R),
  _korClient_propInt("SESSION_SOCKET_SEND_BUF_SIZE", AT(socketSendBufSize), 1024, INT32_MAX, "90000",
                     R | _KORCLIENT_PROP_ZERO_OK),
  _korClient_propInt("SESSION_SOCKET_RCV_BUF_SIZE", AT(socketRcvBufSize), 1024, INT32_MAX, "150000",
                     R | _KORCLIENT_PROP_ZERO_OK),
  _korClient_propInt("SESSION_BUFFER_SIZE", AT(txBufferSize), 1, INT32_MAX, "90000", R).setWith(setBufferSize),
  _korClient_propInt("SESSION_RX_DECOMPRESS_BUFFER_SIZE", AT(rxDecompressBufferSize), 1, INT32_MAX, "32768", R)
    .setWith(setBufferSize),
  _korClient_propInt("SESSION_INITIAL_RECEIVE_BUFFER_SIZE", AT(initialReceiveBufferSize), 1024, 67108864, "0",
                     R | _KORCLIENT_PROP_ZERO_OK),
  /* 0, the default, is "no limit of its own" and may be given too */
  _korClient_propInt("SESSION_MAX_MESSAGE_SIZE", AT(maxMsgSize), 128, UINT32_MAX, "0", R | _KORCLIENT_PROP_ZERO_OK),
  _korClient_propInt("SESSION_COMPRESSION_LEVEL", AT(compressionLevel), 0, 9, "0", R),
  _korClient_propInt("SESSION_PAYLOAD_COMPRESSION_LEVEL", AT(payloadCompressionLevel), 0, 9, "0", R),
  _korClient_propInt("SESSION_WRITE_TIMEOUT_MS", AT(writeTimeoutMs), 1, INT32_MAX, "100000", R),
  _korClient_propBool("SESSION_SEND_BLOCKING", AT(sendBlocking), "1", R),
  _korClient_propBool("SESSION_ALWAYS_BUFFER_IN_CONTEXT", AT(alwaysBufferInContext), "0", R),
  _korClient_propBool("SESSION_DISCARD_TX_MSGS_ON_DISCONNECT", AT(discardTxOnDisconnect), "0", R),
  _korClient_propInt("SESSION_MODIFYPROP_TIMEOUT_MS", AT(modifyPropInMs), 1, INT32_MAX, "10000", R),
  _korClient_propInt("SESSION_PROVISION_TIMEOUT_MS", AT(provisionTimeoutMs), 1, INT32_MAX, "3000", R),
  _korClient_propInt("SESSION_MAX_SIMULTANEOUS_SENDREQUEST", AT(maxSendRequests), 1, INT32_MAX, "64"),
  _korClient_propInt("SESSION_REQUEST_MSG_LIMIT", AT(requestMsgLimit), 1, UINT32_MAX, "1000", R),
  /* messages and subscriptions */
  _korClient_propBool("SESSION_RCV_TIMESTAMP", AT(includeRcvTimestamp), "0", R),
  _korClient_propBool("SESSION_SEND_TIMESTAMP", AT(sendAutoGen.includeSendTimestamp), "0", R),
  _korClient_propBool("SESSION_SEND_SENDER_ID", AT(sendAutoGen.includeSenderId), "0", R),
  _korClient_propBool("SESSION_SEND_SEQUENCE_NUMBER", AT(sendAutoGen.includeSequenceNumber), "0", R),
  _korClient_propBool("SESSION_CALCULATE_MESSAGE_EXPIRATION", AT(calculateExpiration), "0", R),
  _korClient_propBool("SESSION_PROPAGATE_DISC_IND", AT(propagateDiscInd), "0", R),
  _korClient_propBool("SESSION_NO_LOCAL", AT(noLocal), "0", R),
  _korClient_propBool("SESSION_NO_REPLY_FILTER", AT(noReplyFilter), "0", R),
  _korClient_propBool("SESSION_SUBSCRIBE_BLOCKING", AT(subscribeBlocking), "1", R),
  _korClient_propInt("SESSION_SUBCONFIRM_TIMEOUT_MS", AT(subConfirmTimeoutMs), 1000, INT32_MAX, "10000", R),
  _korClient_propBool("SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR", AT(ignoreDupSubError), "1", R),
  _korClient_propBool("SESSION_REAPPLY_SUBSCRIPTIONS", AT(reapplySubscriptions), "0", R),
  _korClient_propBool("SESSION_TOPIC_DISPATCH", AT(topicDispatch), "0", R),
  _korClient_propBool("SESSION_SUBSCRIPTION_FILTER", AT(subscriptionFilter), "1"),
  _korClient_propInt("SESSION_SUBSCRIPTION_REAPPLY_LIMIT", AT(subReapplyLimit), 0, UINT32_MAX, "100", R),
  _korClient_propInt("SESSION_SMP_RESPONSE_LIMIT", AT(smpInFlightRespLimit), 1, 10000, "-1", R),
  _korClient_propInt("SESSION_WRLP_IN_FLIGHT_LIMIT", AT(wrlpInFlightLimit), 1, 10000, "20", R),
  _korClient_propInt("SESSION_SUBSCRIBER_LOCAL_PRIORITY", AT(subscriberLocalPriority), 1, 4, "1", R)
    .setsFlag(AT(subscriberPriorityRequested)),
  _korClient_propInt("SESSION_SUBSCRIBER_NETWORK_PRIORITY", AT(subscriberNetworkPriority), 1, 4, "1", R)
    .setsFlag(AT(subscriberPriorityRequested)),
  _korClient_propBool("SESSION_P2P_DELIVER_TO_ONE", AT(srcRoutingP2PDto), "1", R),
  _korClient_propCustom("SESSION_NON_IPC_PEER_SUB_LIST", _korClient_propNoField, setPeerSubList, getPeerSubList, 0, 0,
                        "", R),
  /* guaranteed messaging */
  _korClient_propInt("SESSION_PUB_WINDOW_SIZE", AT(pubWindowSize), 0, 255, "50", R).setWith(setPubWindowSize),
  _korClient_propInt("SESSION_PUB_ACK_TIMER", AT(pubAckTimerMs), 20, 60000, "2000", R),
  _korClient_propCustom("SESSION_PUB_MESSAGE_PRIORITY", _korClient_propNoField, setPubPriority, getPubPriority, 0, 255,
                        nullptr, R | M),
  _korClient_propInt("SESSION_MAX_FLOWS", AT(maxFlows), 0, INT32_MAX, "100", R),
  _korClient_propInt("SESSION_AD_HANDSHAKE_TIMEOUT_MS", AT(adHandshakeTimeoutMs), 1, INT32_MAX, "10000", R),
  _korClient_propInt("SESSION_AD_HANDSHAKE_LIMIT", AT(adHandshakeLimit), 1, INT32_MAX, "3", R),
  _korClient_propBool("SESSION_AD_PUB_ROUTER_WINDOWED_ACK", AT(adPubRouterWindowedAck), "1", R),
  _korClient_propEnum("SESSION_ACK_EVENT_MODE", AT(ackEventMode), kAckEventModes, "SESSION_ACK_EVENT_MODE_PER_MSG", R),
  _korClient_propEnum("SESSION_UNBIND_FAIL_ACTION", AT(unbindFailAction), kUnbindFailActions,
                      "UNBIND_FAIL_ACTION_RETRY", R),
  _korClient_propEnum("SESSION_GD_RECONNECT_FAIL_ACTION", AT(gdReconnectFailAction), kGdReconnectFailActions,
                      "GD_RECONNECT_FAIL_ACTION_AUTO_RETRY", R),
  _korClient_propBool("SESSION_GUARANTEED_WITH_WEB_TRANSPORT", AT(guaranteedWithWebTransport), "0", R),
  _korClient_propCustom("SESSION_PUB_FLOW_NAME", _korClient_propNoField, setPubFlowName, getPubFlowName, 0, 250,
                        nullptr, R | M),
  /* web transports */
  _korClient_propCustom("SESSION_WEB_TRANSPORT_PROTOCOL", _korClient_propNoField, setWebProtocol, getWebProtocol, 0, 0,
                        nullptr, R),
  _korClient_propCustom("SESSION_WEB_TRANSPORT_PROTOCOL_LIST", _korClient_propNoField, setWebProtocolList,
                        getWebProtocolList, 0, 0, nullptr, R),
  _korClient_propInt("SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", AT(transportDowngradeTimeoutMs), 1, INT32_MAX,
                     "3000", R),
  _korClient_propEnum("SESSION_HTTP_VERSION", AT(httpVersion), kHttpVersions, "1.1", R),
  _korClient_propText("SESSION_HTTP_EXTRA_HEADER_CONTENT", AT(httpExtraHdrContent_p), 0, kMaxFreeText, nullptr,
                      R | S | _KORCLIENT_PROP_EMPTY_KEEPS)
    .setWith(setSecretText)
    .readWith(getOwnedText),
  _korClient_propInt("SESSION_HTTP_MAX_CONTENT_LEN", AT(httpMaxContentLen), 0, INT32_MAX, "0", R),
  _korClient_propInt("SESSION_HTTP_SWITCH_CHANNELS", AT(httpSwitchChannels), 0, INT32_MAX, "0", R),
  _korClient_propInt("SESSION_HTTP_DESTROY_TIMEOUT_MS", AT(httpDestroyTimeoutMs), 1, INT32_MAX, "10000", R),
  _korClient_propBool("SESSION_HTTP_WS_MASK", AT(httpWSTxMaskEnable), "1", R),
  /* TLS and authentication */
  _korClient_propCustom("SESSION_AUTHENTICATION_SCHEME", _korClient_propNoField, setAuthScheme, getAuthScheme, 0, 0,
                        "AUTHENTICATION_SCHEME_BASIC", R | M),
  _korClient_propCustom("SESSION_SSL_CIPHER_SUITES", _korClient_propNoField, setCipherSuites, getCipherSuites, 0, 0,
                        nullptr, R | M),
  _korClient_propCustom("SESSION_SSL_PROTOCOL", AT(sslProtocolMask), setTlsMask, getTlsBits, 0, 0, nullptr, R),
  _korClient_propCustom("SESSION_SSL_EXCLUDED_PROTOCOLS", AT(sslExcludedProtocolMask), setTlsMask, getTlsBits, 0, 0,
                        nullptr, R),
  _korClient_propCustom("SESSION_MINIMUM_TLS_PROTOCOL_VERSION", AT(tlsMinVersion), setTlsVersion, getTlsBits, 0, 0,
                        "TLSv1.2", R),
  _korClient_propCustom("SESSION_MAXIMUM_TLS_PROTOCOL_VERSION", AT(tlsMaxVersion), setTlsVersion, getTlsBits, 0, 0, "",
                        R),
  _korClient_propBool("SESSION_SSL_VALIDATE_CERTIFICATE", AT(sslValidateCertificate), "1", R),
  _korClient_propBool("SESSION_SSL_VALIDATE_CERTIFICATE_DATE", AT(sslValidateCertificateDate), "1", R),
  _korClient_propBool("SESSION_SSL_VALIDATE_CERTIFICATE_HOST", AT(sslValidateCertificateHost), "1", R),
  /* not given: the system's OpenSSL configuration keeps its level (read back as -1) */
  _korClient_propInt("SESSION_OPENSSL_SECURITY_LEVEL", AT(opensslSecurityLevel), 0, 5, nullptr, R),
  _korClient_propText("SESSION_SSL_TRUST_STORE_DIR", AT(sslTrustStore_p), 1, kMaxPathLen, nullptr, R),
  _korClient_propCustom(
    "SESSION_SSL_TRUSTED_COMMON_NAME_LIST", _korClient_propNoField, setCommonNames,
    [](const Call *call_p, char *buf_p, size_t size) {
      // The names come back as the application wrote them, because setCommonNames stores the text
      // unchanged after counting. A list that was never given is null and reads as empty.
      return renderText(buf_p, size, propsOf(call_p).sslCommonNameList_p);
    },
    0, 0, nullptr, R),
  _korClient_propInt("SESSION_SSL_MAX_CHAIN_DEPTH", AT(sslMaxChainDepth), 0, INT32_MAX, "3"),
  _korClient_propText("SESSION_SSL_CLIENT_CERTIFICATE_FILE", AT(sslClientCertFile_p), 1, kMaxPathLen, nullptr, R),
  _korClient_propText("SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", AT(sslClientKeyFile_p), 1, kMaxPathLen, nullptr, R),
  _korClient_propText("SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", AT(sslClientKeyFilePasswd_p), 1, kMaxFreeText,
                      nullptr, R | S)
    .setWith(setSecretText)
    .readWith(getOwnedText),
  _korClient_propCustom(
    "SESSION_SSL_CLIENT_PSK", _korClient_propNoField, setClientPsk,
    [](const Call *call_p, char *buf_p,
       size_t size) { return renderText(buf_p, size, propsOf(call_p).sslClientPsk_p); },
    0, 0, nullptr, R | M | S),
  _korClient_propEnum("SESSION_SSL_CONNECTION_DOWNGRADE_TO", AT(sslConnectionDowngrade), kSslDowngrade, "", R)
    .setWith(setSslDowngrade),
  _korClient_propBool("SESSION_KRB_MUTUAL_AUTH", AT(gssKrbMutualAuth), "1", R),
  _korClient_propText("SESSION_KRB_SERVICE_NAME", AT(gssKrbServiceName_a), 0, 254, "korvane", R),
  _korClient_propText("SESSION_OVERRIDE_USER_ID", AT(overrideUserId_p), 0, kMaxFreeText, nullptr,
                      _KORCLIENT_PROP_EMPTY_KEEPS),
  _korClient_propText("SESSION_OAUTH2_ACCESS_TOKEN", AT(oauthAccessToken_p), 1, kMaxTokenLen, nullptr, R | M | S)
    .setWith(setToken)
    .readWith(getOwnedText),
  _korClient_propText("SESSION_OIDC_ID_TOKEN", AT(openIdConnectIdToken_p), 1, kMaxTokenLen, nullptr, R | M | S)
    .setWith(setToken)
    .readWith(getOwnedText),
  _korClient_propText("SESSION_OAUTH2_ISSUER_IDENTIFIER", AT(oauthIssuerIdentifier_p), 1, kMaxTokenLen, nullptr, R),
  /* values the session and the router's login response set */
  _korClient_propCustom("SESSION_USER_ID", _korClient_propNoField, refuseSet, getUserId, 0, 0, nullptr,
                        R | _KORCLIENT_PROP_READ_ONLY),
  _korClient_propCustom("SESSION_REPLY_TO_DEFAULT_DEST", _korClient_propNoField, refuseSet, getReplyTo, 0, 0, nullptr,
                        R | _KORCLIENT_PROP_READ_ONLY),
  _korClient_propCustom("SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE", _korClient_propNoField, refuseSet, getWebProtocolInUse,
                        0, 0, nullptr, R | _KORCLIENT_PROP_READ_ONLY),
  _korClient_propCustom("SESSION_VPN_NAME_IN_USE", _korClient_propNoField, refuseSet, getVpnInUse, 0, 0, nullptr,
                        R | _KORCLIENT_PROP_READ_ONLY)
    .refusedWith(&kReadOnlyRouterValue),
  _korClient_propCustom("SESSION_VIRTUAL_ROUTER_NAME", _korClient_propNoField, refuseSet, getVirtualRouter, 0, 0,
                        nullptr, R | _KORCLIENT_PROP_READ_ONLY)
    .refusedWith(&kReadOnlyRouterValue),
  /* the library's names, read back through a session (never set here: no "SESSION_" prefix) */
  _korClient_propCustom("GLOBAL_SSL_LIB", _korClient_propNoField, refuseSet, getSslLib, 0, 0, nullptr, R),
  _korClient_propCustom("GLOBAL_CRYPTO_LIB", _korClient_propNoField, refuseSet, getCryptoLib, 0, 0, nullptr, R),
  _korClient_propCustom("GLOBAL_GSS_KRB_LIB", _korClient_propNoField, refuseSet, getGssLib, 0, 0, nullptr, R),
};

#undef AT

// The GLOBAL_ rows at the end of the table, subtracted below because they are not session
// properties. Adding one there means raising this number.
constexpr size_t kNumLibraryRows = 3;
static_assert(std::size(kSessionRows) - kNumLibraryRows == 110, "110 session properties");

// Declared ahead because kSessionTable needs its address, while the definition uses things that
// come later.
korClient_returnCode_t checkSessionProps(void *record_p, const _korClient_propOwner_t *owner_p, void *user_p);

// The number beside a text equals the count of arguments that stand before the session name. It is
// 0 for "Session '%s' ... property '%s'" and 1 where the property comes first, so rewording a text
// may mean changing its number.
constexpr _korClient_propTexts_t kSessionTexts = {
  .noProps = {"No properties specified for session '%s'", 0, KORCLIENT_LOG_WARNING},
  .nullValue = {"Session '%s' configuration property: '%s' has null data value pointer", 0},
  .setting = {"Setting session '%s' property '%s', value '%s'", 0},
  .unknown = {"Ignoring unknown configuration property '%s' for session '%s' ", 1},
  .invalid = {"Session '%s' configuration property '%s' has invalid value '%s'", 0},
  .tooLong = {"Session '%s' configuration property '%s' with value '%s' of string length %u exceeds maximum length "
              "of %u",
              0},
  .readOnly = {"Attempt to set session '%s' read-only configuration property '%s' to value '%s'", 0},
  .noMemory = {"Could not allocate memory for session '%s' configuration property '%s'", 0},
  .skipped = {"Ignored %d session '%s' configuration properties that did not start with '%s'", 1},
};

// Here an unknown key is an error, through the flag, while at creation it is logged as ignored.
// The number beside .setting is 2, as the property and its value both come before the session
// name.
constexpr _korClient_propTexts_t kModifyTexts = {
  .flags = _KORCLIENT_PROPS_UNKNOWN_FAILS,
  .nullValue = {"Attempt to modify configuration property '%s' with null data value for session '%s' in "
                "korClient_session_modifyProperties",
                1},
  .setting = {"Modifying configuration property '%s', value '%s' for session '%s' in "
              "korClient_session_modifyProperties",
              2},
  .unknown = {"Attempt to modify unknown configuration property '%s' for session '%s' in "
              "korClient_session_modifyProperties",
              1},
  .invalid = {"Session '%s' configuration property '%s' has invalid value '%s'", 0},
  .tooLong = {"Session '%s' configuration property '%s' with value '%s' of string length %u exceeds maximum length "
              "of %u",
              0},
  .noMemory = {"Could not allocate memory for session '%s' configuration property '%s'", 0},
};

/* The first pass of a modification says nothing unless a pair fails. */
constexpr _korClient_propTexts_t kModifyCheckTexts = {
  .flags = _KORCLIENT_PROPS_UNKNOWN_FAILS,
  .nullValue = kModifyTexts.nullValue,
  .unknown = kModifyTexts.unknown,
  .invalid = kModifyTexts.invalid,
  .tooLong = kModifyTexts.tooLong,
  .noMemory = kModifyTexts.noMemory,
};

// For read-back. The last text has the session name in third place, after the value and the
// property, hence its 2.
constexpr _korClient_propReadTexts_t kReadTexts = {
  .unknown = {"Unknown session property '%s' for session '%s'", 1},
  .tooSmall = {"Session property '%s' for session '%s' needed %d bytes and could not fit in provided buffer of size "
               "%d in korClient_session_getProperty",
               1},
  .badValue = {"Unkown value %d for session property '%s' for session '%s'", 2},
};

// Used for creation, read-back and the applying pass of a modification. The last member is the
// check across keys, which can run only once the array has been read.
constexpr _korClient_propTable_t kSessionTable = {
  "SESSION_",    kSessionRows, std::size(kSessionRows), _KORCLIENT_NUM_SIGNED, &kSessionTexts,
  &kModifyTexts, &kReadTexts,  checkSessionProps};
// Shares the rows with kSessionTable, so both passes follow the same rules. It differs in having
// the quiet texts and no check across keys.
constexpr _korClient_propTable_t kSessionCheckTable = {
  "SESSION_",  kSessionRows, std::size(kSessionRows), _KORCLIENT_NUM_SIGNED, &kSessionTexts, &kModifyCheckTexts,
  &kReadTexts, nullptr};

/* ---- the checks between keys, after the array ---- */

korClient_returnCode_t checkSessionProps(void *record_p, const _korClient_propOwner_t *owner_p, void *user_p)
{
  (void)owner_p;
  // Runs after the whole array, so the rules between keys do not depend on the order in which they
  // were given. The first failing step ends it, and the steps after that are then not carried out.
  Props &props = *(Props *)record_p;
  PropsCtx &ctx = *(PropsCtx *)user_p;
  _korClient_session_pt session_p = ctx.session_p;
  /* 1. guaranteed messages over a web transport need WebSocket */
  if (props.guaranteedWithWebTransport) {
    // The defaults put all three protocols in the list. When neither key chose any, the list is
    // cut down to WebSocket; when one did, it is only checked, and any other protocol in it fails
    // the creation.
    _korClient_http_transportProtocols_t &web = session_p->webProtocols;
    if (!props.transportProtocolSet && !props.webTransportProtocolListSet) {
      web.numProtocols = 1;
      web.curIndex = 0;
      web.list[0] = _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY;
    }
    for (int i = 0; i < web.numProtocols; i++) {
      if (web.list[i] != _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY) {
        return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                    "Session '%s' configuration web transport protocol '%s'(%d) is not supported with "
                                    "property '%s' enabled",
                                    session_p->debugName_a, webProtocolName(web.list[i]), (int)web.list[i],
                                    "SESSION_GUARANTEED_WITH_WEB_TRANSPORT");
      }
    }
  }
  /* 2. the peer subscription list */
  if (props.nonIpcPeerSubListSet && props.nonIpcPeerSubList_p != nullptr && props.nonIpcPeerSubList_p[0] != '\0') {
    // The parser hands each topic of the list to the callback, which tests flags and length. The
    // list is examined here for its form only, and the text stays as it is in the record.
    if (korClient_utils_parseSubscriptionList(props.nonIpcPeerSubList_p, _korClient_subscriptionListValidateCallback,
                                              session_p, 0, "SESSION_NON_IPC_PEER_SUB_LIST") != KORCLIENT_OK) {
      return failInvalid(session_p, "SESSION_NON_IPC_PEER_SUB_LIST", props.nonIpcPeerSubList_p);
    }
  }
  /* 3. the TLS version range */
  if (ctx.minTlsGiven && ctx.maxTlsGiven && props.tlsMaxVersion != 0 && props.tlsMaxVersion < props.tlsMinVersion) {
    // Compares protocol bits as numbers. A minimum of TLSv1.3 with a maximum of TLSv1.2 is
    // refused, equal versions pass, and a maximum of 0 sets no upper limit.
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s' configuration property '%s' can't be higher than '%s'",
                                session_p->debugName_a, "SESSION_MINIMUM_TLS_PROTOCOL_VERSION",
                                "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION");
  }
  /* 4. the name with the VPN, and what the send path adds */
  _korClient_setSessionDebugName(session_p, props.vpnName_a);
  // One flag for the three options, so that code handling a message can test a single value to
  // learn whether anything has to be added.
  props.sendAutoGen.autoGenForSendEnabled = props.sendAutoGen.includeSendTimestamp ||
                                            props.sendAutoGen.includeSenderId ||
                                            props.sendAutoGen.includeSequenceNumber;
  /* 5. the local bind address */
  memset(&props.bindAddr, 0, sizeof(props.bindAddr));
  // Without a bind address the structure stays all zero. With one, its host pointer is lent the
  // record's own text just for the call. All three name pointers are cleared afterwards, so only
  // the address remains and nothing points back into the record.
  if (props.bindip_a[0] != '\0') {
    props.bindAddr.host_p = props.bindip_a;
    korClient_returnCode_t rc = _korClient_initInetSocketStruct(props.bindip_a, &props.bindAddr, true);
    props.bindAddr.host_p = nullptr;
    props.bindAddr.hostname_p = nullptr;
    props.bindAddr.path_p = nullptr;
    if (rc != KORCLIENT_OK) {
      memset(&props.bindAddr, 0, sizeof(props.bindAddr));
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Could not determine address from session '%s' configuration property of: local '%s'",
                                  session_p->debugName_a, props.bindip_a);
    }
  }
  /* 6. what the connection engine reads from the session's own record */
  session_p->connectProps.portInUse = props.port;
  session_p->connectProps.connectRetries = props.connectRetries;
  session_p->connectProps.reconnectRetries = props.reconnectRetries;
  return KORCLIENT_OK;
}

/* ---- the environment ---- */

/* SESSION_PASSWORD from the environment. */
int envSetPassword(_korClient_session_pt session_p, const char *value_p)
{
  // Writes straight into the record, as the property engine is not involved here. It therefore has
  // to keep the rules itself: the text must fit with its terminator, and the flag that marks a
  // password as given must be set.
  Props &props = session_p->shared_p->sessionProps;
  size_t len = strlen(value_p);
  if (len >= sizeof(props.password_a)) return -1;
  memcpy(props.password_a, value_p, len + 1);
  props.passwordSet = true;
  return 0;
}

int envSetGdReconnectFailAction(_korClient_session_pt session_p, const char *value_p)
{
  // A name that is not in the table gives -1, which makes applyEnvironment fail the creation.
  int n = _korClient_propNameIndex(kGdReconnectFailActions, std::size(kGdReconnectFailActions), value_p);
  if (n < 0) return -1;
  session_p->shared_p->sessionProps.gdReconnectFailAction =
    (_korClient_GdReconnectFailAction_t)kGdReconnectFailActions[n].value;
  return 0;
}

struct EnvSetter {
  const char *variable_p;
  // Returns 0 when the value was taken and anything else when it was refused.
  int (*setter_p)(_korClient_session_pt session_p, const char *value_p);
  // Decides whether a refused value is masked in the error text.
  bool secret;
  // A format with exactly one %s for the name of the variable. As it comes from a table, the
  // warning about formats that are not literals is switched off around applyEnvironment.
  const char *foundText_p;
};

/* Read at every creation, after the defaults and before the property array (which wins). The
 * host list is taken from the environment only when the array names none (see below). */
constexpr EnvSetter _session_envSetterList[] = {
  {"KORCLIENT_SESSION_PROP_PASSWORD", envSetPassword, true, "Found session property '%s' in Environment"},
  {"KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION", envSetGdReconnectFailAction, false,
   "Found session property '%s'"},
};

constexpr const char *kEnvHost = "KORCLIENT_SESSION_PROP_HOST";

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A variable that is not set is skipped, but one set to an empty text is passed on: an empty
// password still counts as given. The first refused value stops the loop and fails the creation,
// even if the property array would have replaced it.
korClient_returnCode_t applyEnvironment(_korClient_session_pt session_p)
{
  for (const EnvSetter &e : _session_envSetterList) {
    const char *value_p = getenv(e.variable_p);
    if (value_p == nullptr) continue;
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, e.foundText_p, e.variable_p);
    if (e.setter_p(session_p, value_p) != 0) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Session environment variable for  property '%s' with value '%s' failed",
                                  e.variable_p, e.secret ? _korClient_maskSecret(value_p) : value_p);
    }
  }
  return KORCLIENT_OK;
}
#pragma GCC diagnostic pop

/* The environment's host list, copied for the creation; NULL when there is none. */
korClient_returnCode_t environmentHost(_korClient_session_pt session_p, const char **host_pp)
{
  const char *value_p = getenv(kEnvHost);
  // Success without a variable leaves *host_pp as the caller had it, so the address preset by
  // _korClient_handleSessionProps stays in force.
  if (value_p == nullptr) return KORCLIENT_OK;
  _korClient_maskedHostEntry masked(value_p);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Found session property '%s' in Environment", kEnvHost);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE, "Session '%s' connects to the host list '%s' of the environment ('%s')",
                     session_p->debugName_a, masked.text, kEnvHost);
  free(session_p->envHost_p);
  // A copy owned by the session, because the text returned by getenv can change or vanish when the
  // environment is modified. The copy of an earlier call is freed first. The caller receives a
  // pointer to it and must not free it.
  session_p->envHost_p = strdup(value_p);
  if (session_p->envHost_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' configuration property '%s'",
                                session_p->debugName_a, "SESSION_HOST");
  }
  *host_pp = session_p->envHost_p;
  return KORCLIENT_OK;
}

_korClient_propOwner_t ownerOf(_korClient_session_pt session_p)
{
  return {session_p->debugName_a, session_p->sessionNum};
}

/* The rows of secrets, by name. */
bool isSecretRow(const Row &row)
{
  return (row.flags & S) != 0;
}

} // namespace

extern "C" {

/* ==== defaults and creation ==== */

void _korClient_handleSessionDefaultProps(_korClient_session_pt session_p)
{
  // Returns nothing, so a failed allocation shows only in shared_p still being null.
  // _korClient_handleSessionProps tests for that right after the call.
  if (session_p == nullptr) {
    return;
  }
  session_p->connectProps.numHosts = 0;
  if (session_p->shared_p == nullptr) {
    // Zeroed memory is required here. Setting the defaults runs setters that release the previous
    // string, such as setPeerSubList, and a pointer with a random value would then be freed.
    _korClient_sessionShared_pt shared_p = (_korClient_sessionShared_pt)calloc(1, sizeof(_korClient_sessionShared_t));
    if (shared_p == nullptr) {
      _korClient_logAndStoreSubCodeAndErrorString(
        KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
        "Could not allocate memory for session shared segment in _korClient_handleSessionDefaultProps");
      return;
    }
    session_p->shared_p = shared_p;
  }
  session_p->connectProps.vpnNameInUse_a[0] = '\0';
  Props &props = session_p->shared_p->sessionProps;
  PropsCtx ctx = {};
  ctx.session_p = session_p;
  /* the defaults are constants of the table: this cannot fail */
  (void)_korClient_props_setDefaults(&kSessionTable, &props, &ctx);
  // These assignments follow the table's defaults on purpose, since they have the last word. The
  // OpenSSL level, for one, has no default in its row and gets its "leave it to the system" value
  // here.
  props.useAsyncDNS = false;
  props.sslSendBufferSize_m = _KORCLIENT_SSL_SEND_BUFFER_SIZE;
  props.opensslSecurityLevel = _KORCLIENT_SSL_SECURITY_LEVEL_SYSTEM;
  props.requestReplyTimeoutMs = 0;
  props.httpClientSide = true; /* false only while the session serves a WebSocket peer */
  _korClient_http_transportProtocols_t &web = session_p->webProtocols;
  // All three protocols, WebSocket first. This is the order of attempts unless a web protocol key
  // replaces it or guaranteed messaging narrows it.
  web.numProtocols = _KORCLIENT_MAX_WEB_TRANSPORT_PROTOCOLS;
  web.curIndex = 0;
  web.list[0] = _KORCLIENT_WEB_TRANSPORT_PROTOCOL_WS_BINARY;
  web.list[1] = _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING;
  web.list[2] = _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY;
}

// Builds the record in layers, each able to replace the one before: defaults, generated client
// name, environment, property array. The host text handed back may be a constant, the caller's own
// value or the session's copy of the environment, so the caller must not free it and has to use it
// while the array is still alive.
korClient_returnCode_t _korClient_handleSessionProps(_korClient_session_pt session_p, korClient_propertyArray_pt props,
                                                     const char **hostProperty_pp)
{
  *hostProperty_pp = "127.0.0.1";
  _korClient_handleSessionDefaultProps(session_p);
  if (session_p->shared_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  _korClient_setSessionDebugName(session_p, nullptr);
  // Has to come before the array: a SESSION_CLIENT_NAME with text replaces this name, and an empty
  // one relies on it being there.
  if (_korClient_generateAndStoreDefaultClientName(session_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Placed between the defaults and the array, so a variable overrides a default and a given key
  // overrides the variable.
  if (applyEnvironment(session_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  PropsCtx ctx = {};
  ctx.session_p = session_p;
  _korClient_propOwner_t owner = ownerOf(session_p);
  if (_korClient_props_read(&kSessionTable, &session_p->shared_p->sessionProps, props, &owner, &ctx) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The array wins over the environment, and the environment over the local address set at the
  // top. The variable is not even looked up when the array names a host.
  if (ctx.host_p != nullptr) {
    *hostProperty_pp = ctx.host_p;
  } else if (environmentHost(session_p, hostProperty_pp) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  return KORCLIENT_OK;
}

// Releases what the record owns but not the record itself. Each pointer is set to null after its
// release, so a second call finds nothing left to free.
void _korClient_session_freeProps(_korClient_session_props_t *props_p)
{
  if (props_p == nullptr) {
    return;
  }
  // Any new string that the record owns has to be listed here or it leaks. The secret mark should
  // agree with the S flag of the key's row, as it does for the ones present: it decides whether
  // the text is wiped.
  struct {
    char **field_pp;
    bool secret;
  } owned[] = {
    {&props_p->httpExtraHdrContent_p, true},    {&props_p->sslCipherList_p, false},
    {&props_p->sslTrustStore_p, false},         {&props_p->sslCommonNameList_p, false},
    {&props_p->sslClientCertFile_p, false},     {&props_p->sslClientKeyFile_p, false},
    {&props_p->sslClientKeyFilePasswd_p, true}, {&props_p->sslClientPsk_p, true},
    {&props_p->overrideUserId_p, false},        {&props_p->nonIpcPeerSubList_p, false},
    {&props_p->openIdConnectIdToken_p, true},   {&props_p->oauthAccessToken_p, true},
    {&props_p->oauthIssuerIdentifier_p, false},
  };
  for (auto &o : owned) {
    releaseText(*o.field_pp, o.secret);
    *o.field_pp = nullptr;
  }
  // The password is an array and not a pointer, so it is not in the list above. The full size is
  // cleared, which also removes the rest of a longer password that was set earlier.
  explicit_bzero(props_p->password_a, sizeof(props_p->password_a));
}

// Answers from the same table the setters use, so a row marked with S is treated as secret by
// callers as well. A name the table does not hold gives false.
bool _korClient_session_isSecretProperty(const char *name_p)
{
  const Row *row_p = _korClient_props_find(&kSessionTable, name_p);
  return row_p != nullptr && isSecretRow(*row_p);
}

/* ==== parsers ==== */

int _korClient_parse_tls_prot(const char *text_p)
{
  // Three kinds of result: -1 for null or an unknown name, 0 for the empty text, otherwise the
  // protocol's bit. setTlsVersion relies on 0 for its default of no maximum.
  if (text_p == nullptr) return -1;
  if (text_p[0] == '\0') return 0;
  for (const auto &p : kTlsProtocols) {
    if (strcasecmp(p.name_p, text_p) == 0) return (int)p.bit;
  }
  return -1;
}

int _korClient_parse_tls_protlist(const char *text_p)
{
  if (text_p == nullptr) return -1;
  if (text_p[0] == '\0') return 0;
  // The bits of the names are joined, so "TLSv1.1,TLSv1.2" gives both and a repeated name changes
  // nothing. A single unknown name makes the whole list -1, not a partial mask.
  int bits = 0;
  const char *begin_p = text_p;
  while (begin_p != nullptr) {
    const char *end_p = nullptr;
    const char *next_p = nullptr;
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') != 0) return -1;
    int bit = -1;
    size_t len = (size_t)(end_p - begin_p);
    for (const auto &p : kTlsProtocols) {
      // The length has to match as well as the characters. Without that test the field "TLSv1"
      // would also match the first five characters of "TLSv1.1" and of the entries after it.
      if (strlen(p.name_p) == len && strncasecmp(p.name_p, begin_p, len) == 0) bit = (int)p.bit;
    }
    if (bit < 0) return -1;
    bits |= bit;
    begin_p = next_p;
  }
  return bits;
}

korClient_returnCode_t _korClient_session_parseCipherSuites(_korClient_session_pt session_p, const char *value_p)
{
  // Nothing given means nothing to change: the list in the record stays and the call succeeds.
  if (value_p == nullptr || value_p[0] == '\0') {
    return KORCLIENT_OK;
  }
  bool ok = false;
  char *list_p = buildCipherList(session_p, value_p, false, &ok);
  if (!ok) {
    return KORCLIENT_FAIL;
  }
  // The new list is complete before it goes in, and from here the record owns it. On a failure
  // above, the old list is still in use.
  swapText(session_p, &session_p->shared_p->sessionProps.sslCipherList_p, list_p, false);
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_session_parseClientPSK(_korClient_session_pt session_p, const char *value_p)
{
  if (checkClientPsk(session_p, value_p) != KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // The check has already refused a null value, so it can be copied here. The text is kept in its
  // base64 form, not as the decoded key.
  char *copy_p = strdup(value_p);
  if (copy_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for session '%s' configuration property '%s'",
                                nameOf(session_p), "SESSION_SSL_CLIENT_PSK");
  }
  // The last argument makes swapText wipe the old key before it is freed.
  swapText(session_p, &session_p->shared_p->sessionProps.sslClientPsk_p, copy_p, true);
  return KORCLIENT_OK;
}

// Stores the scheme in the session's record and does nothing more. Making the session use it is a
// separate step, which setAuthScheme takes after a modification.
korClient_returnCode_t _korClient_session_parseAuthScheme(_korClient_session_pt session_p, const char *value_p)
{
  int n = value_p != nullptr ? _korClient_propNameIndex(kAuthSchemes, std::size(kAuthSchemes), value_p) : -1;
  if (n < 0) {
    return failInvalid(session_p, "SESSION_AUTHENTICATION_SCHEME", value_p != nullptr ? value_p : "");
  }
  session_p->shared_p->sessionProps.authScheme = (_korClient_authenticationScheme_t)kAuthSchemes[n].value;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_copyASN1DataArray(const _korClient_ssl_ASN1Data_t *from_a, uint32_t fromNum,
                                                    _korClient_ssl_ASN1Data_t **to_pa, uint32_t *toNum_p)
{
  // With nothing to copy the outputs are not written, so the caller has to set them beforehand if
  // it reads them after a success.
  if (from_a == nullptr || fromNum == 0) {
    return KORCLIENT_OK;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "allocating %u bytes for %u certs",
                     (unsigned)(fromNum * sizeof(_korClient_ssl_ASN1Data_t)), (unsigned)fromNum);
  _korClient_ssl_ASN1Data_t *to_a = (_korClient_ssl_ASN1Data_t *)calloc(fromNum, sizeof(_korClient_ssl_ASN1Data_t));
  if (to_a == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                "Could not allocate memory for array of certificates; number of certificates: %u",
                                (unsigned)fromNum);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Allocated session prop certs[%u]", (unsigned)fromNum);
  for (uint32_t i = 0; i < fromNum; i++) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Copying cert %u", (unsigned)i);
    if (_korClient_ssl_ASN1Data_deepCopy(&to_a[i], &from_a[i]) != KORCLIENT_OK) {
      // Undoes the copies made so far, entries 0 to i - 1, before the array is freed. The outputs
      // are set only after the loop, so a caller never sees a partly filled array.
      for (uint32_t j = 0; j < i; j++) _korClient_ssl_ASN1Data_cleanupCopy(&to_a[j], false);
      free(to_a);
      return KORCLIENT_FAIL;
    }
  }
  *to_pa = to_a;
  *toNum_p = fromNum;
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_subscriptionListValidateCallback(const char *topic_p,
                                                                   korClient_subscribeFlags_t flags, void *user_p)
{
  (void)user_p;
  // A topic with any one of these flag bits is refused, whatever other bits it has.
  const unsigned kRefused = 0x01u | 0x02u | 0x08u | 0x10u;
  if ((flags & kRefused) != 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Topic '%s' has invalid flags of 0x%x in %s", topic_p, (unsigned)flags,
                                "_korClient_subscriptionListValidateCallback");
  }
  // A null topic counts as length 0 and is refused with the empty ones. Lengths of 1 to 250
  // characters pass.
  size_t len = topic_p != nullptr ? strlen(topic_p) : 0;
  if (len == 0 || len > 250) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, KORCLIENT_LOG_WARNING,
                                "Topic '%s' has invalid length of %u in %s", topic_p != nullptr ? topic_p : "",
                                (unsigned)len, "_korClient_subscriptionListValidateCallback");
  }
  return KORCLIENT_OK;
}

/* ==== read-back ==== */

korClient_returnCode_t korClient_session_getProperty(korClient_opaqueSession_pt opaqueSession_p,
                                                     const char *propertyName_p, char *buf_p, size_t bufSize)
{
  // The buffer is examined before the session, because the line that empties it needs a usable
  // buffer. Once that has run, the failures that follow in this function leave an empty text and
  // not old content.
  if (buf_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null buffer pointer in korClient_session_getProperty");
  }
  if (bufSize == 0) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Buffer size of %u not valid in korClient_session_getProperty", (unsigned)bufSize);
  }
  buf_p[0] = '\0';
  _korClient_session_pt session_p =
    _KORCLIENT_RESOLVE_IN(_korClient_session_t, opaqueSession_p, "korClient_session_getProperty");
  if (session_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  if (propertyName_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null property name pointer in korClient_session_getProperty");
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_getProperty called, property '%s', session '%s'",
                     propertyName_p, session_p->debugName_a);
  PropsCtx ctx = {};
  ctx.session_p = session_p;
  _korClient_propOwner_t owner = ownerOf(session_p);
  // Reads the live record through the rows' getters. The context holds only the session, as the
  // other members matter to setters alone.
  return _korClient_props_format(&kSessionTable, &session_p->shared_p->sessionProps, propertyName_p, buf_p, bufSize,
                                 &owner, &ctx);
}

/* ==== modification ==== */

korClient_returnCode_t korClient_session_modifyProperties(korClient_opaqueSession_pt opaqueSession_p,
                                                          korClient_propertyArray_pt props)
{
  _korClient_session_pt session_p = _korClient_handle_resolve<_korClient_session_t>(opaqueSession_p);
  if (session_p == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Bad session pointe '%p' in korClient_session_modifyProperties", opaqueSession_p);
  }
  if (props == nullptr) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_NULL_PTR, KORCLIENT_LOG_WARNING,
                                "Null properties pointer in korClient_session_modifyProperties for session '%s' in "
                                "korClient_session_modifyProperties",
                                session_p->debugName_a);
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "korClient_session_modifyProperties called, session '%s'",
                     session_p->debugName_a);
  // An array without pairs is a success and skips the scratch copy. A null array, tested above, is
  // an error.
  if (props[0] == nullptr) {
    return KORCLIENT_OK;
  }
  _korClient_propOwner_t owner = ownerOf(session_p);
  /* Every pair is checked against a scratch copy first: a refused one leaves the session as it
   * was. The scratch copy's pointers are the record's own; the check pass never frees or
   * replaces a pointer (every modifiable text that is not an array is set by code that only
   * checks in this pass). */
  {
    Props *scratch_p = (Props *)malloc(sizeof(Props));
    if (scratch_p == nullptr) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                  "Could not allocate memory for session '%s' configuration property '%s'",
                                  session_p->debugName_a, props[0]);
    }
    {
      // The copy is taken under the mutex so that no string or array in it is caught halfway
      // through a change. The lock is dropped before the check, which works on the copy.
      _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
      memcpy((void *)scratch_p, (const void *)&session_p->shared_p->sessionProps, sizeof(Props));
    }
    PropsCtx check = {};
    check.session_p = session_p;
    check.checkOnly = true;
    korClient_returnCode_t rc = _korClient_props_modify(&kSessionCheckTable, scratch_p, props, &owner, &check);
    // The copy contains the password and must not stay behind in freed memory. Only the structure
    // itself is cleared and freed; the strings it points to belong to the session.
    explicit_bzero((void *)scratch_p, sizeof(Props));
    free(scratch_p);
    if (rc != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
  }
  PropsCtx ctx = {};
  ctx.session_p = session_p;
  // Applies the pairs in the same order as they were checked. This pass can still fail, for
  // example when memory runs out, and the pairs applied before that point are not taken back.
  if (_korClient_props_modify(&kSessionTable, &session_p->shared_p->sessionProps, props, &owner, &ctx) !=
      KORCLIENT_OK) {
    return KORCLIENT_FAIL;
  }
  // Only the client name and the application description are announced. Any other change is
  // finished at this point.
  if (!ctx.clientNameChanged && !ctx.appDescriptionChanged) {
    return KORCLIENT_OK;
  }
  /* announce the new name or description to the router */
  uint8_t msg_a[512];
  uint32_t msgLen = sizeof(msg_a);
  {
    _KORCLIENT_MUTEX_GUARD(&session_p->shared_p->sessionMutex);
    // The builder gets the session and reads the new texts from it, so it runs under the mutex.
    // msgLen goes in as the size of the buffer and is then replaced by the length returned, where
    // 0 means failure.
    msgLen =
      _korClient_createClientUpdateMsg(ctx.clientNameChanged, ctx.appDescriptionChanged, msg_a, &msgLen, session_p);
  }
  _korClient_ioVector_t vector = {msg_a, msgLen};
  // Sent after the mutex has been released, so the lock is not held while the message goes out or
  // waits.
  korClient_returnCode_t rc = msgLen == 0
                                ? KORCLIENT_FAIL /* the builder stored why */
                                : _korClient_session_mcastSend(session_p, &session_p->pubData, msgLen, &vector, 1, 0);
  switch (rc) {
    case KORCLIENT_OK:
      return KORCLIENT_OK;
    // Passed on to the caller, although the properties are already changed: what is missing is
    // only the announcement.
    case KORCLIENT_WOULD_BLOCK:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "korClient_session_modifyProperties: Could not send update message for session '%s' as "
                         "message could not be buffered",
                         session_p->debugName_a);
      return KORCLIENT_WOULD_BLOCK;
    // Without an established session there is no router to tell. The new value is in the record,
    // so the modification counts as successful.
    case KORCLIENT_NOT_READY:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO,
                         "korClient_session_modifyProperties: Not sending update message for session '%s' as session "
                         "not established",
                         session_p->debugName_a);
      return KORCLIENT_OK;
    default:
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_NOTICE,
                         "korClient_session_modifyProperties: Error sending update message for session '%s', reason "
                         "'%s'",
                         session_p->debugName_a, korClient_getLastErrorInfo()->errorStr);
      return rc;
  }
}

} /* extern "C" */
