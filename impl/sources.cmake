# Library sources, one module a line. Add a module here once it compiles.
set(KORCLIENT_SOURCES
  impl/korClient.cpp
  impl/korClientOS.cpp
  impl/korClientOSSocket.cpp
  impl/korClientProxy.cpp
  impl/korClientList.cpp
  impl/korClientLog.cpp
  impl/korClientErrorStore.cpp
  impl/korClientGenReleaseVersion.cpp
  impl/korClientSession.cpp
  impl/korClientDL.cpp
  impl/korClientCacheSession.cpp
  impl/korClientPubFlow.cpp
  impl/korClientToString.cpp
  impl/korClientUtils.cpp
  impl/korClientCondition.cpp
  impl/korClientFsm.cpp
  impl/korClientQueue.cpp
  impl/korClientMessageDispatcher.cpp
  impl/korClientContext.cpp
  impl/korClientEventProc.cpp
  impl/korClientTimer.cpp
  impl/korClientFlow.cpp
  impl/korClientMsg.cpp
  impl/korClientContainer.cpp
)
list(TRANSFORM KORCLIENT_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)
