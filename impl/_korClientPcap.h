/*
 * _korClientPcap.h: packet capture (korClientPcap.cpp): while a capture runs, every KWP message a
 * session sends or receives becomes one record of a classic pcap file, behind a made-up Ethernet
 * header whose addresses tell the direction, the router's IPv4 address and the context and
 * session numbers:
 *
 *   received  dst BA 00 ctx(LE16) sess(LE16)   src BA 00 router IPv4 reversed   type BA CE
 *   sent      dst BA 01 router IPv4 reversed   src BA 01 ctx(LE16) sess(LE16)   type BA CE
 *
 * Producers (any sending or receiving thread) copy records into a ring under a short lock; one
 * writer thread per process writes them to the file in batches, so no producer ever waits for
 * the disk. A full ring drops the record (KORCLIENT_PCAP_DISCARD keeps its 16-byte header with
 * length 0) or ends the capture (KORCLIENT_PCAP_STOP); capture never fails a send or a receive.
 *
 * Internal header (C++ only).
 */
#ifndef _KORCLIENT_PCAP_H
#define _KORCLIENT_PCAP_H

#include "_korClientTransport.h"

extern "C" {

struct _korClient_session;

/* Records one sent message given as an I/O vector of bytesToWrite bytes. The caller tests
 * _korClient_globalInfo_g.pcapInfo.pcapRunning first. */
void _korClient_packetCaptureVector(struct _korClient_session *session_p, korClient_uint32_t bytesToWrite,
                                    _korClient_ioVector_pt ioVector, korClient_uint32_t vectorCount);
/* Records one received message held in one buffer. */
void _korClient_packetCapture(struct _korClient_session *session_p, const void *packet_p, korClient_uint32_t length);
/* The writer thread's body; its argument is the global capture record. */
void *_korClient_pcapThread(void *pcapInfo_p);

} /* extern "C" */

/* True while a capture records (the callers' test before every capture call). */
static inline bool _korClient_pcapIsRunning(void)
{
  return _korClient_globalInfo_g.pcapInfo.pcapRunning.load(std::memory_order_relaxed);
}

#endif /* _KORCLIENT_PCAP_H */
