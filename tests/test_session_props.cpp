/*
 * Session properties: every key's default read back, good and bad values with their exact texts
 * and sub-codes, the checks between keys, secrets that never read back or reach a log line in
 * clear, the environment's defaults, read-back's own failures, and modification after creation
 * (checked whole before anything changes).
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>
#include <stdlib.h>
#include <string>
#include <vector>

#include "session_fixture_util.h"

namespace {

class SessionProps : public SessionFixture {
protected:
  /* The name the next session of the context gets in texts. */
  std::string nextName()
  {
    return "(c" + std::to_string(context()->contextNum) + ",s" + std::to_string(context()->sessionInfo.nextSessionNum) +
           ")";
  }
  /* The text with every "%S" replaced by name. */
  static std::string with(std::string text, const std::string &name)
  {
    for (size_t p; (p = text.find("%S")) != std::string::npos;) text.replace(p, 2, name);
    return text;
  }
};

/* ---- defaults ---- */

TEST_F(SessionProps, EveryKeyReadsBackItsDefault)
{
  LogCapture log;
  korClient_session_createFuncInfo_t info = {};
  info.rxMsgInfo.callback_p = ignoreMsg;
  info.eventInfo.callback_p = EventLog::callback;
  info.eventInfo.user_p = &events_;
  std::string name = nextName();
  korClient_opaqueSession_pt s = nullptr;
  ASSERT_EQ(korClient_session_create(nullptr, context_, &s, &info, sizeof(info)), KORCLIENT_OK);
  EXPECT_EQ(log.levelOf("No properties specified for session '" + name + "'"), KORCLIENT_LOG_WARNING);
  struct Case {
    const char *key;
    const char *text;
  } cases[] = {
    {"SESSION_HOST", "127.0.0.1"},
    {"SESSION_PORT", "55555"},
    {"SESSION_USERNAME", ""},
    {"SESSION_PASSWORD", ""},
    {"SESSION_VPN_NAME", ""},
    {"SESSION_APPLICATION_DESCRIPTION", ""},
    {"SESSION_BIND_IP", ""},
    {"SESSION_CLIENT_MODE", "0"},
    {"SESSION_MULTIPOINT", "1"},
    {"SESSION_CONNECT_RETRIES", "0"},
    {"SESSION_CONNECT_RETRIES_PER_HOST", "0"},
    {"SESSION_RECONNECT_RETRIES", "0"},
    {"SESSION_RECONNECT_RETRY_WAIT_MS", "3000"},
    {"SESSION_CONNECT_TIMEOUT_MS", "30000"},
    {"SESSION_CONNECT_BLOCKING", "1"},
    {"SESSION_BLOCK_WHILE_CONNECTING", "1"},
    {"SESSION_KEEP_ALIVE_INTERVAL_MS", "3000"},
    {"SESSION_KEEP_ALIVE_LIMIT", "3"},
    {"SESSION_TCP_NODELAY", "1"},
    {"SESSION_SOCKET_SEND_BUF_SIZE", "90000"},
    {"SESSION_SOCKET_RCV_BUF_SIZE", "150000"},
    {"SESSION_BUFFER_SIZE", "90000"},
    {"SESSION_RX_DECOMPRESS_BUFFER_SIZE", "32768"},
    {"SESSION_INITIAL_RECEIVE_BUFFER_SIZE", "0"},
    {"SESSION_MAX_MESSAGE_SIZE", "0"},
    {"SESSION_COMPRESSION_LEVEL", "0"},
    {"SESSION_PAYLOAD_COMPRESSION_LEVEL", "0"},
    {"SESSION_WRITE_TIMEOUT_MS", "100000"},
    {"SESSION_SEND_BLOCKING", "1"},
    {"SESSION_ALWAYS_BUFFER_IN_CONTEXT", "0"},
    {"SESSION_DISCARD_TX_MSGS_ON_DISCONNECT", "0"},
    {"SESSION_MODIFYPROP_TIMEOUT_MS", "10000"},
    {"SESSION_PROVISION_TIMEOUT_MS", "3000"},
    {"SESSION_REQUEST_MSG_LIMIT", "1000"},
    {"SESSION_RCV_TIMESTAMP", "0"},
    {"SESSION_SEND_TIMESTAMP", "0"},
    {"SESSION_SEND_SENDER_ID", "0"},
    {"SESSION_SEND_SEQUENCE_NUMBER", "0"},
    {"SESSION_CALCULATE_MESSAGE_EXPIRATION", "0"},
    {"SESSION_PROPAGATE_DISC_IND", "0"},
    {"SESSION_NO_LOCAL", "0"},
    {"SESSION_NO_REPLY_FILTER", "0"},
    {"SESSION_SUBSCRIBE_BLOCKING", "1"},
    {"SESSION_SUBCONFIRM_TIMEOUT_MS", "10000"},
    {"SESSION_IGNORE_DUP_SUBSCRIPTION_ERROR", "1"},
    {"SESSION_REAPPLY_SUBSCRIPTIONS", "0"},
    {"SESSION_TOPIC_DISPATCH", "0"},
    {"SESSION_SUBSCRIPTION_REAPPLY_LIMIT", "100"},
    {"SESSION_SMP_RESPONSE_LIMIT", "4294967295"},
    {"SESSION_WRLP_IN_FLIGHT_LIMIT", "20"},
    {"SESSION_SUBSCRIBER_LOCAL_PRIORITY", "1"},
    {"SESSION_SUBSCRIBER_NETWORK_PRIORITY", "1"},
    {"SESSION_P2P_DELIVER_TO_ONE", "1"},
    {"SESSION_NON_IPC_PEER_SUB_LIST", ">;RX_ALL_DTO,#P2P/>;RX_ALL_DTO"},
    {"SESSION_PUB_WINDOW_SIZE", "50"},
    {"SESSION_PUB_ACK_TIMER", "2000"},
    {"SESSION_PUB_MESSAGE_PRIORITY", "4"},
    {"SESSION_MAX_FLOWS", "100"},
    {"SESSION_AD_HANDSHAKE_TIMEOUT_MS", "10000"},
    {"SESSION_AD_HANDSHAKE_LIMIT", "3"},
    {"SESSION_AD_PUB_ROUTER_WINDOWED_ACK", "1"},
    {"SESSION_ACK_EVENT_MODE", "SESSION_ACK_EVENT_MODE_PER_MSG"},
    {"SESSION_UNBIND_FAIL_ACTION", "UNBIND_FAIL_ACTION_RETRY"},
    {"SESSION_GD_RECONNECT_FAIL_ACTION", "GD_RECONNECT_FAIL_ACTION_AUTO_RETRY"},
    {"SESSION_GUARANTEED_WITH_WEB_TRANSPORT", "0"},
    {"SESSION_PUB_FLOW_NAME", ""},
    {"SESSION_WEB_TRANSPORT_PROTOCOL", ""},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", ""},
    {"SESSION_TRANSPORT_PROTOCOL_DOWNGRADE_TIMEOUT_MS", "3000"},
    {"SESSION_HTTP_VERSION", "1.1"},
    {"SESSION_HTTP_EXTRA_HEADER_CONTENT", ""},
    {"SESSION_HTTP_MAX_CONTENT_LEN", "0"},
    {"SESSION_HTTP_SWITCH_CHANNELS", "0"},
    {"SESSION_HTTP_DESTROY_TIMEOUT_MS", "10000"},
    {"SESSION_HTTP_WS_MASK", "1"},
    {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_BASIC"},
    {"SESSION_SSL_CIPHER_SUITES", ""},
    {"SESSION_SSL_PROTOCOL", ""},
    {"SESSION_SSL_EXCLUDED_PROTOCOLS", ""},
    {"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "TLSv1.2"},
    {"SESSION_MAXIMUM_TLS_PROTOCOL_VERSION", ""},
    {"SESSION_SSL_VALIDATE_CERTIFICATE", "1"},
    {"SESSION_SSL_VALIDATE_CERTIFICATE_DATE", "1"},
    {"SESSION_SSL_VALIDATE_CERTIFICATE_HOST", "1"},
    {"SESSION_OPENSSL_SECURITY_LEVEL", "-1"}, /* the system's own level stays */
    {"SESSION_SSL_TRUST_STORE_DIR", ""},
    {"SESSION_SSL_TRUSTED_COMMON_NAME_LIST", ""},
    {"SESSION_SSL_CLIENT_CERTIFICATE_FILE", ""},
    {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", ""},
    {"SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", ""},
    {"SESSION_SSL_CLIENT_PSK", ""},
    {"SESSION_SSL_CONNECTION_DOWNGRADE_TO", ""},
    {"SESSION_KRB_MUTUAL_AUTH", "1"},
    {"SESSION_KRB_SERVICE_NAME", "korvane"},
    {"SESSION_OAUTH2_ACCESS_TOKEN", ""},
    {"SESSION_OIDC_ID_TOKEN", ""},
    {"SESSION_OAUTH2_ISSUER_IDENTIFIER", ""},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE", ""},
    {"SESSION_VPN_NAME_IN_USE", ""},
    {"SESSION_VIRTUAL_ROUTER_NAME", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(prop(s, c.key), c.text) << c.key;
  }
  /* names are compared without regard to case */
  EXPECT_EQ(prop(s, "session_keep_alive_limit"), "3");
  /* the generated client name and the reply topic made from it */
  std::string clientName = prop(s, "SESSION_CLIENT_NAME");
  EXPECT_TRUE(std::regex_match(clientName, std::regex("[^/]{1,32}/[0-9]+/[0-9a-f]{4}[0-9a-f]{4}/[-_A-Za-z0-9]{11}")))
    << clientName;
  std::string replyTo = prop(s, "SESSION_REPLY_TO_DEFAULT_DEST");
  EXPECT_EQ(replyTo.substr(0, 5), "#P2P/");
  EXPECT_EQ(replyTo.substr(replyTo.size() - clientName.size() - 2), clientName + "/_");
  /* the library's names, through a session */
  EXPECT_NE(prop(s, "GLOBAL_SSL_LIB").find("libssl"), std::string::npos);
  EXPECT_NE(prop(s, "GLOBAL_CRYPTO_LIB").find("libcrypto"), std::string::npos);
  EXPECT_NE(prop(s, "GLOBAL_GSS_KRB_LIB").find("gssapi"), std::string::npos);
  /* the keys that do not read back fail as unknown ones do */
  for (const char *key : {"SESSION_ASYNC_DNS", "SESSION_LOGIN_DELAY_TIME_MS", "SESSION_MAX_SIMULTANEOUS_SENDREQUEST",
                          "SESSION_OVERRIDE_USER_ID", "SESSION_SSL_MAX_CHAIN_DEPTH", "SESSION_SUBSCRIPTION_FILTER",
                          "SESSION_VALIDATE_HOST", "SESSION_NO_SUCH_KEY"}) {
    EXPECT_EQ(prop(s, key), "<FAIL: Unknown session property '" + std::string(key) + "' for session '" + name + "'>");
    EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  }
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

/* ---- values ---- */

TEST_F(SessionProps, ValuesAreCheckedByTheirKeysRulesWithTheTextsThatNameKeyAndValue)
{
  struct Case {
    const char *key;
    const char *value;
    const char *readBack; /* NULL: the creation fails */
    const char *error;    /* %S: the session's name */
    korClient_subCode_t subCode;
  } cases[] = {
    {"SESSION_PORT", "0x50", "80", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_PORT", " +8080", "8080", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_PORT", "010", "8", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_PORT", "0", nullptr, "Session '%S' configuration property 'SESSION_PORT' has invalid value '0'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_PORT", "65536", nullptr, "Session '%S' configuration property 'SESSION_PORT' has invalid value '65536'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_PORT", "80x", nullptr, "Session '%S' configuration property 'SESSION_PORT' has invalid value '80x'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_BUFFER_SIZE", "100", "32768", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_BUFFER_SIZE", "0", nullptr,
     "Session '%S' configuration property 'SESSION_BUFFER_SIZE' has invalid value '0'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_RX_DECOMPRESS_BUFFER_SIZE", "40000", "40000", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_KEEP_ALIVE_INTERVAL_MS", "0", "0", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_KEEP_ALIVE_INTERVAL_MS", "50", "50", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_KEEP_ALIVE_INTERVAL_MS", "49", nullptr,
     "Session '%S' configuration property 'SESSION_KEEP_ALIVE_INTERVAL_MS' has invalid value '49'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_KEEP_ALIVE_LIMIT", "2", nullptr,
     "Session '%S' configuration property 'SESSION_KEEP_ALIVE_LIMIT' has invalid value '2'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_CONNECT_RETRIES", "-1", "-1", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_CONNECT_RETRIES", "-2", nullptr,
     "Session '%S' configuration property 'SESSION_CONNECT_RETRIES' has invalid value '-2'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SOCKET_RCV_BUF_SIZE", "1023", nullptr,
     "Session '%S' configuration property 'SESSION_SOCKET_RCV_BUF_SIZE' has invalid value '1023'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_INITIAL_RECEIVE_BUFFER_SIZE", "67108865", nullptr,
     "Session '%S' configuration property 'SESSION_INITIAL_RECEIVE_BUFFER_SIZE' has invalid value '67108865'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_MAX_MESSAGE_SIZE", "127", nullptr,
     "Session '%S' configuration property 'SESSION_MAX_MESSAGE_SIZE' has invalid value '127'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SMP_RESPONSE_LIMIT", "10000", "10000", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_SUBSCRIBER_LOCAL_PRIORITY", "5", nullptr,
     "Session '%S' configuration property 'SESSION_SUBSCRIBER_LOCAL_PRIORITY' has invalid value '5'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_MULTIPOINT", "7", "1", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_MULTIPOINT", "yes", nullptr,
     "Session '%S' configuration property 'SESSION_MULTIPOINT' has invalid value 'yes'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_ACK_EVENT_MODE", "session_ack_event_mode_windowed", "SESSION_ACK_EVENT_MODE_WINDOWED", nullptr,
     KORCLIENT_SUBCODE_OK},
    {"SESSION_GD_RECONNECT_FAIL_ACTION", "KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION_DISCONNECT",
     "GD_RECONNECT_FAIL_ACTION_DISCONNECT", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_HTTP_VERSION", "1.0", "1.0", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_HTTP_VERSION", "2", nullptr,
     "Session '%S' configuration property 'SESSION_HTTP_VERSION' has invalid value '2'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SSL_CONNECTION_DOWNGRADE_TO", "PLAIN_TEXT", "PLAIN_TEXT", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_VPN_NAME", "v123456789012345678901234567890X", "v123456789012345678901234567890X", nullptr,
     KORCLIENT_SUBCODE_OK},
    {"SESSION_VPN_NAME", "v123456789012345678901234567890XY", nullptr,
     "Session '%S' configuration property 'SESSION_VPN_NAME' with value 'v123456789012345678901234567890XY' of "
     "string length 33 exceeds maximum length of 32",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_KRB_SERVICE_NAME", "svc", "svc", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_SSL_TRUST_STORE_DIR", "", nullptr,
     "Session '%S' configuration property 'SESSION_SSL_TRUST_STORE_DIR' has invalid value ''",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SSL_TRUSTED_COMMON_NAME_LIST", "a,b,c", "a,b,c", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_SSL_TRUSTED_COMMON_NAME_LIST", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", nullptr,
     "Session '%S' configuration property 'SESSION_SSL_TRUSTED_COMMON_NAME_LIST' has invalid value "
     "'1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SSL_PROTOCOL", "tlsv1.2,TLSv1.1", "TLSv1.1,TLSv1.2", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_SSL_PROTOCOL", "TLSv9", nullptr,
     "Session '%S' configuration property 'SESSION_SSL_PROTOCOL' has invalid value 'TLSv9'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "TLSv1.3", "TLSv1.3", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "", "TLSv1.2", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_AUTHENTICATION_SCHEME", "authentication_scheme_tls_psk", "AUTHENTICATION_SCHEME_TLS_PSK", nullptr,
     KORCLIENT_SUBCODE_OK},
    {"SESSION_AUTHENTICATION_SCHEME", "KERBEROS", nullptr,
     "Session '%S' configuration property 'SESSION_AUTHENTICATION_SCHEME' has invalid value 'KERBEROS'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SSL_CIPHER_SUITES", "AES128-SHA,TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA,TLS_RSA_WITH_AES_128_CBC_SHA",
     nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_SSL_CIPHER_SUITES", "AES128-SHA,,RC4-MD5", nullptr,
     "Session '%S' configuration property 'SESSION_SSL_CIPHER_SUITES' has invalid value 'AES128-SHA,,RC4-MD5'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_SSL_CIPHER_SUITES", "NULL-MD5", nullptr,
     "Session '%S' configuration property 'SESSION_SSL_CIPHER_SUITES' has invalid value 'NULL-MD5'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY_STREAMING", "HTTP_BINARY_STREAMING", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_WEB_TRANSPORT_PROTOCOL", "SPDY", nullptr,
     "Session '%S' configuration property 'SESSION_WEB_TRANSPORT_PROTOCOL' has invalid value 'SPDY'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "HTTP_BINARY,WS_BINARY", "HTTP_BINARY,WS_BINARY", nullptr,
     KORCLIENT_SUBCODE_OK},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY,WS_BINARY", nullptr,
     "Session '%S' configuration property 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' has invalid value "
     "'WS_BINARY,WS_BINARY'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY,", nullptr,
     "Session '%S' configuration property 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' has invalid value 'WS_BINARY,'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_NON_IPC_PEER_SUB_LIST", "", "", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_NON_IPC_PEER_SUB_LIST", "a/b;RX_ALL_DTO,c/>", "a/b;RX_ALL_DTO,c/>", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_NON_IPC_PEER_SUB_LIST", "a/b;2", nullptr,
     "Session '%S' configuration property 'SESSION_NON_IPC_PEER_SUB_LIST' has invalid value 'a/b;2'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_ASYNC_DNS", "0", nullptr, nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_ASYNC_DNS", "1", nullptr,
     "Attempt to set session '%S' configuration property 'SESSION_ASYNC_DNS' to value '1' - ASYNC DNS is not "
     "supported for this API version",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_USER_ID", "me", nullptr,
     "Attempt to set session '%S' read-only configuration property 'SESSION_USER_ID' to value 'me'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_REPLY_TO_DEFAULT_DEST", "x", nullptr,
     "Attempt to set session '%S' read-only configuration property 'SESSION_REPLY_TO_DEFAULT_DEST' to value 'x'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_VPN_NAME_IN_USE", "x", nullptr,
     "Session '%S' configuration property 'SESSION_VPN_NAME_IN_USE' is a read-only property",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_VIRTUAL_ROUTER_NAME", "x", nullptr,
     "Session '%S' configuration property 'SESSION_VIRTUAL_ROUTER_NAME' is a read-only property",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_OAUTH2_ISSUER_IDENTIFIER", "https://issuer", "https://issuer", nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_OAUTH2_ISSUER_IDENTIFIER", "", nullptr,
     "Session '%S' configuration property 'SESSION_OAUTH2_ISSUER_IDENTIFIER' has invalid value ''",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {"SESSION_LOGIN_DELAY_TIME_MS", "0", nullptr, nullptr, KORCLIENT_SUBCODE_OK},
    {"SESSION_LOGIN_DELAY_TIME_MS", "-5", nullptr,
     "Session '%S' configuration property 'SESSION_LOGIN_DELAY_TIME_MS' has invalid value '-5'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
    std::string name = nextName();
    korClient_returnCode_t rc;
    int before = sessionCount();
    korClient_opaqueSession_pt s = create({c.key, c.value}, &rc);
    if (c.error == nullptr) {
      ASSERT_EQ(rc, KORCLIENT_OK) << lastError();
      if (c.readBack != nullptr) {
        EXPECT_EQ(prop(s, c.key), c.readBack);
      }
      EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
    } else {
      EXPECT_EQ(rc, KORCLIENT_FAIL);
      EXPECT_EQ(lastError(), with(c.error, name));
      EXPECT_EQ(lastSubCode(), c.subCode);
      EXPECT_EQ(s, nullptr);
    }
    /* a failed creation undoes exactly what it counted */
    EXPECT_EQ(sessionCount(), before);
  }
}

TEST_F(SessionProps, StructuredValuesSetWhatTheConnectionEngineReads)
{
  korClient_opaqueSession_pt s =
    create({"SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY_STREAMING", "SESSION_SSL_CIPHER_SUITES",
            "aes128-sha,TLS_RSA_WITH_AES_128_CBC_SHA,PSK", "SESSION_SEND_SENDER_ID", "1", "SESSION_CONNECT_RETRIES",
            "4", "SESSION_RECONNECT_RETRIES", "-1"});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  EXPECT_EQ(s_p->webProtocols.numProtocols, 2);
  EXPECT_EQ(s_p->webProtocols.list[0], _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY_STREAMING);
  EXPECT_EQ(s_p->webProtocols.list[1], _KORCLIENT_WEB_TRANSPORT_PROTOCOL_HTTP_BINARY);
  const _korClient_session_props_t &props = s_p->shared_p->sessionProps;
  /* each cipher once, by its library name, in the order first given */
  EXPECT_STREQ(props.sslCipherList_p, "AES128-SHA,PSK");
  EXPECT_TRUE(props.sendAutoGen.autoGenForSendEnabled);
  EXPECT_EQ(s_p->connectProps.connectRetries, 4);
  EXPECT_EQ(s_p->connectProps.reconnectRetries, -1);
  /* a wait without limit for a reconnect that never gives up */
  EXPECT_EQ(s_p->connectProps.reconnectBlockWaitMs, -1);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);

  /* every cipher the library knows, at once, fits the translated list */
  std::string all =
    "ECDHE-RSA-AES256-GCM-SHA384,ECDHE-RSA-AES256-SHA384,ECDHE-RSA-AES256-SHA,AES256-GCM-SHA384,AES256-SHA256,"
    "AES256-SHA,ECDHE-RSA-DES-CBC3-SHA,DES-CBC3-SHA,ECDHE-RSA-AES128-GCM-SHA256,ECDHE-RSA-AES128-SHA256,"
    "ECDHE-RSA-AES128-SHA,AES128-GCM-SHA256,AES128-SHA256,AES128-SHA,RC4-SHA,RC4-MD5,PSK-AES256-CBC-SHA,"
    "PSK-AES256-GCM-SHA384,PSK";
  s = create({"SESSION_SSL_CIPHER_SUITES", all.c_str()});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(std::string(record(s)->shared_p->sessionProps.sslCipherList_p), all);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionProps, ChecksBetweenKeysRunAfterTheArray)
{
  struct Case {
    std::vector<const char *> props;
    const char *error; /* NULL: accepted */
    korClient_subCode_t subCode;
  } cases[] = {
    {{"SESSION_GUARANTEED_WITH_WEB_TRANSPORT", "1", "SESSION_WEB_TRANSPORT_PROTOCOL", "HTTP_BINARY_STREAMING"},
     "Session '%S' configuration web transport protocol 'HTTP_BINARY_STREAMING'(2) is not supported with property "
     "'SESSION_GUARANTEED_WITH_WEB_TRANSPORT' enabled",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_GUARANTEED_WITH_WEB_TRANSPORT", "1"}, nullptr, KORCLIENT_SUBCODE_OK},
    {{"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "TLSv1.3", "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION", "TLSv1.2"},
     "Session '%S' configuration property 'SESSION_MINIMUM_TLS_PROTOCOL_VERSION' can't be higher than "
     "'SESSION_MAXIMUM_TLS_PROTOCOL_VERSION'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "TLSv1.3", "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION", ""},
     nullptr,
     KORCLIENT_SUBCODE_OK},
    {{"SESSION_WEB_TRANSPORT_PROTOCOL", "WS_BINARY", "SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY"},
     "Attempt to configure both properties 'SESSION_WEB_TRANSPORT_PROTOCOL' and 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' "
     "on session '%S'.",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_WEB_TRANSPORT_PROTOCOL_LIST", "WS_BINARY", "SESSION_WEB_TRANSPORT_PROTOCOL", "WS_BINARY"},
     "Attempt to configure both properties 'SESSION_WEB_TRANSPORT_PROTOCOL' and 'SESSION_WEB_TRANSPORT_PROTOCOL_LIST' "
     "on session '%S'.",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_SSL_PROTOCOL", "TLSv1.2", "SESSION_SSL_EXCLUDED_PROTOCOLS", "SSLv3"},
     "Attempt to configure both properties 'SESSION_SSL_EXCLUDED_PROTOCOLS' and 'SESSION_SESSION_SSL_PROTOCOL' on "
     "session '%S'.",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_MINIMUM_TLS_PROTOCOL_VERSION", "TLSv1.2", "SESSION_SSL_PROTOCOL", "TLSv1.2"},
     "Attempt to configure both deprecated and new tls version control properties. Old are "
     "'SESSION_SSL_EXCLUDED_PROPERTIES' and 'SESSION_SESSION_SSL_PROTOCOL', new are "
     "'KORCLIENT_SESSION_PROP_MINIMUM_TLS_PROTOCOL_VERSION' and 'KORCLIENT_SESSION_PROP_MAXIMUM_TLS_PROTOCOL_VERSION'. "
     "On session '%S'.",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_SSL_EXCLUDED_PROTOCOLS", "SSLv3", "SESSION_MAXIMUM_TLS_PROTOCOL_VERSION", "TLSv1.3"},
     "Attempt to configure both deprecated and new tls version control properties. Old are "
     "'SESSION_SSL_EXCLUDED_PROPERTIES' and 'SESSION_SESSION_SSL_PROTOCOL', new are "
     "'KORCLIENT_SESSION_PROP_MINIMUM_TLS_PROTOCOL_VERSION' and 'KORCLIENT_SESSION_PROP_MAXIMUM_TLS_PROTOCOL_VERSION'. "
     "On session '%S'.",
     KORCLIENT_SUBCODE_PARAM_CONFLICT},
    {{"SESSION_BIND_IP", "127.0.0.1"}, nullptr, KORCLIENT_SUBCODE_OK},
    {{"SESSION_BIND_IP", "no-such-host.invalid"},
     "Could not determine address from session '%S' configuration property of: local 'no-such-host.invalid'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_OAUTH2", "SESSION_HOST", "tcps://127.0.0.1"},
     "When 'AUTHENTICATION_SCHEME_OAUTH2' is used, at least one of 'SESSION_OAUTH2_ACCESS_TOKEN' or "
     "'SESSION_OIDC_ID_TOKEN' must also be set.",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_OAUTH2", "SESSION_OIDC_ID_TOKEN", "t"},
     "Session '%S': OAuth2 Authentication is not supported on unsecured sessions",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE"},
     "Session '%S': Client Certificate Authentication is not supported on unsecured sessions",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const char *p : c.props) trace += std::string(p) + " ";
    SCOPED_TRACE(trace);
    std::string name = nextName();
    korClient_returnCode_t rc;
    korClient_opaqueSession_pt s = create(c.props, &rc);
    if (c.error == nullptr) {
      ASSERT_EQ(rc, KORCLIENT_OK) << lastError();
      EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
    } else {
      EXPECT_EQ(rc, KORCLIENT_FAIL);
      /* a stored text keeps 255 characters */
      EXPECT_EQ(lastError(), with(c.error, name).substr(0, 255));
      EXPECT_EQ(lastSubCode(), c.subCode);
    }
  }
}

TEST_F(SessionProps, NamesOutsideThePrefixAreSkippedUnknownOnesWarnedAndNullValuesFail)
{
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_DEBUG);
  LogCapture log;
  std::string name = nextName();
  korClient_opaqueSession_pt s = create({"FLOW_WINDOWSIZE", "3", "session_tcp_nodelay", "0", "SESSION_NO_SUCH", "1",
                                         "SESSION_PUB_FLOW_NAME", "at-creation"});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_TCP_NODELAY"), "0");
  EXPECT_EQ(log.levelOf("Ignoring unknown configuration property 'SESSION_NO_SUCH' for session '" + name + "' "),
            KORCLIENT_LOG_WARNING);
  /* the flow name is set only after creation */
  EXPECT_EQ(log.levelOf("Ignoring unknown configuration property 'SESSION_PUB_FLOW_NAME' for session '" + name + "' "),
            KORCLIENT_LOG_WARNING);
  EXPECT_EQ(prop(s, "SESSION_PUB_FLOW_NAME"), "");
  EXPECT_EQ(log.levelOf("Ignored 1 session '" + name + "' configuration properties that did not start with 'SESSION_'"),
            KORCLIENT_LOG_DEBUG);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);

  name = nextName();
  korClient_returnCode_t rc;
  const char *props[] = {"SESSION_PORT", nullptr, nullptr};
  korClient_session_createFuncInfo_t info = {};
  info.rxMsgInfo.callback_p = ignoreMsg;
  info.eventInfo.callback_p = EventLog::callback;
  rc = korClient_session_create(props, context_, &s, &info, sizeof(info));
  EXPECT_EQ(rc, KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Session '" + name + "' configuration property: 'SESSION_PORT' has null data value pointer");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
}

/* ---- secrets ---- */

TEST_F(SessionProps, SecretsNeverReadBackNorReachALogLineInClear)
{
  korClient_log_setFilterLevel(KORCLIENT_LOG_CATEGORY_ALL, KORCLIENT_LOG_DEBUG);
  LogCapture log;
  korClient_opaqueSession_pt s =
    create({"SESSION_PASSWORD", "pw-SECRET-1", "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "kp-SECRET-2",
            "SESSION_SSL_CLIENT_PSK", "cHNrLVNFQ1JFVC0z", "SESSION_OAUTH2_ACCESS_TOKEN", "at-SECRET-4",
            "SESSION_OIDC_ID_TOKEN", "id-SECRET-5", "SESSION_HTTP_EXTRA_HEADER_CONTENT", "Authorization: SECRET-6",
            "SESSION_HOST", "tcp://127.0.0.1:55555%socks5://user:px-SECRET-7@127.0.0.1:1080"});
  ASSERT_NE(s, nullptr) << lastError();
  for (const char *key :
       {"SESSION_PASSWORD", "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE_PASSWORD", "SESSION_SSL_CLIENT_PSK",
        "SESSION_OAUTH2_ACCESS_TOKEN", "SESSION_OIDC_ID_TOKEN", "SESSION_HTTP_EXTRA_HEADER_CONTENT"}) {
    EXPECT_EQ(prop(s, key), "<hidden>") << key;
  }
  std::string host = prop(s, "SESSION_HOST");
  EXPECT_EQ(host.find("SECRET"), std::string::npos) << host;
  EXPECT_NE(host.find("socks5://"), std::string::npos) << host;
  /* a failure text names the key and a masked value */
  korClient_opaqueSession_pt bad = create({"SESSION_SSL_CLIENT_PSK", "not base64 SECRET-8"});
  EXPECT_EQ(bad, nullptr);
  EXPECT_NE(lastError().find("is not valid b64 encoded string '<hidden>'"), std::string::npos) << lastError();
  const char *mod_a[] = {"SESSION_OIDC_ID_TOKEN", "", nullptr};
  EXPECT_EQ(korClient_session_modifyProperties(s, mod_a), KORCLIENT_FAIL);
  EXPECT_NE(lastError().find("'SESSION_OIDC_ID_TOKEN' has invalid value ''"), std::string::npos) << lastError();
  record(s)->curHost = 0; /* the dump shows the current host */
  std::string dump;
  korClient_session_dumpExt(
    s,
    [](const char *text_p, void *user_p) {
      *(std::string *)user_p += text_p;
      return KORCLIENT_OK;
    },
    &dump, 1);
  EXPECT_NE(dump.find("Host                                    : tcp://127.0.0.1:55555%socks5://"), std::string::npos)
    << dump;
  _korClient_sendSessionUpEvent(record(s), _KORCLIENT_SESSION_STATE_CONNECT);
  ASSERT_FALSE(events_.events().empty());
  EXPECT_EQ(events_.events().back().info.find("SECRET"), std::string::npos);
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  for (const auto &l : log.lines()) {
    EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
  }
  EXPECT_TRUE(log.contains("value '<hidden>'"));
  /* the property dump of the utilities masks the same keys */
  EXPECT_STREQ(korClient_utils_dumpProperty("session_oidc_id_token", "x"), "<hidden>");
  EXPECT_STREQ(korClient_utils_dumpProperty("SESSION_USERNAME", "x"), "x");
}

/* ---- the environment ---- */

TEST_F(SessionProps, TheEnvironmentsHostIsTakenOnlyWhenTheApplicationGivesNoneAndIsNotKept)
{
  LogCapture log;
  setenv("KORCLIENT_SESSION_PROP_HOST", "tcp://127.0.0.2:1234", 1);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_HOST"), "tcp://127.0.0.2:1234");
  EXPECT_TRUE(log.contains("Found session property 'KORCLIENT_SESSION_PROP_HOST' in Environment"));
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  log.clear();
  s = create({"SESSION_HOST", "127.0.0.3"});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_HOST"), "127.0.0.3");
  EXPECT_FALSE(log.contains("KORCLIENT_SESSION_PROP_HOST")); /* not even read */
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  unsetenv("KORCLIENT_SESSION_PROP_HOST");
  s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_HOST"), "127.0.0.1");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

TEST_F(SessionProps, EnvironmentDefaultsGiveWayToTheArrayAndFailWithTheirOwnText)
{
  setenv("KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION", "GD_RECONNECT_FAIL_ACTION_DISCONNECT", 1);
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_GD_RECONNECT_FAIL_ACTION"), "GD_RECONNECT_FAIL_ACTION_DISCONNECT");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  s = create({"SESSION_GD_RECONNECT_FAIL_ACTION", "GD_RECONNECT_FAIL_ACTION_AUTO_RETRY"});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_EQ(prop(s, "SESSION_GD_RECONNECT_FAIL_ACTION"), "GD_RECONNECT_FAIL_ACTION_AUTO_RETRY");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  setenv("KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION", "SOMETIMES", 1);
  EXPECT_EQ(create({}), nullptr);
  EXPECT_EQ(lastError(), "Session environment variable for  property 'KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION' "
                         "with value 'SOMETIMES' failed");
  unsetenv("KORCLIENT_SESSION_PROP_GD_RECONNECT_FAIL_ACTION");

  setenv("KORCLIENT_SESSION_PROP_PASSWORD", "env-password", 1);
  s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  EXPECT_TRUE(record(s)->shared_p->sessionProps.passwordSet);
  EXPECT_STREQ(record(s)->shared_p->sessionProps.password_a, "env-password");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  setenv("KORCLIENT_SESSION_PROP_PASSWORD", std::string(129, 'p').c_str(), 1);
  EXPECT_EQ(create({}), nullptr);
  EXPECT_EQ(lastError(), "Session environment variable for  property 'KORCLIENT_SESSION_PROP_PASSWORD' with value "
                         "'<hidden>' failed");
  unsetenv("KORCLIENT_SESSION_PROP_PASSWORD");
}

/* ---- read-back ---- */

TEST_F(SessionProps, ReadBackFailsCleanlyAndLeavesTheBufferEmpty)
{
  korClient_opaqueSession_pt s = create({"SESSION_VPN_NAME", "vpn1"});
  ASSERT_NE(s, nullptr) << lastError();
  std::string name = record(s)->debugName_a;
  char buf_a[8];
  EXPECT_EQ(korClient_session_getProperty(s, "SESSION_VPN_NAME", nullptr, 8), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null buffer pointer in korClient_session_getProperty");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_NULL_PTR);
  EXPECT_EQ(korClient_session_getProperty(s, "SESSION_VPN_NAME", buf_a, 0), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Buffer size of 0 not valid in korClient_session_getProperty");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  strcpy(buf_a, "junk");
  EXPECT_EQ(korClient_session_getProperty(s, nullptr, buf_a, sizeof(buf_a)), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null property name pointer in korClient_session_getProperty");
  EXPECT_STREQ(buf_a, "");
  /* the text and its terminator must fit: one byte short fails and leaves the buffer empty */
  strcpy(buf_a, "junk");
  EXPECT_EQ(korClient_session_getProperty(s, "SESSION_VPN_NAME", buf_a, 4), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Session property 'SESSION_VPN_NAME' for session '" + name +
                           "' needed 5 bytes and could not fit in provided buffer of size 4 in "
                           "korClient_session_getProperty");
  EXPECT_STREQ(buf_a, "");
  EXPECT_EQ(korClient_session_getProperty(s, "SESSION_VPN_NAME", buf_a, 5), KORCLIENT_OK);
  EXPECT_STREQ(buf_a, "vpn1");
  korClient_opaqueSession_pt stale = s;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(korClient_session_getProperty(stale, "SESSION_VPN_NAME", buf_a, 5), KORCLIENT_FAIL);
  char expected_a[96];
  snprintf(expected_a, sizeof(expected_a), "Bad session pointer '%p' in korClient_session_getProperty", stale);
  EXPECT_EQ(lastError(), expected_a);
}

TEST_F(SessionProps, ThePortReadsBackAsTheSessionWillReachItsFirstHost)
{
  struct Case {
    std::vector<const char *> props;
    const char *port;
  } cases[] = {
    {{"SESSION_COMPRESSION_LEVEL", "5"}, "55003"},
    {{"SESSION_HOST", "tcps://127.0.0.1", "SESSION_SSL_VALIDATE_CERTIFICATE", "0"}, "55443"},
    {{"SESSION_HOST", "ws://127.0.0.1/p"}, "80"},
    {{"SESSION_HOST", "127.0.0.1:7000"}, "7000"},
    {{"SESSION_PORT", "9000"}, "9000"},
  };
  for (const Case &c : cases) {
    korClient_opaqueSession_pt s = create(c.props);
    ASSERT_NE(s, nullptr) << lastError();
    EXPECT_EQ(prop(s, "SESSION_PORT"), c.port) << c.props[1];
    EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  }
}

/* The inbox topic a router assigns at login: its reply topic (base "/_") reads back, and a base
 * whose inbox subscription (base "/>") would pass 250 characters changes nothing. */
TEST_F(SessionProps, TheAssignedInboxTopicIsTakenWhileItsSubscriptionFits250Characters)
{
  korClient_opaqueSession_pt s = create({});
  ASSERT_NE(s, nullptr) << lastError();
  _korClient_session_pt s_p = record(s);
  std::string name = s_p->debugName_a;
  std::string longest(248, 'b');
  ASSERT_EQ(_korClient_subscriptionStorage_setP2PTopic(s_p, longest.c_str(), (uint32_t)longest.size()), KORCLIENT_OK);
  EXPECT_EQ(prop(s, "SESSION_REPLY_TO_DEFAULT_DEST"), longest + "/_");
  EXPECT_EQ(std::string(s_p->subscriptionStorage.p2pTopic), longest + "/>");
  struct Case {
    size_t len;
    std::string text;
  } cases[] = {
    {249, "P2P topic of length 251 too long for session '" + name + "' in _korClient_subscriptionStorage_setP2PTopic"},
    /* the base itself fills the error text, which is cut at its size */
    {250, "P2P base topic '" + std::string(250, 'c')},
  };
  for (const Case &c : cases) {
    std::string topic(c.len, 'c');
    EXPECT_EQ(_korClient_subscriptionStorage_setP2PTopic(s_p, topic.c_str(), (uint32_t)topic.size()), KORCLIENT_FAIL);
    EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_INTERNAL_ERROR);
    std::string e = lastError();
    EXPECT_GE(e.size(), std::min<size_t>(c.text.size(), 200)) << e;
    EXPECT_EQ(c.text.compare(0, e.size(), e), 0) << e;
    EXPECT_EQ(prop(s, "SESSION_REPLY_TO_DEFAULT_DEST"), longest + "/_");
  }
  /* the length may count the sender's zero */
  ASSERT_EQ(_korClient_subscriptionStorage_setP2PTopic(s_p, "#P2P/r/c", 9), KORCLIENT_OK);
  EXPECT_EQ(prop(s, "SESSION_REPLY_TO_DEFAULT_DEST"), "#P2P/r/c/_");
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
}

/* ---- modification ---- */

korClient_returnCode_t modify(korClient_opaqueSession_pt s, std::vector<const char *> props)
{
  props.push_back(nullptr);
  return korClient_session_modifyProperties(s, props.data());
}

TEST_F(SessionProps, ModificationTakesElevenKeysAndRefusesTheRestWithTheirTexts)
{
  LogCapture log;
  korClient_opaqueSession_pt s = create({"SESSION_HOST", "tcps://127.0.0.1", "SESSION_SSL_VALIDATE_CERTIFICATE", "0"});
  ASSERT_NE(s, nullptr) << lastError();
  std::string name = record(s)->debugName_a;
  std::string oldName = prop(s, "SESSION_CLIENT_NAME");
  /* a session that is not connected takes the change and announces nothing */
  EXPECT_EQ(modify(s, {"SESSION_CLIENT_NAME",
                       "",
                       "SESSION_APPLICATION_DESCRIPTION",
                       "app",
                       "SESSION_PORT",
                       "7000",
                       "SESSION_PUB_FLOW_NAME",
                       "flow-1",
                       "SESSION_PUB_MESSAGE_PRIORITY",
                       "7",
                       "SESSION_SSL_CIPHER_SUITES",
                       "RC4-SHA",
                       "SESSION_SSL_CLIENT_PSK",
                       "a2V5",
                       "SESSION_OAUTH2_ACCESS_TOKEN",
                       "tok",
                       "SESSION_OIDC_ID_TOKEN",
                       "id",
                       "SESSION_AUTHENTICATION_SCHEME",
                       "AUTHENTICATION_SCHEME_OAUTH2"}),
            KORCLIENT_OK)
    << lastError();
  std::string newName = prop(s, "SESSION_CLIENT_NAME");
  EXPECT_NE(newName, oldName);
  EXPECT_TRUE(std::regex_match(newName, std::regex("[^/]{1,32}/[0-9]+/[0-9a-f]{8}/[-_A-Za-z0-9]{11}"))) << newName;
  EXPECT_EQ(prop(s, "SESSION_APPLICATION_DESCRIPTION"), "app");
  EXPECT_EQ(prop(s, "SESSION_PORT"), "7000");
  EXPECT_EQ(ntohs(_korClient_sockaddr_port(&record(s)->connectProps.connectAddr_a[0].addr_storage)), 7000);
  EXPECT_EQ(prop(s, "SESSION_PUB_FLOW_NAME"), "flow-1");
  EXPECT_EQ(prop(s, "SESSION_PUB_MESSAGE_PRIORITY"), "7");
  EXPECT_EQ(prop(s, "SESSION_SSL_CIPHER_SUITES"), "RC4-SHA");
  EXPECT_STREQ(record(s)->shared_p->sessionProps.sslClientPsk_p, "a2V5");
  EXPECT_STREQ(record(s)->shared_p->sessionProps.oauthAccessToken_p, "tok");
  EXPECT_EQ(prop(s, "SESSION_AUTHENTICATION_SCHEME"), "AUTHENTICATION_SCHEME_OAUTH2");
  EXPECT_TRUE(log.contains("Modifying configuration property 'SESSION_OAUTH2_ACCESS_TOKEN', value '<hidden>' for "
                           "session '" +
                           name + "' in korClient_session_modifyProperties"));

  const std::string longToken(65531, 't');
  struct Case {
    std::vector<const char *> props;
    std::string error;
    korClient_subCode_t subCode;
  } cases[] = {
    {{"SESSION_VPN_NAME", "v"},
     "Attempt to modify unknown configuration property 'SESSION_VPN_NAME' for session '" + name +
       "' in korClient_session_modifyProperties",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_PORT", "0"},
     "Session '" + name + "' configuration property 'SESSION_PORT' has invalid value '0'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_PUB_MESSAGE_PRIORITY", "300"},
     "Invalid priority value: 300 for session " + name,
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_OAUTH2_ACCESS_TOKEN", longToken.c_str()},
     "Session '" + name +
       "' configuration property 'SESSION_OAUTH2_ACCESS_TOKEN' with value '<hidden>' of string "
       "length 65531 exceeds maximum length of 65530",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
    {{"SESSION_SSL_CLIENT_PSK", "%%%%"},
     "Session '" + name +
       "' configuration property 'SESSION_SSL_CLIENT_PSK' is not valid b64 encoded string '<hidden>'",
     KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.props[0]);
    EXPECT_EQ(modify(s, c.props), KORCLIENT_FAIL);
    EXPECT_EQ(lastError(), c.error);
    EXPECT_EQ(lastSubCode(), c.subCode);
  }
  /* a refused pair changes nothing, not even the pairs before it */
  EXPECT_EQ(modify(s, {"SESSION_CLIENT_NAME", "renamed", "SESSION_APPLICATION_DESCRIPTION", "changed", "SESSION_PORT",
                       "99999"}),
            KORCLIENT_FAIL);
  EXPECT_EQ(prop(s, "SESSION_CLIENT_NAME"), newName);
  EXPECT_EQ(prop(s, "SESSION_APPLICATION_DESCRIPTION"), "app");
  /* the client name and description are at most 160 and 255 characters */
  EXPECT_EQ(modify(s, {"SESSION_CLIENT_NAME", std::string(161, 'n').c_str()}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError().find("Session '" + name + "' configuration property 'SESSION_CLIENT_NAME' with value 'nnn"),
            0u);
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_OUT_OF_RANGE);
  /* the array's own faults */
  EXPECT_EQ(korClient_session_modifyProperties(s, nullptr), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Null properties pointer in korClient_session_modifyProperties for session '" + name +
                           "' in korClient_session_modifyProperties");
  EXPECT_EQ(modify(s, {}), KORCLIENT_OK);
  EXPECT_EQ(modify(s, {"SESSION_PORT", nullptr}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Attempt to modify configuration property 'SESSION_PORT' with null data value for session '" +
                           name + "' in korClient_session_modifyProperties");
  korClient_opaqueSession_pt stale = s;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  EXPECT_EQ(modify(stale, {"SESSION_PORT", "1"}), KORCLIENT_FAIL);
  char expected_a[96];
  snprintf(expected_a, sizeof(expected_a), "Bad session pointe '%p' in korClient_session_modifyProperties", stale);
  EXPECT_EQ(lastError(), expected_a);
}

TEST_F(SessionProps, HostAndPortChangeOnlyWhileIdleAndSchemesThatNeedTlsRefuseAPlainHost)
{
  /* the scheme's files need only be readable until a connect loads them */
  std::string file = testing::TempDir() + "session_props_client.pem";
  FILE *f_p = fopen(file.c_str(), "w");
  ASSERT_NE(f_p, nullptr);
  fclose(f_p);
  korClient_opaqueSession_pt s =
    create({"SESSION_SSL_CLIENT_CERTIFICATE_FILE", file.c_str(), "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE", file.c_str(),
            "SESSION_SSL_VALIDATE_CERTIFICATE", "0"});
  ASSERT_NE(s, nullptr) << lastError();
  std::string name = record(s)->debugName_a;
  EXPECT_EQ(modify(s, {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Attempt to set configuration property 'SESSION_AUTHENTICATION_SCHEME'with value "
                         "'AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE' for the insecure host in '" +
                           name + "' session");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_PARAM_CONFLICT);
  /* a host change to TLS hosts makes the scheme possible: the host kinds are worked out anew */
  EXPECT_EQ(modify(s, {"SESSION_HOST", "tcps://127.0.0.1:1"}), KORCLIENT_OK) << lastError();
  EXPECT_EQ(modify(s, {"SESSION_AUTHENTICATION_SCHEME", "AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE"}), KORCLIENT_OK)
    << lastError();
  /* and a plain host is then refused for it */
  EXPECT_EQ(modify(s, {"SESSION_HOST", "tcp://127.0.0.1:1"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Attempt to modify host to 'tcp://127.0.0.1:1' in session '" + name +
                           "' is not valid for the authentication scheme");
  EXPECT_EQ(prop(s, "SESSION_HOST"), "tcps://127.0.0.1:1");
  /* not idle */
  record(s)->sessionState = _KORCLIENT_SESSION_STATE_ESTABLISHED;
  EXPECT_EQ(modify(s, {"SESSION_PORT", "80"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Cannot modify KORCLIENT_SESSION_PROP_PORT while session '" + name +
                           "' not idle, session state = 'ESTABLISHED'");
  EXPECT_EQ(lastSubCode(), KORCLIENT_SUBCODE_CANNOT_MODIFY_WHILE_NOT_IDLE);
  EXPECT_EQ(modify(s, {"SESSION_HOST", "tcps://127.0.0.1:2"}), KORCLIENT_FAIL);
  EXPECT_EQ(lastError(), "Cannot modify KORCLIENT_SESSION_PROP_HOST while session '" + name +
                           "' not idle, session state = 'ESTABLISHED'");
  record(s)->sessionState = _KORCLIENT_SESSION_STATE_IDLE;
  EXPECT_EQ(korClient_session_destroy(&s), KORCLIENT_OK);
  remove(file.c_str());
}

} // namespace
