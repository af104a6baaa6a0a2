/*
 * _korClientSubscription.h: a session's subscription store, as far as the login exchange uses
 * it (the P2P topic the router assigns). The subscription module grows this header with the
 * store and its requests.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_SUBSCRIPTION_H
#define _KORCLIENT_SUBSCRIPTION_H

#include <stdint.h>

#include "_korClientSession.h"

extern "C" {

/* Sets the session's P2P base topic and its reply topic ("%s/_" in p2pReplyTopic). A topic the
 * reply topic cannot hold whole fails (INTERNAL_ERROR) with -1 and changes nothing; 0
 * otherwise. */
int _korClient_subscriptionStorage_setP2PTopic(_korClient_session_pt session_p, const char *p2pTopicBase_p,
                                               uint32_t topicLength);

} /* extern "C" */

#endif /* _KORCLIENT_SUBSCRIPTION_H */
