/*
 * korClientTransactedSession.cpp: transacted sessions. Until they can be created a session has
 * none: its hooks find nothing to do, and a transaction answer from the router is dropped.
 */
#include "_korClientTransactedSession.h"

extern "C" void _korClient_transactedSession_sessionDown(_korClient_session_pt session_p,
                                                         _korClient_sessionState_t newState)
{
  (void)session_p;
  (void)newState;
}

extern "C" void _korClient_transactedSession_sessionUp(_korClient_session_pt session_p)
{
  (void)session_p;
}

extern "C" void _korClient_transactedSession_reset(_korClient_session_pt session_p)
{
  (void)session_p;
}

extern "C" bool _korClient_transactedSession_hasUnbound(_korClient_session_pt session_p)
{
  (void)session_p;
  return false;
}

extern "C" void _korClient_notifyAllTrPublishers(_korClient_session_pt session_p, int event)
{
  (void)session_p;
  (void)event;
}

extern "C" int _korClient_openTransactedFlowResponseReceived(_korClient_session_pt session_p,
                                                             _korClient_kwpParsing_pt parser_p)
{
  (void)parser_p;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Transacted flow open response for no transacted session on session '%s'",
                     session_p->debugName_a);
  return 0;
}

extern "C" int _korClient_transactionResponseReceived(_korClient_session_pt session_p,
                                                      _korClient_kwpParsing_pt parser_p)
{
  (void)parser_p;
  session_p->rxStats[KORCLIENT_STATS_RX_DISCARD_TRANSACTION_RESPONSE]++;
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_INFO, "Transaction response for no transacted session on session '%s'",
                     session_p->debugName_a);
  return 0;
}
