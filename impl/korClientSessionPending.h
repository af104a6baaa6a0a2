/*
 * korClientSessionPending.h: functions of the modules that are being built beside the
 * connection engine (the session object, the KWP control messages). They are declared weak
 * here so that the library links before those modules land; a call checks for the function
 * first. Each declaration goes away as its module lands.
 *
 * Internal header (C++ only), included by the connection engine's modules alone.
 */
#ifndef KORCLIENT_SESSION_PENDING_H
#define KORCLIENT_SESSION_PENDING_H

#include "_korClientSession.h"

extern "C" {

/* the session object */
korClient_returnCode_t __korClient_session_forceFailure(korClient_opaqueSession_pt opaqueSession_p,
                                                        korClient_bool_t closeSocket) __attribute__((weak));
korClient_returnCode_t _korClient_doSessionDisconnect(_korClient_session_pt session_p) __attribute__((weak));
int _korClient_listenFdCallbackImpl(_korClient_session_pt session_p, int fd) __attribute__((weak));
void _korClient_sendSessionUpEvent(_korClient_session_pt session_p, _korClient_sessionState_t state)
  __attribute__((weak));
void _korClient_setSessionDebugName(_korClient_session_pt session_p, const char *vpnName_p) __attribute__((weak));

/* the KWP control messages */
uint8_t *_korClient_createClientLoginMsg(struct _korClient_session *session_p,
                                         const struct _korClient_sockAddr *connectAddr_p, uint32_t *bufLen_p)
  __attribute__((weak));
int _korClient_parseClientCtlReqOrResp(_korClient_session_pt session_p, _korClient_kwpParsing_pt parser_p, bool isReq)
  __attribute__((weak));
uint32_t _korClient_createClientLoginRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, _korClient_session_pt session_p,
                                             int wantCorrelationTag, uint32_t correlationTag) __attribute__((weak));
uint32_t _korClient_createClientUpdateRespMsg(uint8_t *msg_p, uint32_t *bufLen_p, _korClient_session_pt session_p,
                                              int wantCorrelationTag, uint32_t correlationTag) __attribute__((weak));
char *_korClient_extractSMPResponseInfo(int32_t respCode, const char *resp_p, const korClient_bufInfo_t *bufInfo_p,
                                        char *topic_p, uint32_t *flags_p, uint32_t *addFlag_p, char *buf_p,
                                        size_t bufSize) __attribute__((weak));
korClient_returnCode_t _korClient_createSmpTopicSubscribeMsg(uint8_t *msg_p, uint32_t *bufLen_p,
                                                             struct _korClient_session *session_p, const char *topic_p,
                                                             uint32_t topicLength, uint32_t flags, uint32_t addFlag,
                                                             uint32_t correlationTag, const char *name_p)
  __attribute__((weak));
korClient_returnCode_t _korClient_createADCtlPubHandshake(uint8_t *msg_p, uint32_t *bufLen_p,
                                                          struct _korClient_session *session_p) __attribute__((weak));

} /* extern "C" */

#endif /* KORCLIENT_SESSION_PENDING_H */
