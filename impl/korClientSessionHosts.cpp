/*
 * korClientSessionHosts.cpp: the host-list property (SESSION_HOST): lists separated by ';',
 * each of up to 16 entries separated by ','. A single list stays with the session; with
 * multipoint on, every list of a text with several, and a single listen list, goes to a child
 * session of its own. Also the wait a blocking connect may take, and the list splitter the
 * property parsers share.
 *
 * Host texts appear in log and failure texts with the user information of their proxies masked.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientSession.h"

namespace {

// Turns the text of the host property into parsed socket addresses held by a session or by child
// sessions. _korClient_handleHostProperty walks the text list by list through
// _korClient_parseNextHostPropertyEntry, which copies one list out and hands it to
// _korClient_parseHostList; that function parses the entries into the session's connectAddr_a
// slots, or into a scratch slot when the text is only being checked. The number of entries must be
// stored in numHosts before _korClient_computeSessionConnectTimeout runs, because the computed
// wait scales with it. The properties in shared_p are both read and updated on the way.
constexpr size_t kMaxListLen = 20000;
constexpr const char *kHostKey = "SESSION_HOST";

/* Number of lists in the text, as the list parser walks them: a ';' with nothing after it ends
 * the text. */
int countLists(const char *text_p)
{
  // An empty text counts as one list, "a;b;" as two and "a;;b" as three. The empty middle list is
  // counted here and refused later, when the splitter finds no field in it.
  int n = 1;
  for (const char *p = text_p; (p = strchr(p, ';')) != nullptr; p++) {
    if (p[1] != '\0') n++;
  }
  return n;
}

_korClient_session_props_t &propsOf(_korClient_session_pt session_p)
{
  // A reference into the shared block, not a copy: a write through it is seen by whatever else
  // uses the same shared_p.
  return session_p->shared_p->sessionProps;
}

/* A NUL-terminated copy of len bytes of host text, or NULL (the fault stored). */
char *copyHostText(_korClient_session_pt session_p, const char *text_p, size_t len)
{
  // The source is a slice of a longer text and is not terminated at len, hence the extra byte. The
  // caller owns the copy and must free it or hand it to an address slot.
  char *copy_p = (char *)malloc(len + 1);
  if (copy_p == nullptr) {
    _korClient_logAndStoreSubCodeAndErrorString(KORCLIENT_SUBCODE_OUT_OF_MEMORY, KORCLIENT_LOG_CRITICAL,
                                                "Could not allocate memory for session '%s' host entry '%s'",
                                                session_p->debugName_a, "");
    return nullptr;
  }
  memcpy(copy_p, text_p, len);
  copy_p[len] = '\0';
  return copy_p;
}

/* Parses and resolves one entry; a name that does not resolve is not fatal (the entry is kept
 * as written, and resolved again when connected), an entry that does not parse is. */
korClient_returnCode_t parseEntry(_korClient_session_pt session_p, _korClient_sockAddr_t *addr_p, bool *resolved_p)
{
  *resolved_p = false;
  if (_korClient_session_initInetSocketStruct(session_p, addr_p) == KORCLIENT_OK) {
    *resolved_p = true;
    return KORCLIENT_OK;
  }
  // The decision rests on the error the failed call has just stored, so nothing that could store
  // another error may come between the two.
  if (korClient_getLastErrorInfo()->subCode == KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE) {
    return KORCLIENT_FAIL; /* the entry itself is wrong */
  }
  /* complete the entry (protocol, flags, port) without resolving it */
  _korClient_session_props_t &props = propsOf(session_p);
  int validate = props.validateHost;
  // The entry's text is saved across the memset, which clears whatever the failed first attempt
  // left in the structure. Without this the only pointer to the allocated text would be lost.
  char *host_p = addr_p->host_p;
  memset(addr_p, 0, sizeof(*addr_p));
  addr_p->host_p = host_p;
  // The second attempt reads the validation mode from the shared properties, so the mode is
  // switched off there for this one call and put back whether the call succeeds or not.
  props.validateHost = _KORCLIENT_VALIDATE_HOST_NONE;
  korClient_returnCode_t rc = _korClient_session_initInetSocketStruct(session_p, addr_p);
  props.validateHost = validate;
  return rc;
}

} // namespace

extern "C" {

int _korClient_getFieldFromList(const char **begin_pp, const char **end_pp, const char **next_pp, char sep)
{
  // Returns 0 with the field in [*begin_pp, *end_pp) and *next_pp at the following field, or NULL
  // after the last one. For "a,b" the first call ends at the comma and points next at "b"; the
  // caller moves begin to next itself. A return of -1 covers null arguments, empty text, an empty
  // field and a trailing separator.
  if (begin_pp == nullptr || end_pp == nullptr || next_pp == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_ERROR, " _korClient_getFieldFromList:  got null pointers: ('%p', '%p', '%p')",
                       (void *)begin_pp, (void *)end_pp, (void *)next_pp);
    return -1;
  }
  const char *begin_p = *begin_pp;
  if (begin_p == nullptr || begin_p[0] == '\0') {
    return -1;
  }
  const char *sep_p = strchr(begin_p, sep);
  if (sep_p == nullptr) {
    *end_pp = begin_p + strlen(begin_p);
    *next_pp = nullptr;
    return 0;
  }
  // Tested before the empty-field case, so a lone "," also ends with *next_pp set to NULL and not
  // to an empty remainder.
  if (sep_p[1] == '\0') {
    *end_pp = sep_p;
    *next_pp = nullptr;
    return -1; /* a trailing separator */
  }
  *end_pp = sep_p;
  *next_pp = sep_p + 1;
  return sep_p == begin_p ? -1 : 0; /* an empty field */
}

void _korClient_computeSessionConnectTimeout(_korClient_session_pt session_p, int numRetries, int *computedTimeInMs_p)
{
  // A result of -1 has two sources: a retry count of -1, and a computed time that does not fit in
  // an int. Callers can't tell them apart.
  if (numRetries == -1) {
    *computedTimeInMs_p = -1;
    return;
  }
  const _korClient_session_props_t &props = propsOf(session_p);
  // The number of hosts comes from the session passed in, the other factors from the shared
  // properties. With h=2, t=3000, p=1, w=500 and r=1, one round over the hosts is 2*3000*2 +
  // 2*1*500 = 13000; two rounds plus one wait of 500 give 26500, and doubling makes 53000 ms.
  int64_t h = session_p->connectProps.numHosts;
  int64_t t = props.connectTimeoutMs;
  int64_t p = props.connectRetriesPerHost;
  int64_t w = props.reconnectRetryWaitMs;
  int64_t r = numRetries;
  /* each term is below 2^31, so no product of three of them reaches 2^63 */
  int64_t ms = 2 * ((h * t * (p + 1) + h * p * w) * (r + 1) + r * w);
  *computedTimeInMs_p = ms > INT32_MAX ? -1 : (int)ms;
}

void _korClient_session_freeHostEntries(_korClient_session_pt session_p)
{
  // Walks the whole array and not just numHosts slots, because a parse that failed midway leaves
  // filled slots that numHosts doesn't cover. Zeroing each slot clears the freed pointer, so a
  // second call is harmless.
  for (_korClient_sockAddr_t &addr : session_p->connectProps.connectAddr_a) {
    free(addr.host_p);
    memset(&addr, 0, sizeof(addr));
  }
  session_p->connectProps.numHosts = 0;
}

korClient_returnCode_t _korClient_parseHostList(const char *listText_p, _korClient_session_pt session_p,
                                                int *numHosts_p, bool *isListenProto_p, bool makeChanges)
{
  *isListenProto_p = false;
  *numHosts_p = 0;
  // Both outputs are already zeroed at this point, so a list refused by any of the checks up to
  // the end of the loop reports no hosts and no listen protocol.
  size_t listLen = strlen(listText_p);
  if (listLen > kMaxListLen) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s' configuration property '%s' is too long (length %u, max %u)",
                                session_p->debugName_a, kHostKey, (unsigned)listLen, (unsigned)kMaxListLen);
  }
  _korClient_session_props_t &props = propsOf(session_p);
  int numEntries = 0;
  int numResolved = 0;
  bool sawWeb = false;
  bool sawNonWeb = false;
  bool sawListen = false;
  bool sawNonListen = false;
  const char *begin_p = listText_p;
  while (begin_p != nullptr) {
    const char *end_p = nullptr;
    const char *next_p = nullptr;
    // An empty list, an empty entry and a trailing comma all land here, so "a,,b" and "a," are
    // refused as a whole instead of being shortened to their good entries.
    if (_korClient_getFieldFromList(&begin_p, &end_p, &next_p, ',') != 0) {
      _korClient_maskedHostEntry masked(listText_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Session '%s' configuration property '%s' has invalid part '%s'",
                                  session_p->debugName_a, kHostKey, masked.text);
    }
    // Tested before the slot is used: the entry after the last permitted one fails here and never
    // indexes past connectAddr_a.
    if (numEntries == _KORCLIENT_MAX_HOSTS) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Session '%s' configuration property '%s' has too many hosts specified (max %d)",
                                  session_p->debugName_a, kHostKey, (int)_KORCLIENT_MAX_HOSTS);
    }
    char *text_p = copyHostText(session_p, begin_p, (size_t)(end_p - begin_p));
    if (text_p == nullptr) return KORCLIENT_FAIL;
    _korClient_sockAddr_t scratch;
    // With makeChanges the slot in the session takes ownership of text_p, and keeps it even if a
    // later entry fails. Without it the address lives on the stack, so the exits below have to
    // free text_p themselves.
    _korClient_sockAddr_t *addr_p = makeChanges ? &session_p->connectProps.connectAddr_a[numEntries] : &scratch;
    // The slot may still hold the text of an earlier host list, which has to go before the memset
    // wipes its pointer.
    if (makeChanges) free(addr_p->host_p);
    memset(addr_p, 0, sizeof(*addr_p));
    addr_p->host_p = text_p;
    numEntries++;
    bool resolved = false;
    korClient_returnCode_t rc = parseEntry(session_p, addr_p, &resolved);
    _korClient_maskedHostEntry masked(text_p);
    if (rc != KORCLIENT_OK) {
      if (!makeChanges) free(text_p);
      return rc;
    }
    if (resolved) {
      // Only counted here; whether unresolved names are acceptable is settled after the loop, once
      // the whole list is known.
      numResolved++;
    } else {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_WARNING,
                         "The host name could not be resolved from session '%s' configuration property '%s': host "
                         "'%s' and port %d",
                         session_p->debugName_a, kHostKey, masked.text, session_p->connectProps.portInUse);
    }
    /* TLS bookkeeping: a host change is checked against the authentication scheme */
    if (!makeChanges && !addr_p->sslOn &&
        (props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE ||
         props.authScheme == _KORCLIENT_AUTHENTICATION_SCHEME_OAUTH2)) {
      free(text_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                  "Attempt to modify host to '%s' in session '%s' is not valid for the authentication "
                                  "scheme",
                                  masked.text, session_p->debugName_a);
    }
    // Both flags can end up true when a text mixes TLS and plain entries. They are only ever set
    // here; _korClient_handleHostProperty clears them before the first list.
    if (makeChanges) {
      (addr_p->sslOn ? props.ssl : props.nonSsl) = true;
    }
    bool isWeb = addr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_HTTP;
    bool isListen = addr_p->transProto == _KORCLIENT_TRANSPORT_PROTOCOL_TCP_LISTEN;
    if (!makeChanges) free(text_p);
    if (isWeb && props.compressionLevel != 0) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                  "Compression level %d is not supported with '%s' protocol, host string '%s'",
                                  props.compressionLevel, "http", masked.text);
    }
    (isWeb ? sawWeb : sawNonWeb) = true;
    // The flags build up over the entries, so the clash shows at the first entry of the second
    // kind: a plain entry followed by a web one fails on the second. The listen check below works
    // the same way.
    if (sawWeb && sawNonWeb) {
      _korClient_maskedHostEntry maskedList(listText_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "A mixed of web and nob-web host entries %s is not supported, session '%s'",
                                  maskedList.text, session_p->debugName_a);
    }
    if (isWeb && props.sslConnectionDowngrade != _KORCLIENT_SSL_DOWNGRADE_NULL) {
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                  "SSL downgrade is not supported on web messaging clients (%s), session '%s'",
                                  masked.text, session_p->debugName_a);
    }
    (isListen ? sawListen : sawNonListen) = true;
    if (sawListen && sawNonListen) {
      _korClient_maskedHostEntry maskedList(listText_p);
      return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                  "Session '%s' configuration property '%s' part '%s' has a mix of 'listen' and "
                                  "non-listen within one entry",
                                  session_p->debugName_a, kHostKey, maskedList.text);
    }
    begin_p = next_p;
  }
  *numHosts_p = numEntries;
  *isListenProto_p = sawListen;
  // With three entries of which two resolved, ANY passes and ALL fails; other modes accept the
  // list whatever was resolved. The outputs are already filled in when this check fails.
  if ((props.validateHost == _KORCLIENT_VALIDATE_HOST_ANY && numResolved == 0) ||
      (props.validateHost == _KORCLIENT_VALIDATE_HOST_ALL && numResolved != numEntries)) {
    _korClient_maskedHostEntry maskedList(listText_p);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_UNRESOLVED_HOST, KORCLIENT_LOG_WARNING,
                                "host names in the hostlist '%s' could not be resolved from session '%s' "
                                "configuration property '%s'",
                                maskedList.text, session_p->debugName_a, kHostKey);
  }
  return KORCLIENT_OK;
}

korClient_returnCode_t _korClient_parseNextHostPropertyEntry(const char **cursor_pp, _korClient_session_pt session_p,
                                                             int *numHosts_p, bool *isListenProto_p, bool makeChanges)
{
  // *cursor_pp must not be NULL. It is moved to the next list, or to NULL after the last, once the
  // current list has been parsed, even if that parse failed; the length and allocation failures
  // leave it where it was.
  const char *list_p = *cursor_pp;
  const char *semi_p = strchr(list_p, ';');
  size_t len = semi_p != nullptr ? (size_t)(semi_p - list_p) : strlen(list_p);
  if (len > kMaxListLen) {
    char part_a[64];
    // Only the first 63 characters go into the failure text, as the part is over the limit and
    // still runs on into the lists behind it.
    snprintf(part_a, sizeof(part_a), "%.*s", (int)(sizeof(part_a) - 1), list_p);
    _korClient_maskedHostEntry masked(part_a);
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, KORCLIENT_LOG_WARNING,
                                "Session '%s' configuration property '%s' part '%s' is too long",
                                session_p->debugName_a, kHostKey, masked.text);
  }
  // The list parser stops at a NUL and knows nothing of ';', so it needs a copy that ends where
  // this list ends.
  char *copy_p = copyHostText(session_p, list_p, len);
  if (copy_p == nullptr) return KORCLIENT_FAIL;
  korClient_returnCode_t rc = _korClient_parseHostList(copy_p, session_p, numHosts_p, isListenProto_p, makeChanges);
  free(copy_p);
  *cursor_pp = semi_p != nullptr && semi_p[1] != '\0' ? semi_p + 1 : nullptr;
  return rc;
}

korClient_returnCode_t _korClient_handleHostProperty(_korClient_session_pt session_p, const char *hostProperty_p)
{
  {
    _korClient_maskedHostEntry masked(hostProperty_p);
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_handleHostProperty '%s' in session '%s'", masked.text,
                       session_p->debugName_a);
  }
  _korClient_session_props_t &props = propsOf(session_p);
  // Checked before anything is parsed, so a text with several lists is refused without touching
  // the session's present entries or its TLS flags.
  int numLists = countLists(hostProperty_p);
  if (numLists > 1 && !props.multipoint) {
    return _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_PARAM_CONFLICT, KORCLIENT_LOG_WARNING,
                                "Cannot specify multiple lists in property '%s' when '%s' has been disabled for "
                                "session '%s'",
                                kHostKey, "SESSION_MULTIPOINT", session_p->debugName_a);
  }
  /* what kind of hosts the text holds is worked out anew from its entries */
  props.ssl = false;
  props.nonSsl = false;
  const char *cursor_p = hostProperty_p;
  int childNum = 0;
  while (cursor_p != nullptr) {
    int numHosts = 0;
    bool isListen = false;
    if (_korClient_parseNextHostPropertyEntry(&cursor_p, session_p, &numHosts, &isListen, true) != KORCLIENT_OK) {
      return KORCLIENT_FAIL;
    }
    _korClient_session_pt holder_p = session_p;
    // A single list that doesn't listen stays in session_p, and so does a listen list when
    // multipoint is off. In the other cases the entries are parsed into session_p first and then
    // passed on to a new child.
    if (numLists > 1 || (isListen && props.multipoint)) {
      childNum++;
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Creating child session %d, isListenProto = %d", childNum, (int)isListen);
      if (isListen) session_p->connectProps.reconnectRetries = 1;
      // Set before the child is created with session_p as its parent, so the parent's count
      // matches the slots just parsed.
      session_p->connectProps.numHosts = numHosts;
      _korClient_session_pt child_p = nullptr;
      if (_korClient_internalSessionCreate(nullptr, session_p->context_p, &child_p, nullptr, session_p,
                                           "_korClient_handleHostProperty", false, nullptr, nullptr, 0, nullptr,
                                           0) != KORCLIENT_OK) {
        return KORCLIENT_FAIL;
      }
      /* the child has the entries now */
      _korClient_session_freeHostEntries(session_p);
      holder_p = child_p;
    }
    // Has to precede the two timeout computations, which read numHosts from the holder.
    holder_p->connectProps.numHosts = numHosts;
    _korClient_computeSessionConnectTimeout(holder_p, holder_p->connectProps.connectRetries,
                                            &holder_p->connectProps.connectBlockWaitMs);
    _korClient_computeSessionConnectTimeout(holder_p, holder_p->connectProps.reconnectRetries,
                                            &holder_p->connectProps.reconnectBlockWaitMs);
  }
  return KORCLIENT_OK;
}

} /* extern "C" */
