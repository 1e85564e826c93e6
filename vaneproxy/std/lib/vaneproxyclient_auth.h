#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vaneproxy/std/lib/vaneproxyclient.h"

// The authenticating handshakes. Results: 0 tunnel open; -1 request not
// built or not sent; -2 refused or failed exchange; -6 missing parameters.
int VANEProxyClientHandleBASICAuth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                   const PROXY_TARGET_INFO *target);
int VANEProxyClientHandleNTLMv1Auth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                    const PROXY_TARGET_INFO *target);
int VANEProxyClientHandleNTLMv2Auth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                    const PROXY_TARGET_INFO *target);

// 0, or -6 when credentials or target are missing.
int auth_parameter_valid_check(const VANE_PROXY_AUTH_DATA *auth, const PROXY_TARGET_INFO *target);

// Sends the first NTLM request; 0, -1 (send failed), -4 (message not built).
int send_ntlm_type1_message(int sock, const VANE_PROXY_AUTH_DATA *auth,
                            const PROXY_TARGET_INFO *target);

// Base64 text of a new negotiate message; its length before encoding, -1 on
// failure, -6 without credential data.
int VANEProxyClientPrepareNTLMRequest(std::string *out, const VANE_PROXY_AUTH_DATA *auth);

// A new authenticate message answering the challenge; its length, or -1.
int VANEProxyClientNTLMResponseType3Cal(std::vector<unsigned char> *out,
                                        const unsigned char *challenge, int challengeLength,
                                        const VANE_PROXY_AUTH_DATA *auth);

// Second round of NTLM after a 407 whose headers are given; 0 when the proxy
// then answers 200, negative otherwise.
int VANEProxyClientNTLMChallengeExchange(int sock, const VANEProxyHttpHdrNode *headers,
                                         const VANE_PROXY_AUTH_DATA *auth,
                                         const PROXY_TARGET_INFO *target);

// Hashes; an empty result means failure.
std::vector<unsigned char> ntlm_hash_lm_password(const char *password); // 16 bytes
std::vector<unsigned char> ntlm_hash_nt_password(const char *password); // 16 + 5 zero bytes
std::vector<unsigned char> ntlm2_hash_password(const char *userName, const char *domain,
                                               const char *password); // 16 bytes

// The 24-byte DES response of a 16-byte hash to an 8-byte challenge; 24 or -1.
int ntlm_calc_resp(unsigned char *out, const unsigned char *hash, const unsigned char *challenge);
// 7 key bytes -> 8-byte DES key with odd parity.
void setup_des_key(const unsigned char *key7, unsigned char *key8);
// MD4 digest of the data (no key); 0 or -1.
int hmac_md4(const unsigned char *data, size_t length, unsigned char *out);
// HMAC-MD5; 0 or -1.
int hmac_md5(const unsigned char *key, size_t keyLength, const unsigned char *data,
             size_t dataLength, unsigned char *out);
